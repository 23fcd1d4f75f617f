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
    // A poll serves this home's perch only while it holds this home's listening lock of it, which
    // a copy of the home never shares with the original. The lock names its exclusive holder,
    // which is ended whatever the record has come to name meanwhile (a newer poll of the perch,
    // say, which holds the lock shared and is ended too).
    bool ended = false;
    const auto holder = listening_lock_holder(ids.perch_id, perch_root);
    if (holder && end_serving_process(*holder, ids, ListeningLock::held, perch_root)) {
        (void)unregister_agent(ids.perch_id, *holder, perch_root);
        ended = true;
    }
    // The recorded process: a poll that holds the lock, or a wrapper that serves the perch.
    const auto lock =
        holds_listening_lock(ids.perch_id, perch_root, pid) ? ListeningLock::held : ListeningLock::not_known;
    if (holder != pid && end_serving_process(pid, ids, lock, perch_root)) {
        (void)unregister_agent(ids.perch_id, pid, perch_root);
        ended = true;
    }
    return ended;
}

}  // namespace talvo
