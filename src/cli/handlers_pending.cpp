// Stand-ins for the handlers that are not built yet. Each refuses its command with one line on
// standard error and status 1, touching nothing on disk. A finished handler is defined elsewhere
// and its line here removed.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "cli/handlers.hpp"

namespace talvo {
namespace {

int not_yet_available(std::string_view name) {
    fmt::print(stderr, "talvo: `{}` is not yet available\n", name);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int handle(const RebootCommand&) {
    return not_yet_available(RebootCommand::NAME);
}
int handle(const SignoffCommand&) {
    return not_yet_available(SignoffCommand::NAME);
}
int handle(const StashCommand&) {
    return not_yet_available(StashCommand::NAME);
}
int handle(const LiveStopCommand&) {
    return not_yet_available(LiveStopCommand::NAME);
}
int handle(const LiveListPsychesCommand&) {
    return not_yet_available(LiveListPsychesCommand::NAME);
}
int handle(const LiveClearPsycheCommand&) {
    return not_yet_available(LiveClearPsycheCommand::NAME);
}

}  // namespace talvo
