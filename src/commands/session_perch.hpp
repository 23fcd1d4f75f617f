// The calling session's own perch (`whoami`) and stopping perches (`stop`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error_prefixes.hpp"
#include "platform/error.hpp"

namespace talvo {

// The id of the calling session's perch: by TALVO_SESSION_ID when it is set and not empty (the
// lookup falls back to the host process), else by the host process alone.
std::optional<std::string> find_own_perch();

// find_own_perch, or "NO_PERCH: no active perch belongs to this session".
Result<std::string> whoami();

// Stops the perch of this id (every listed one, should two folders carry it): ends every talvo
// process serving this home's perch, the polls that hold its listening lock and the recorded
// process when it serves it, and deletes the registry rows naming them (end_perch_server; any
// other process is left alone), then soft-stops its folder (the nested folder for a Psyche or
// worker id) and prints "STOPPED:{id}" as a status line. A listener that no record names (a poll
// without --setup) is taken down the same way by the listening lock it holds, its flat folder
// soft-stopped. "NO_PERCH: {id} (no such perch)" when no perch of that id has a readable record and
// no process holds its listening lock; a perch folder (or a folder above it in the perch
// directory) that is not the user's own gives check_own_folder's error. Nothing of such a perch is
// touched. A serving process that cannot be ended gives "STOP_FAILED: " and end_perch_server's
// error, which names it; the folder is soft-stopped all the same, and nothing says STOPPED. The
// id must already have passed validate_agent_id.
Status stop_perch(std::string_view id);

struct StopAllOutcome {
    std::size_t stopped = 0;
    std::vector<std::string> refused;  // the error of each perch left alone
};
// Stops every perch that is still in service (its `ready` marker exists, its recorded process is
// alive or a process holds its listening lock), as stop_perch does, then every perch id that no
// record names but whose listening lock a process holds (listening_lock_ids: the ids are read
// back from the lock files' names, so only perch ids are taken), and says how many were stopped
// and which were refused.
StopAllOutcome stop_all_perches();

}  // namespace talvo
