// The parsed command line: one plain value per subcommand, with the arguments as fields, and the
// pure function that turns an argument vector into it. Nothing here depends on the parser library,
// so handlers can take these values by reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo {

// Exit status of every command-line usage error, and of help printed in place of a run.
inline constexpr int EXIT_USAGE = 2;

// Every command value below has NAME (the words that select it on the command line), each_field()
// (calls f(field_name, value) for every field in declaration order) and ==.
struct NoFields {
    template <class F>
    void each_field(F&&) const {}
    bool operator==(const NoFields&) const = default;
};

// ---- talvo live <subcommand> ----

struct LiveStartCommand {
    static constexpr std::string_view NAME = "live start";
    std::string id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("period", period);
        f("pulse_psyche", pulse_psyche);
    }
    bool operator==(const LiveStartCommand&) const = default;
};

struct LiveStopCommand {
    static constexpr std::string_view NAME = "live stop";
    std::optional<std::string> id;
    bool all = false;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("all", all);
    }
    bool operator==(const LiveStopCommand&) const = default;
};

struct LiveListCommand {
    static constexpr std::string_view NAME = "live list";
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    template <class F>
    void each_field(F&& f) const {
        f("all", all);
        f("offline", offline);
        f("here", here);
        f("verbose", verbose);
    }
    bool operator==(const LiveListCommand&) const = default;
};

struct LiveCommuneCommand {
    static constexpr std::string_view NAME = "live commune";
    std::optional<std::string> self_id;
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
    }
    bool operator==(const LiveCommuneCommand&) const = default;
};

struct LivePulseWaitCommand {
    static constexpr std::string_view NAME = "live pulse-wait";
    std::uint64_t seconds = 0;
    template <class F>
    void each_field(F&& f) const {
        f("seconds", seconds);
    }
    bool operator==(const LivePulseWaitCommand&) const = default;
};

struct LiveListPsychesCommand : NoFields {
    static constexpr std::string_view NAME = "live list-psyches";
    bool operator==(const LiveListPsychesCommand&) const = default;
};

struct LivePsycheDownloadCommand {
    static constexpr std::string_view NAME = "live psyche-download";
    std::optional<std::string> self_id;
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
    }
    bool operator==(const LivePsycheDownloadCommand&) const = default;
};

struct LiveClearPsycheCommand {
    static constexpr std::string_view NAME = "live clear-psyche";
    std::optional<std::string> self_id;
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
    }
    bool operator==(const LiveClearPsycheCommand&) const = default;
};

struct LiveSuppressDriftCommand {
    static constexpr std::string_view NAME = "live suppress-drift";
    std::string self_id;
    std::string project;
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
        f("project", project);
    }
    bool operator==(const LiveSuppressDriftCommand&) const = default;
};

struct LiveReviveCommand {
    static constexpr std::string_view NAME = "live revive";
    std::string id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("period", period);
        f("pulse_psyche", pulse_psyche);
    }
    bool operator==(const LiveReviveCommand&) const = default;
};

struct LiveBootSpineCommand {
    static constexpr std::string_view NAME = "live boot-spine";
    std::string id;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
    }
    bool operator==(const LiveBootSpineCommand&) const = default;
};

struct LiveSignoffCommand {
    static constexpr std::string_view NAME = "live signoff";
    std::string id;
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("has_psyche", has_psyche);
        f("message", message);
    }
    bool operator==(const LiveSignoffCommand&) const = default;
};

struct LiveAmendSignoffCommand {
    static constexpr std::string_view NAME = "live amend-signoff";
    std::string self_id;
    std::vector<std::string> message;  // every word after SELF_ID, in order
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
        f("message", message);
    }
    bool operator==(const LiveAmendSignoffCommand&) const = default;
};

struct LiveForkCommand {
    static constexpr std::string_view NAME = "live fork";
    std::string src;
    std::string new_id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    template <class F>
    void each_field(F&& f) const {
        f("src", src);
        f("new_id", new_id);
        f("period", period);
        f("pulse_psyche", pulse_psyche);
    }
    bool operator==(const LiveForkCommand&) const = default;
};

struct LivePickSpecCommand {
    static constexpr std::string_view NAME = "live pick-spec";
    std::optional<std::string> resolve;
    template <class F>
    void each_field(F&& f) const {
        f("resolve", resolve);
    }
    bool operator==(const LivePickSpecCommand&) const = default;
};

// The fifteen live subcommands, in the order help lists them.
using LiveCommands =
    std::variant<LiveStartCommand, LiveStopCommand, LiveListCommand, LiveCommuneCommand, LivePulseWaitCommand,
                 LiveListPsychesCommand, LivePsycheDownloadCommand, LiveClearPsycheCommand, LiveSuppressDriftCommand,
                 LiveReviveCommand, LiveBootSpineCommand, LiveSignoffCommand, LiveAmendSignoffCommand, LiveForkCommand,
                 LivePickSpecCommand>;

