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
int handle(const PluginSessionStartCommand&) {
    return not_yet_available(PluginSessionStartCommand::NAME);
}
int handle(const SpineWrapperCommand&) {
    return not_yet_available(SpineWrapperCommand::NAME);
}
int handle(const TouchWrapperCommand&) {
    return not_yet_available(TouchWrapperCommand::NAME);
}
int handle(const LiveStartCommand&) {
    return not_yet_available(LiveStartCommand::NAME);
}
int handle(const LiveStopCommand&) {
    return not_yet_available(LiveStopCommand::NAME);
}
int handle(const LiveCommuneCommand&) {
    return not_yet_available(LiveCommuneCommand::NAME);
}
int handle(const LiveListPsychesCommand&) {
    return not_yet_available(LiveListPsychesCommand::NAME);
}
int handle(const LiveClearPsycheCommand&) {
    return not_yet_available(LiveClearPsycheCommand::NAME);
}
int handle(const LiveReviveCommand&) {
    return not_yet_available(LiveReviveCommand::NAME);
}
int handle(const LiveBootSpineCommand&) {
    return not_yet_available(LiveBootSpineCommand::NAME);
}
int handle(const LiveSignoffCommand&) {
    return not_yet_available(LiveSignoffCommand::NAME);
}
int handle(const LiveForkCommand&) {
    return not_yet_available(LiveForkCommand::NAME);
}
int handle(const LivePickSpecCommand&) {
    return not_yet_available(LivePickSpecCommand::NAME);
}

}  // namespace talvo
