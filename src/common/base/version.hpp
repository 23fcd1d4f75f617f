// The running package version.
#pragma once

#include <string>

namespace talvo {

// QEL_OVERRIDE_PKG_VERSION when set and not empty, else the version built into the program.
std::string current_version();

}  // namespace talvo