// ---- talvo <subcommand> ----

struct SetupCommand {
    static constexpr std::string_view NAME = "setup";
    std::string id;
    std::string mode = "listen";
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("mode", mode);
    }
    bool operator==(const SetupCommand&) const = default;
};

struct PollCommand {
    static constexpr std::string_view NAME = "poll";
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 500;  // TCP accept time-out in milliseconds
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval;  // seconds
    bool once = false;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("mode", mode);
        f("setup", setup);
        f("live", live);
        f("psyche", psyche);
        f("timeout", timeout);
        f("session_id", session_id);
        f("pulse_interval", pulse_interval);
        f("once", once);
    }
    bool operator==(const PollCommand&) const = default;
};

// Also reached as the hidden alias `deliver`.
struct SendCommand {
    static constexpr std::string_view NAME = "send";
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;
    template <class F>
    void each_field(F&& f) const {
        f("target", target);
        f("from", from);
        f("reply_to", reply_to);
        f("deferred", deferred);
    }
    bool operator==(const SendCommand&) const = default;
};

// Also reached as the hidden alias `ask`.
struct RingCommand {
    static constexpr std::string_view NAME = "ring";
    std::string target;
    std::optional<std::string> from;
    template <class F>
    void each_field(F&& f) const {
        f("target", target);
        f("from", from);
    }
    bool operator==(const RingCommand&) const = default;
};

struct ListCommand {
    static constexpr std::string_view NAME = "list";
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    template <class F>
    void each_field(F&& f) const {
        f("all", all);
        f("offline", offline);
        f("here", here);
        f("verbose", verbose);
    }
    bool operator==(const ListCommand&) const = default;
};

struct WhoamiCommand : NoFields {
    static constexpr std::string_view NAME = "whoami";
    bool operator==(const WhoamiCommand&) const = default;
};

struct StopCommand {
    static constexpr std::string_view NAME = "stop";
    std::optional<std::string> id;
    bool all = false;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("all", all);
    }
    bool operator==(const StopCommand&) const = default;
};

struct CleanupSessionCommand {
    static constexpr std::string_view NAME = "cleanup-session";
    std::optional<std::string> session_id;
    template <class F>
    void each_field(F&& f) const {
        f("session_id", session_id);
    }
    bool operator==(const CleanupSessionCommand&) const = default;
};

struct GsdSetupCommand : NoFields {
    static constexpr std::string_view NAME = "gsd-setup";
    bool operator==(const GsdSetupCommand&) const = default;
};

struct RebootCommand {
    static constexpr std::string_view NAME = "reboot";
    std::optional<std::string> id;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
    }
    bool operator==(const RebootCommand&) const = default;
};

// Deprecated and hidden.
struct SignoffCommand {
    static constexpr std::string_view NAME = "signoff";
    std::string id;
    std::optional<std::string> has_psyche;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("has_psyche", has_psyche);
    }
    bool operator==(const SignoffCommand&) const = default;
};

// Deprecated and hidden.
struct StashCommand {
    static constexpr std::string_view NAME = "stash";
    std::string id;
    std::optional<std::string> has_psyche;
    template <class F>
    void each_field(F&& f) const {
        f("id", id);
        f("has_psyche", has_psyche);
    }
    bool operator==(const StashCommand&) const = default;
};

// Deprecated and hidden.
struct ReplyCommand {
    static constexpr std::string_view NAME = "reply";
    std::string sender;
    std::optional<std::string> my_id;
    template <class F>
    void each_field(F&& f) const {
        f("sender", sender);
        f("my_id", my_id);
    }
    bool operator==(const ReplyCommand&) const = default;
};

struct SessionResumeCommand : NoFields {
    static constexpr std::string_view NAME = "session-resume";
    bool operator==(const SessionResumeCommand&) const = default;
};

struct PluginSessionStartCommand : NoFields {
    static constexpr std::string_view NAME = "plugin-session-start";
    bool operator==(const PluginSessionStartCommand&) const = default;
};

struct LiveCommand {
    static constexpr std::string_view NAME = "live";
    LiveCommands command;
    template <class F>
    void each_field(F&& f) const {
        f("command", command);
    }
    bool operator==(const LiveCommand&) const = default;
};

struct NewAlarmCommand {
    static constexpr std::string_view NAME = "new-alarm";
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;  // every word from the first message word on, in order
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
        f("time_spec", time_spec);
        f("message_file", message_file);
        f("message", message);
    }
    bool operator==(const NewAlarmCommand&) const = default;
};

// Deprecated and hidden.
struct VersionRemindCommand {
    static constexpr std::string_view NAME = "version-remind";
    std::string old;
    template <class F>
    void each_field(F&& f) const {
        f("old", old);
    }
    bool operator==(const VersionRemindCommand&) const = default;
};

struct HookSubagentStartCommand : NoFields {
    static constexpr std::string_view NAME = "hook-subagent-start";
    bool operator==(const HookSubagentStartCommand&) const = default;
};

