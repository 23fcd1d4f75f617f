/*
 * Turns the two listing flags into one mode and answers whether that mode shows online and offline
 * perches.
 */
#include "common/records/list_filter.hpp"

namespace talvo {

ListMode list_mode_from_flags(bool all, bool offline) {
    if (offline) return ListMode::Offline;
    if (all) return ListMode::All;
    return ListMode::Online;
}

bool shows_online(ListMode mode) {
    return mode == ListMode::Online || mode == ListMode::All;
}

bool shows_offline(ListMode mode) {
    return mode == ListMode::All || mode == ListMode::Offline;
}

}  // namespace talvo
