#include "common/records/list_filter.hpp"

#include "platform/utf8.hpp"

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

bool is_nested_perch(const std::filesystem::path& perch) {
    return perch.has_parent_path() && perch.parent_path().filename() == "nested";
}

std::optional<std::string> nested_parent_id(const std::filesystem::path& perch) {
    const auto holder = perch.parent_path().parent_path();
    if (!perch.parent_path().has_parent_path() || holder.empty()) return std::nullopt;
    std::string name = holder.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace talvo
