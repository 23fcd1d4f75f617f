#include "commands/session_perch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "common/base/console.hpp"
#include "common/fabric/listener.hpp"
#include "common/fabric/stop_mark.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/perches.hpp"
#include "common/fabric/soft_stop.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Takes the perch of this id in `folder` down; `recorded` is the process its record names, none for
// a listener that no record names.
Status stop_folder(std::string_view id, const fs::path& folder, std::optional<std::uint32_t> recorded,
                   StopTable& table) {
    // A folder another user made or may change names no process of this user's to end, and its
    // markers are not this user's to remove.
    if (auto own = check_own_folders_below(talvery_dir(), folder); !own) return own;
    // Only the talvo processes serving this perch are ended; a recycled id is left alone.
    const auto ended = end_perch_server(recorded, perch_process_ids(id, folder), talvery_dir(), table);
    soft_stop_perch(folder);
    if (!ended) return fail(fmt::format("{}{}", STOP_FAILED_PREFIX, ended.error().message));
    talvo_status("✖", fmt::format("STOPPED:{}", id));
    return {};
}

Status stop_entry(const PerchEntry& perch, StopTable& table) {
    return stop_folder(perch.id, perch.path, perch.info.pid.as_number(), table);
}

// True when a process of the table holds the listening lock of the id, or when that cannot be
// told (the take-down then says so).
bool listened_for(std::string_view id, StopTable& table) {
    const auto holders = listening_lock_holders(id, talvery_dir(), table.ids());
    return !holders || !holders->empty();
}

bool in_service(const PerchEntry& perch, StopTable& table) {
    if (perch.ready()) return true;
    const auto pid = perch.info.pid.as_number();
    if (pid && is_process_alive(*pid)) return true;
    // A listener the record does not name (it says "BUSY" after another listener of it closed).
    return listened_for(perch.id, table);
}

}  // namespace

std::optional<std::string> find_own_perch() {
    if (auto session = env_nonempty("TALVO_SESSION_ID")) return find_perch_by_session(*session);
    return find_perch_by_parent_pid();
}

Result<std::string> whoami() {
    if (auto id = find_own_perch()) return *id;
    return fail(fmt::format("{}no active perch belongs to this session", NO_PERCH_PREFIX));
}

Status stop_perch(std::string_view id) {
    bool found = false;
    Status outcome;
    StopTable table;
    for (const auto& perch : enumerate_perches()) {
        if (perch.id != id) continue;
        if (auto stopped = stop_entry(perch, table); !stopped && outcome) outcome = stopped;
        found = true;
    }
    if (found) return outcome;
    // A poll without --setup listens with no record of its own: its hold of the lock is all there
    // is of it.
    if (listened_for(id, table)) return stop_folder(id, perch_dir(id), std::nullopt, table);
    return fail(fmt::format("{}{} (no such perch)", NO_PERCH_PREFIX, id));
}

StopAllOutcome stop_all_perches() {
    StopAllOutcome outcome;
    // One look at the process table for every perch: their marks and their listeners.
    StopTable table;
    const auto tally = [&](Status stopped) {
        if (stopped)
            ++outcome.stopped;
        else
            outcome.refused.push_back(stopped.error().message);
    };
    std::set<std::string> recorded;
    for (const auto& perch : enumerate_perches()) {
        recorded.insert(perch.id);
        if (in_service(perch, table)) tally(stop_entry(perch, table));
    }
    // The listeners that no record names, each found by the listening lock it holds.
    for (const auto& id : listening_lock_ids(talvery_dir()))
        if (!recorded.contains(id) && listened_for(id, table))
            tally(stop_folder(id, perch_dir(id), std::nullopt, table));
    return outcome;
}

}  // namespace talvo
