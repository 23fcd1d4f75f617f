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

// Ends the process recorded for the perch when it serves that perch of this home: its arguments
// show it (end_serving_process) and, for a poll, it holds the socket that the perch directory's
// registry row of the perch names with this pid while the perch's listening lock in this perch
// directory is held. The row of a process so ended is deleted, since
// nothing listens on its port any more. True when the process was signalled.
bool end_perch_server(std::uint32_t pid, const PerchProcessIds& ids, const std::filesystem::path& perch_root);

}  // namespace talvo
