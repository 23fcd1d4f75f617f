#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handlers.hpp"

namespace talvo {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

// The command-to-handler tables: one entry per variant, so a command without a handler does not compile.
int dispatch(const Commands& command) {
    return std::visit(Overloaded{
                          [](const SetupCommand& c) { return handle_setup(c); },
                          [](const PollCommand& c) { return handle_poll(c); },
                          [](const SendCommand& c) { return handle_send(c); },
                          [](const RingCommand& c) { return handle_ring(c); },
                          [](const ListCommand& c) { return handle_list(c); },
                          [](const WhoamiCommand& c) { return handle_whoami(c); },
                          [](const StopCommand& c) { return handle_stop(c); },
                          [](const CleanupSessionCommand& c) { return handle_cleanup_session(c); },
                          [](const GsdSetupCommand& c) { return handle_gsd_setup(c); },
                          [](const RebootCommand& c) { return handle_reboot(c); },
                          [](const SignoffCommand& c) { return handle_signoff(c); },
                          [](const StashCommand& c) { return handle_stash(c); },
                          [](const ReplyCommand& c) { return handle_reply(c); },
                          [](const SessionResumeCommand& c) { return handle_session_resume(c); },
                          [](const PluginSessionStartCommand& c) { return handle_plugin_session_start(c); },
                          [](const LiveCommand& c) { return dispatch(c.command); },
                          [](const NewAlarmCommand& c) { return handle_new_alarm(c); },
                          [](const VersionRemindCommand& c) { return handle_version_remind(c); },
                          [](const HookSubagentStartCommand& c) { return handle_hook_subagent_start(c); },
                          [](const HookSubagentStopCommand& c) { return handle_hook_subagent_stop(c); },
                          [](const ListWorkingCommand& c) { return handle_list_working(c); },
                          [](const PsycheWrapperCommand& c) { return handle_psyche_wrapper(c); },
                          [](const SpineWrapperCommand& c) { return handle_spine_wrapper(c); },
                          [](const TouchWrapperCommand& c) { return handle_touch_wrapper(c); },
                          [](const HookCheckCommand& c) { return handle_hook_check(c); },
                          [](const HookIdleCommand& c) { return handle_hook_idle(c); },
                          [](const HookPromptCommand& c) { return handle_hook_prompt(c); },
                          [](const DoctorCommand& c) { return handle_doctor(c); },
                          [](const EchoCommuneCommand& c) { return handle_echo_commune(c); },
                      },
                      command);
}

int dispatch(const LiveCommands& command) {
    return std::visit(Overloaded{
                          [](const LiveStartCommand& c) { return handle_live_start(c); },
                          [](const LiveStopCommand& c) { return handle_live_stop(c); },
                          [](const LiveListCommand& c) { return handle_live_list(c); },
                          [](const LiveCommuneCommand& c) { return handle_live_commune(c); },
                          [](const LivePulseWaitCommand& c) { return handle_live_pulse_wait(c); },
                          [](const LiveListPsychesCommand& c) { return handle_live_list_psyches(c); },
                          [](const LivePsycheDownloadCommand& c) { return handle_live_psyche_download(c); },
                          [](const LiveClearPsycheCommand& c) { return handle_live_clear_psyche(c); },
                          [](const LiveSuppressDriftCommand& c) { return handle_live_suppress_drift(c); },
                          [](const LiveReviveCommand& c) { return handle_live_revive(c); },
                          [](const LiveBootSpineCommand& c) { return handle_live_boot_spine(c); },
                          [](const LiveSignoffCommand& c) { return handle_live_signoff(c); },
                          [](const LiveAmendSignoffCommand& c) { return handle_live_amend_signoff(c); },
                          [](const LiveForkCommand& c) { return handle_live_fork(c); },
                          [](const LivePickSpecCommand& c) { return handle_live_pick_spec(c); },
                      },
                      command);
}

int dispatch(const Cli& cli) {
    if (!cli.command) {
        write_all(stderr, "talvo: a subcommand is required but one was not provided\n");
        return EXIT_USAGE;
    }
    return dispatch(*cli.command);
}

int run_cli(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const ParseOutcome outcome = parse_command_line(args);
    return std::visit(Overloaded{
                          [](const Cli& cli) {
                              try {
                                  return dispatch(cli);
                              } catch (const std::exception& error) {
                                  write_all(stderr, fmt::format("talvo: {}\n", error.what()));
                                  return 1;
                              }
                          },
                          [](const PrintText& print) {
                              write_all(print.stream == OutputStream::out ? stdout : stderr, print.text);
                              return print.exit_status;
                          },
                          [](const UsageError& error) {
                              write_all(stderr, error.message);
                              return error.exit_status;
                          },
                      },
                      outcome);
}

}  // namespace talvo
