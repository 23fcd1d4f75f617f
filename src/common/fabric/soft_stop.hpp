// Soft stop: takes a perch out of service without forgetting it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/records/perch_process.hpp"

namespace talvo {

// Removes the markers ready, poison, .idle-ready and .has-messages directly in the perch folder,
// then every file in its inbox folder whose name ends in ".msg" (exactly, case-sensitively).
// info.json, spool.db, other files and sub-folders stay. A perch folder or inbox that is not the
// user's own (check_own_folder) is left alone. Every failure is ignored.
void soft_stop_perch(const std::filesystem::path& perch);

// Ends what serves the perch in this home, as end_serving_process judges it by its arguments: the
// polls that hold the perch's listening lock in this perch directory, which are the one that holds
// it exclusively (the lock names it, whatever pid the record names) and the recorded process `pid`
// when it holds it too (a newer poll of the perch, say), a poll that holds no lock being left
// alone; and the recorded process when it is a wrapper, a Spine or a Touch that holds the serving
// lock of its perch in this perch directory. The registry row of
// a process so ended is deleted, since nothing listens on its port any more. True when a process
// was signalled.
bool end_perch_server(std::uint32_t pid, const PerchProcessIds& ids, const std::filesystem::path& perch_root);

}  // namespace talvo
