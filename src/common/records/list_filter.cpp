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

std::string_view list_mode_name(ListMode mode) {
    switch (mode) {
        case ListMode::Online:
            return "Online";
        case ListMode::All:
            return "All";
        case ListMode::Offline:
            return "Offline";
    }
    return "Online";
}

}  // namespace talvo
