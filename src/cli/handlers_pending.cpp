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

int handle_gsd_setup(const GsdSetupCommand&) {
    return not_yet_available(GsdSetupCommand::NAME);
}
int handle_reboot(const RebootCommand&) {
    return not_yet_available(RebootCommand::NAME);
}
int handle_signoff(const SignoffCommand&) {
    return not_yet_available(SignoffCommand::NAME);
}
int handle_stash(const StashCommand&) {
    return not_yet_available(StashCommand::NAME);
}
int handle_session_resume(const SessionResumeCommand&) {
    return not_yet_available(SessionResumeCommand::NAME);
}
int handle_plugin_session_start(const PluginSessionStartCommand&) {
    return not_yet_available(PluginSessionStartCommand::NAME);
}
int handle_version_remind(const VersionRemindCommand&) {
    return not_yet_available(VersionRemindCommand::NAME);
}
int handle_hook_subagent_start(const HookSubagentStartCommand&) {
    return not_yet_available(HookSubagentStartCommand::NAME);
}
int handle_hook_subagent_stop(const HookSubagentStopCommand&) {
    return not_yet_available(HookSubagentStopCommand::NAME);
}
int handle_psyche_wrapper(const PsycheWrapperCommand&) {
    return not_yet_available(PsycheWrapperCommand::NAME);
}
int handle_spine_wrapper(const SpineWrapperCommand&) {
    return not_yet_available(SpineWrapperCommand::NAME);
}
int handle_touch_wrapper(const TouchWrapperCommand&) {
    return not_yet_available(TouchWrapperCommand::NAME);
}
int handle_hook_idle(const HookIdleCommand&) {
    return not_yet_available(HookIdleCommand::NAME);
}
int handle_hook_prompt(const HookPromptCommand&) {
    return not_yet_available(HookPromptCommand::NAME);
}
int handle_doctor(const DoctorCommand&) {
    return not_yet_available(DoctorCommand::NAME);
}
int handle_echo_commune(const EchoCommuneCommand&) {
    return not_yet_available(EchoCommuneCommand::NAME);
}
int handle_live_start(const LiveStartCommand&) {
    return not_yet_available(LiveStartCommand::NAME);
}
int handle_live_stop(const LiveStopCommand&) {
    return not_yet_available(LiveStopCommand::NAME);
}
int handle_live_commune(const LiveCommuneCommand&) {
    return not_yet_available(LiveCommuneCommand::NAME);
}
int handle_live_pulse_wait(const LivePulseWaitCommand&) {
    return not_yet_available(LivePulseWaitCommand::NAME);
}
int handle_live_list_psyches(const LiveListPsychesCommand&) {
    return not_yet_available(LiveListPsychesCommand::NAME);
}
int handle_live_clear_psyche(const LiveClearPsycheCommand&) {
    return not_yet_available(LiveClearPsycheCommand::NAME);
}
int handle_live_revive(const LiveReviveCommand&) {
    return not_yet_available(LiveReviveCommand::NAME);
}
int handle_live_boot_spine(const LiveBootSpineCommand&) {
    return not_yet_available(LiveBootSpineCommand::NAME);
}
int handle_live_signoff(const LiveSignoffCommand&) {
    return not_yet_available(LiveSignoffCommand::NAME);
}
int handle_live_fork(const LiveForkCommand&) {
    return not_yet_available(LiveForkCommand::NAME);
}
int handle_live_pick_spec(const LivePickSpecCommand&) {
    return not_yet_available(LivePickSpecCommand::NAME);
}

}  // namespace talvo
