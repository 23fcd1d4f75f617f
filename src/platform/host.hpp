// Facts about the machine.
#pragma once

#include <optional>
#include <string>

namespace talvo {

// The machine's host name as the system keeps it (what the `hostname` program prints), without
// starting a process; std::nullopt when it cannot be read.
std::optional<std::string> system_host_name();

}  // namespace talvo
