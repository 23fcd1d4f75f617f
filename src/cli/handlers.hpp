// The handler of every subcommand, one overload of `handle` per command value: each takes the
// parsed fields of its command and returns the process's exit status. The dispatcher calls the
// overload of the parsed value's type, so a command without a handler does not compile. A finished
// handler replaces its stand-in in handlers_pending.cpp without touching the rest. `live` itself is
// dispatched to the handler of its inner command.
#pragma once

#include "cli/command_line.hpp"

namespace talvo {

int handle(const SetupCommand& command);
int handle(const PollCommand& command);
int handle(const SendCommand& command);
int handle(const RingCommand& command);
int handle(const ListCommand& command);
int handle(const WhoamiCommand& command);
int handle(const StopCommand& command);
int handle(const CleanupSessionCommand& command);
int handle(const GsdSetupCommand& command);
int handle(const RebootCommand& command);
int handle(const SignoffCommand& command);
int handle(const StashCommand& command);
int handle(const ReplyCommand& command);
int handle(const SessionResumeCommand& command);
int handle(const PluginSessionStartCommand& command);
int handle(const LiveCommand& command);  // hands the inner command to its handler (dispatch.cpp)
int handle(const NewAlarmCommand& command);
int handle(const VersionRemindCommand& command);
int handle(const HookSubagentStartCommand& command);
int handle(const HookSubagentStopCommand& command);
int handle(const ListWorkingCommand& command);
int handle(const PsycheWrapperCommand& command);
int handle(const SpineWrapperCommand& command);
int handle(const TouchWrapperCommand& command);
int handle(const HookCheckCommand& command);
int handle(const HookIdleCommand& command);
int handle(const HookPromptCommand& command);
int handle(const DoctorCommand& command);
int handle(const EchoCommuneCommand& command);

int handle(const LiveStartCommand& command);
int handle(const LiveStopCommand& command);
int handle(const LiveListCommand& command);
int handle(const LiveCommuneCommand& command);
int handle(const LivePulseWaitCommand& command);
int handle(const LiveListPsychesCommand& command);
int handle(const LivePsycheDownloadCommand& command);
int handle(const LiveClearPsycheCommand& command);
int handle(const LiveSuppressDriftCommand& command);
int handle(const LiveReviveCommand& command);
int handle(const LiveBootSpineCommand& command);
int handle(const LiveSignoffCommand& command);
int handle(const LiveAmendSignoffCommand& command);
int handle(const LiveForkCommand& command);
int handle(const LivePickSpecCommand& command);

}  // namespace talvo
