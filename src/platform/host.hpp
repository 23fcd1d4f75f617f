// Facts about the machine.
#pragma once

#include <optional>
#include <string>

namespace talvo {

// The machine's host name as the system keeps it (what the `hostname` program prints), without
// starting a process; std::nullopt when it cannot be read.
std::optional<std::string> system_host_name();

// True when this Windows program runs under Wine rather than on Windows itself (Wine's own ntdll
// exports wine_get_version); always false on POSIX. Only tests ask, to leave out what Wine does
// not do as Windows does.
bool running_under_wine();

}  // namespace talvo
