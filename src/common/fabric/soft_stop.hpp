// Soft stop: takes a perch out of service without forgetting it.
#pragma once

#include <filesystem>

namespace talvo {

// Removes the markers ready, poison, .idle-ready and .has-messages directly in the perch folder,
// then every file in its inbox folder whose name ends in ".msg" (exactly, case-sensitively).
// info.json, spool.db, other files and sub-folders stay. Every failure is ignored.
void soft_stop_perch(const std::filesystem::path& perch);

}  // namespace talvo
