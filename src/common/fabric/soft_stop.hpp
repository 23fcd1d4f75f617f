// Soft stop: takes a perch out of service without forgetting it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/fabric/stop_mark.hpp"
#include "common/records/perch_process.hpp"
#include "platform/error.hpp"

namespace talvo {

// Removes the markers ready, poison, .idle-ready and .has-messages directly in the perch folder,
// then every file in its inbox folder whose name ends in ".msg" (exactly, case-sensitively).
// info.json, spool.db, other files and sub-folders stay. A perch folder or inbox that is not the
// user's own (check_own_folder) is left alone. Every failure is ignored.
void soft_stop_perch(const std::filesystem::path& perch);

// How long end_perch_server waits for the processes it ended to let go of their locks.
inline constexpr std::chrono::seconds END_WAIT{10};

// Before it looks for anything that serves the perch, end_perch_server writes the perch's stop mark
// (stop_mark.hpp) from `table`, so that a process already running that takes the listening lock
// only after the look does not listen; a mark that cannot be written is among its errors.
// Ends what serves the perch in this home, as end_serving_process judges it by its arguments and
// its locks: every poll that holds the perch's listening lock in this perch directory, shared or
// exclusively (lock_holders among the table's processes: the record need not name it), and the
// recorded process `recorded` when it is one of them or a wrapper, a Spine or a Touch that holds
// the serving lock of its perch; a poll that holds no lock, another home's included, is left
// alone, and so is this program's ring waiting on the perch for its reply. Waits (END_WAIT at
// most) until each process it signalled let go of that lock, and as long for each holder of the
// listening lock whose arguments cannot be read (one that is ending), then deletes the registry
// row of each that let go, since nothing listens on its port any more. True when a process was
// ended; an error naming each process that serves the perch but could not be signalled or still
// holds its lock at the end of the wait, each other holder of the listening lock that it left
// running (one that is not this program's poll of the perch, or whose arguments still cannot be
// read once the wait is over), and saying when the lock's holders cannot be told, the others
// being ended all the same. A recorded process that holds no lock and serves nothing is left
// alone without a word.
Result<bool> end_perch_server(std::optional<std::uint32_t> recorded, const PerchProcessIds& ids,
                              const std::filesystem::path& perch_root, StopTable& table);

}  // namespace talvo