struct HookSubagentStopCommand : NoFields {
    static constexpr std::string_view NAME = "hook-subagent-stop";
    bool operator==(const HookSubagentStopCommand&) const = default;
};

struct ListWorkingCommand {
    static constexpr std::string_view NAME = "list-working";
    std::optional<std::string> self_id;
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
    }
    bool operator==(const ListWorkingCommand&) const = default;
};

// Started by the program itself; the five words always come in this order.
struct PsycheWrapperCommand {
    static constexpr std::string_view NAME = "_psyche-wrapper";
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::string pulse_psyche;  // the pulse choice is on exactly when this is "1"
    template <class F>
    void each_field(F&& f) const {
        f("self_id", self_id);
        f("period", period);
        f("gen", gen);
        f("session_name", session_name);
        f("pulse_psyche", pulse_psyche);
    }
    bool operator==(const PsycheWrapperCommand&) const = default;
};

struct SpineWrapperCommand {
    static constexpr std::string_view NAME = "_spine-wrapper";
    std::string spine_id;
    std::string touch_id;
    template <class F>
    void each_field(F&& f) const {
        f("spine_id", spine_id);
        f("touch_id", touch_id);
    }
    bool operator==(const SpineWrapperCommand&) const = default;
};

struct TouchWrapperCommand {
    static constexpr std::string_view NAME = "_touch-wrapper";
    std::string spine_id;
    std::string touch_id;
    template <class F>
    void each_field(F&& f) const {
        f("spine_id", spine_id);
        f("touch_id", touch_id);
    }
    bool operator==(const TouchWrapperCommand&) const = default;
};

struct HookCheckCommand : NoFields {
    static constexpr std::string_view NAME = "hook-check";
    bool operator==(const HookCheckCommand&) const = default;
};

struct HookIdleCommand : NoFields {
    static constexpr std::string_view NAME = "hook-idle";
    bool operator==(const HookIdleCommand&) const = default;
};

struct HookPromptCommand : NoFields {
    static constexpr std::string_view NAME = "hook-prompt";
    bool operator==(const HookPromptCommand&) const = default;
};

struct DoctorCommand {
    static constexpr std::string_view NAME = "doctor";
    bool fix = false;
    template <class F>
    void each_field(F&& f) const {
        f("fix", fix);
    }
    bool operator==(const DoctorCommand&) const = default;
};

struct EchoCommuneCommand {
    static constexpr std::string_view NAME = "_echo-commune";
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    template <class F>
    void each_field(F&& f) const {
        f("force", force);
        f("forward_to_self", forward_to_self);
        f("session_uuid", session_uuid);
        f("self_id", self_id);
        f("psyche_id", psyche_id);
    }
    bool operator==(const EchoCommuneCommand&) const = default;
};

// The 29 top-level subcommands, in definition order (hidden ones included).
using Commands = std::variant<SetupCommand, PollCommand, SendCommand, RingCommand, ListCommand, WhoamiCommand,
                              StopCommand, CleanupSessionCommand, GsdSetupCommand, RebootCommand, SignoffCommand,
                              StashCommand, ReplyCommand, SessionResumeCommand, PluginSessionStartCommand, LiveCommand,
                              NewAlarmCommand, VersionRemindCommand, HookSubagentStartCommand, HookSubagentStopCommand,
                              ListWorkingCommand, PsycheWrapperCommand, SpineWrapperCommand, TouchWrapperCommand,
                              HookCheckCommand, HookIdleCommand, HookPromptCommand, DoctorCommand, EchoCommuneCommand>;

// The parsed command line. `command` is absent only when no subcommand was named, which the parser
// already answers with help, so a real invocation always has one.
struct Cli {
    std::optional<Commands> command;
    bool operator==(const Cli&) const = default;
};

enum class OutputStream { out, err };

// Help or version text that the process prints instead of running a handler.
struct PrintText {
    std::string text;  // ends with a newline
    OutputStream stream = OutputStream::out;
    int exit_status = 0;
};

// A refused command line: the message (ending with a newline) goes to standard error.
struct UsageError {
    std::string message;
    int exit_status = EXIT_USAGE;
};

using ParseOutcome = std::variant<Cli, PrintText, UsageError>;

// Parses the arguments after the program name. Never exits, prints nothing and touches nothing on
// disk; the only outside input besides `args` is the version override in the environment (for the
// version text).
//  - a command to run: Cli;
//  - -h/--help/`help` and -V/--version: PrintText on standard output, status 0;
//  - no arguments at all, or `live` alone: the matching help as PrintText on standard error with EXIT_USAGE;
//  - anything refused: UsageError with EXIT_USAGE.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// A diagnostic text that names the command and each field with its value, e.g.
// `live fork { src: "a", new_id: "b", period: none, pulse_psyche: false }`.
std::string describe(const Commands& command);
std::string describe(const LiveCommands& command);

}  // namespace talvo
