/*
 * Reads the host name through gethostname and answers the Wine question with a constant.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/host.hpp"

namespace talvo {

std::optional<std::string> system_host_name() {
    char name[HOST_NAME_MAX + 2] = {};
    // The last byte is held back and stays zero, so a cut-off name still ends.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name, ::strnlen(name, sizeof name));
}

bool running_under_wine() { return false; }

}  // namespace talvo
