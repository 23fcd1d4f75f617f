#include "common/fabric/soft_stop.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fabric/listener.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/stop_mark.hpp"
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

Result<bool> end_perch_server(std::optional<std::uint32_t> recorded, const PerchProcessIds& ids,
                              const std::filesystem::path& perch_root, StopTable& table) {
    using namespace std::chrono;
    const auto listening_lock = listening_lock_path(ids.perch_id, perch_root);
    std::vector<std::string> problems;
    // Marked before the holders are looked for: a process already running that takes the lock
    // after the look finds itself in the mark and does not listen (stop_mark.hpp).
    if (auto marked = write_stop_mark(ids.perch_id, perch_root, table); !marked)
        problems.push_back(fmt::format("cannot mark the stop of {}: {}", ids.perch_id, marked.error().message));
    // Every poll of this home that serves the perch holds its listening lock, whatever the record
    // names (a newer poll's pid, "BUSY" after another listener closed, nothing yet); the recorded
    // process may moreover be a wrapper, a Spine or a Touch.
    std::vector<std::uint32_t> candidates;
    if (auto holders = listening_lock_holders(ids.perch_id, perch_root, table.ids()))
        candidates = std::move(*holders);
    else
        problems.push_back(
            fmt::format("cannot tell which processes listen for {}: {}", ids.perch_id, holders.error().message));
    const std::size_t holders = candidates.size();
    if (recorded && std::ranges::find(candidates, *recorded) == candidates.end()) candidates.push_back(*recorded);

    // What is waited for until it lets go of `lock`: a process that was ended, or a holder of the
    // listening lock that could not be judged.
    struct Awaited {
        std::uint32_t pid;
        std::filesystem::path lock;
        bool ended;
    };
    std::vector<Awaited> awaited;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto pid = candidates[i];
        const bool holder = i < holders;
        auto judged = end_serving_process(pid, ids, listening_lock, perch_root);
        if (!judged) {
            problems.push_back(
                fmt::format("cannot end process {} serving {}: {}", pid, ids.perch_id, judged.error().message));
            continue;
        }
        switch (judged->verdict) {
            case ServingVerdict::ended:
                awaited.push_back({pid, std::move(judged->lock), true});
                break;
            case ServingVerdict::awaits_reply:
                break;
            case ServingVerdict::unreadable:
                // A listener that has begun to exit still holds its lock while nothing else of it can
                // be read: it is waited for as an ended one, and named only if it does not let go.
                if (holder) awaited.push_back({pid, listening_lock, false});
                break;
            case ServingVerdict::left:
                // What holds the listening lock can take what is sent to the perch; left running, it
                // is said, never passed over. A recorded process that holds nothing (a recycled id)
                // is nobody's business here.
                if (holder && lock_held_by(listening_lock, pid).value_or(true))
                    problems.push_back(fmt::format(
                        "process {} holds the listening lock of {} but is no talvo poll of it (left running)", pid,
                        ids.perch_id));
                break;
        }
    }
    // A process is ended once it let go of the lock that made it this perch's server; only then
    // is nothing of it left that a sender could reach.
    const auto give_up = steady_clock::now() + END_WAIT;
    for (const auto& waited : awaited) {
        while (lock_held_by(waited.lock, waited.pid).value_or(false) && steady_clock::now() < give_up)
            std::this_thread::sleep_for(milliseconds(5));
        if (lock_held_by(waited.lock, waited.pid).value_or(false)) {
            if (waited.ended)
                problems.push_back(fmt::format("process {} serving {} still holds its lock after it was ended",
                                               waited.pid, ids.perch_id));
            else
                problems.push_back(fmt::format(
                    "process {} holds the listening lock of {} but what it runs cannot be read (left running)",
                    waited.pid, ids.perch_id));
            continue;
        }
        // Nothing listens on its port any more.
        (void)unregister_agent(ids.perch_id, waited.pid, perch_root);
    }
    if (!problems.empty()) return fail(fmt::format("{}", fmt::join(problems, "; ")));
    return std::ranges::any_of(awaited, &Awaited::ended);
}

}  // namespace talvo
