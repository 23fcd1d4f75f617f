// The handler of every subcommand: each takes the parsed fields of its command and returns the
// process's exit status. Each is a separate function, so a finished one replaces its stand-in in
// handlers_pending.cpp without touching the rest. `live` itself has no handler: the dispatcher
// hands its inner command to one of the handle_live_* functions.
#pragma once

#include "cli/command_line.hpp"

namespace talvo {

int handle_setup(const SetupCommand& command);
int handle_poll(const PollCommand& command);
int handle_send(const SendCommand& command);
int handle_ring(const RingCommand& command);
int handle_list(const ListCommand& command);
int handle_whoami(const WhoamiCommand& command);
int handle_stop(const StopCommand& command);
int handle_cleanup_session(const CleanupSessionCommand& command);
int handle_gsd_setup(const GsdSetupCommand& command);
int handle_reboot(const RebootCommand& command);
int handle_signoff(const SignoffCommand& command);
int handle_stash(const StashCommand& command);
int handle_reply(const ReplyCommand& command);
int handle_session_resume(const SessionResumeCommand& command);
int handle_plugin_session_start(const PluginSessionStartCommand& command);
int handle_new_alarm(const NewAlarmCommand& command);
int handle_version_remind(const VersionRemindCommand& command);
int handle_hook_subagent_start(const HookSubagentStartCommand& command);
int handle_hook_subagent_stop(const HookSubagentStopCommand& command);
int handle_list_working(const ListWorkingCommand& command);
int handle_psyche_wrapper(const PsycheWrapperCommand& command);
int handle_spine_wrapper(const SpineWrapperCommand& command);
int handle_touch_wrapper(const TouchWrapperCommand& command);
int handle_hook_check(const HookCheckCommand& command);
int handle_hook_idle(const HookIdleCommand& command);
int handle_hook_prompt(const HookPromptCommand& command);
int handle_doctor(const DoctorCommand& command);
int handle_echo_commune(const EchoCommuneCommand& command);

int handle_live_start(const LiveStartCommand& command);
int handle_live_stop(const LiveStopCommand& command);
int handle_live_list(const LiveListCommand& command);
int handle_live_commune(const LiveCommuneCommand& command);
int handle_live_pulse_wait(const LivePulseWaitCommand& command);
int handle_live_list_psyches(const LiveListPsychesCommand& command);
int handle_live_psyche_download(const LivePsycheDownloadCommand& command);
int handle_live_clear_psyche(const LiveClearPsycheCommand& command);
int handle_live_suppress_drift(const LiveSuppressDriftCommand& command);
int handle_live_revive(const LiveReviveCommand& command);
int handle_live_boot_spine(const LiveBootSpineCommand& command);
int handle_live_signoff(const LiveSignoffCommand& command);
int handle_live_amend_signoff(const LiveAmendSignoffCommand& command);
int handle_live_fork(const LiveForkCommand& command);
int handle_live_pick_spec(const LivePickSpecCommand& command);

}  // namespace talvo
