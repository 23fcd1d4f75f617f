#include "common/fabric/soft_stop.hpp"

#include <string>

#include "common/fabric/listener.hpp"
#include "common/fabric/registry.hpp"
#include "common/records/paths.hpp"
#include "platform/path_text.hpp"

namespace talvo {

void soft_stop_perch(const std::filesystem::path& perch) {
    namespace fs = std::filesystem;
    // Another user's folder, or one others may change, is not this user's to take down.
    if (!check_own_folder(perch) || !check_own_folder(inbox_dir_at(perch))) return;
    std::error_code ec;
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) fs::remove(perch / marker, ec);
    fs::directory_iterator it(inbox_dir_at(perch), ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = path_to_utf8(it->path().filename());
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, "msg") != 0) continue;
        if (it->is_directory(ec) || ec) continue;
        fs::remove(it->path(), ec);
    }
}

bool end_perch_server(std::uint32_t pid, const PerchProcessIds& ids, const std::filesystem::path& perch_root) {
    // A poll serves this home's perch only while it holds the port of this home's row and this
    // home's listening lock; either alone a copy of the home shares with the original.
    std::optional<std::uint16_t> port;
    if (const auto row = lookup_row(ids.perch_id, perch_root); row && row->pid == static_cast<std::int64_t>(pid))
        if (const auto held = lock_file_is_held(listening_lock_path(ids.perch_id, perch_root)); held && *held)
            port = parse_loopback_address(row->address);
    if (!end_serving_process(pid, ids, port)) return false;
    (void)unregister_agent(ids.perch_id, pid, perch_root);
    return true;
}

}  // namespace talvo
