// The parsed command line: one plain value per subcommand, with its arguments as fields in the
// order the subcommand declares them. Adding a subcommand adds its value here (and to the variant of
// its group, in the order help lists it), its row in command_tree.cpp and its handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo {

// Every value has NAME, the words that select it on the command line after the program's name,
// and ==.

// ---- talvo live <subcommand> ----

struct LiveStartCommand {
    static constexpr std::string_view NAME = "live start";
    std::string id;
    // Leaving the period out and giving 0 are different values: the first stays nullopt, the
    // second holds 0, and == tells them apart.
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    // The defaulted comparison takes in every field, so a new field joins it by itself. A field
    // whose type has no == would leave this operator deleted, and the variants below could then
    // not be compared either.
    bool operator==(const LiveStartCommand&) const = default;
};

struct LiveStopCommand {
    // The name carries its group word, which keeps it apart from the top-level "stop". Being
    // static, NAME is no part of the value and == does not look at it.
    static constexpr std::string_view NAME = "live stop";
    std::optional<std::string> id;
    // The type admits an id together with `all`, and neither of them, so a reader of this value
    // has four combinations to tell apart.
    bool all = false;
    bool operator==(const LiveStopCommand&) const = default;
};

struct LiveListCommand {
    static constexpr std::string_view NAME = "live list";
    // The four flags are independent of each other and start false, so a default value is the
    // listing with no flag given; 2^4 = 16 combinations are possible.
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    bool operator==(const LiveListCommand&) const = default;
};

struct LiveCommuneCommand {
    static constexpr std::string_view NAME = "live commune";
    std::optional<std::string> self_id;
    bool operator==(const LiveCommuneCommand&) const = default;
};

struct LivePulseWaitCommand {
    static constexpr std::string_view NAME = "live pulse-wait";
    // The initial 0 gives a default-constructed value a defined number. Without it, a plain local
    // of this type would hold an indeterminate value, and comparing it would be undefined.
    std::uint64_t seconds = 0;
    bool operator==(const LivePulseWaitCommand&) const = default;
};

struct LiveListPsychesCommand {
    static constexpr std::string_view NAME = "live list-psyches";
    // There is no field to compare, so two values of this type are always equal. What was asked
    // for is carried by the type alone, as the active alternative of the variant.
    bool operator==(const LiveListPsychesCommand&) const = default;
};

struct LivePsycheDownloadCommand {
    static constexpr std::string_view NAME = "live psyche-download";
    std::optional<std::string> self_id;
    bool operator==(const LivePsycheDownloadCommand&) const = default;
};

struct LiveClearPsycheCommand {
    static constexpr std::string_view NAME = "live clear-psyche";
    std::optional<std::string> self_id;
    bool operator==(const LiveClearPsycheCommand&) const = default;
};

struct LiveSuppressDriftCommand {
    static constexpr std::string_view NAME = "live suppress-drift";
    // Both fields are strings and the struct is an aggregate, so a positional initializer with the
    // two swapped still compiles. Keep the order, or name the fields when building a value.
    std::string self_id;
    std::string project;
    bool operator==(const LiveSuppressDriftCommand&) const = default;
};

// Has the same fields as LiveStartCommand but stays a type of its own, because overloads of
// `handle` and the alternatives of the variant are told apart by type.
struct LiveReviveCommand {
    static constexpr std::string_view NAME = "live revive";
    std::string id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    bool operator==(const LiveReviveCommand&) const = default;
};

struct LiveBootSpineCommand {
    static constexpr std::string_view NAME = "live boot-spine";
    std::string id;
    bool operator==(const LiveBootSpineCommand&) const = default;
};

struct LiveSignoffCommand {
    static constexpr std::string_view NAME = "live signoff";
    std::string id;
    // This is optional text and not a bool: absent, "" and "false" are three different values, and
    // testing the optional itself only says whether something was given.
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
    bool operator==(const LiveSignoffCommand&) const = default;
};

struct LiveAmendSignoffCommand {
    static constexpr std::string_view NAME = "live amend-signoff";
    std::string self_id;
    // The words stay separate, so one word "a b" and the two words "a", "b" are unequal values. An
    // empty vector means that no word followed.
    std::vector<std::string> message;  // every word after SELF_ID, in order
    bool operator==(const LiveAmendSignoffCommand&) const = default;
};

struct LiveForkCommand {
    static constexpr std::string_view NAME = "live fork";
    std::string src;
    // Both ids are plain strings next to each other, so exchanging them in an initializer turns
    // the fork round without a compile error.
    std::string new_id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    bool operator==(const LiveForkCommand&) const = default;
};

struct LivePickSpecCommand {
    static constexpr std::string_view NAME = "live pick-spec";
    std::optional<std::string> resolve;
    bool operator==(const LivePickSpecCommand&) const = default;
};

// The fifteen live subcommands, in the order the tree declares them and help lists them.
using LiveCommands =
    std::variant<LiveStartCommand, LiveStopCommand, LiveListCommand, LiveCommuneCommand, LivePulseWaitCommand,
                 LiveListPsychesCommand, LivePsycheDownloadCommand, LiveClearPsycheCommand, LiveSuppressDriftCommand,
                 LiveReviveCommand, LiveBootSpineCommand, LiveSignoffCommand, LiveAmendSignoffCommand, LiveForkCommand,
                 LivePickSpecCommand>;

// ---- talvo <subcommand> ----

struct SetupCommand {
    static constexpr std::string_view NAME = "setup";
    std::string id;
    // An omitted mode and a typed "listen" give the same value, so a handler cannot tell them
    // apart. The type accepts any other text too; it is no enumeration.
    std::string mode = "listen";
    bool operator==(const SetupCommand&) const = default;
};

struct PollCommand {
    static constexpr std::string_view NAME = "poll";
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    // Mind the unit when passing this on beside pulse_interval: 500 here is half a second, while
    // 500 there is 8 minutes 20 seconds.
    std::uint64_t timeout = 500;  // TCP accept time-out in milliseconds
    std::optional<std::string> session_id;
    // Optional, unlike timeout, so that no interval given can be told from an interval of 0.
    std::optional<std::uint64_t> pulse_interval;  // seconds
    bool once = false;
    bool operator==(const PollCommand&) const = default;
};

struct SendCommand {
    static constexpr std::string_view NAME = "send";
    std::string target;
    std::optional<std::string> from;
    // Absent and an empty text are distinct here as in `from`, so test the optional before reading
    // it; dereferencing an empty one is undefined.
    std::optional<std::string> reply_to;
    bool deferred = false;
    bool operator==(const SendCommand&) const = default;
};

struct RingCommand {
    static constexpr std::string_view NAME = "ring";
    std::string target;
    std::optional<std::string> from;
    bool operator==(const RingCommand&) const = default;
};

struct ListCommand {
    static constexpr std::string_view NAME = "list";
    // The same four flags as in LiveListCommand, repeated and not shared: a flag added to one
    // listing does not appear in the other.
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    bool operator==(const ListCommand&) const = default;
};

struct WhoamiCommand {
    static constexpr std::string_view NAME = "whoami";
    bool operator==(const WhoamiCommand&) const = default;
};

struct StopCommand {
    static constexpr std::string_view NAME = "stop";
    std::optional<std::string> id;
    bool all = false;
    bool operator==(const StopCommand&) const = default;
};

struct CleanupSessionCommand {
    static constexpr std::string_view NAME = "cleanup-session";
    std::optional<std::string> session_id;
    bool operator==(const CleanupSessionCommand&) const = default;
};

struct GsdSetupCommand {
    static constexpr std::string_view NAME = "gsd-setup";
    bool operator==(const GsdSetupCommand&) const = default;
};

struct RebootCommand {
    static constexpr std::string_view NAME = "reboot";
    std::optional<std::string> id;
    bool operator==(const RebootCommand&) const = default;
};

struct SignoffCommand {
    static constexpr std::string_view NAME = "signoff";
    std::string id;
    // Holds the same two fields as StashCommand, so only the type of the value separates a signoff
    // from a stash.
    std::optional<std::string> has_psyche;
    bool operator==(const SignoffCommand&) const = default;
};

struct StashCommand {
    static constexpr std::string_view NAME = "stash";
    std::string id;
    std::optional<std::string> has_psyche;
    bool operator==(const StashCommand&) const = default;
};

struct ReplyCommand {
    static constexpr std::string_view NAME = "reply";
    std::string sender;
    std::optional<std::string> my_id;
    bool operator==(const ReplyCommand&) const = default;
};

struct SessionResumeCommand {
    static constexpr std::string_view NAME = "session-resume";
    bool operator==(const SessionResumeCommand&) const = default;
};

struct PluginSessionStartCommand {
    static constexpr std::string_view NAME = "plugin-session-start";
    bool operator==(const PluginSessionStartCommand&) const = default;
};

struct LiveCommand {
    static constexpr std::string_view NAME = "live";
    // A variant starts with its first alternative, so a default-constructed LiveCommand holds a
    // LiveStartCommand with an empty id. There is no state for "no inner command", in contrast to
    // Cli::command, and moving another type to the front of LiveCommands changes this default.
    LiveCommands command;
    bool operator==(const LiveCommand&) const = default;
};

struct NewAlarmCommand {
    static constexpr std::string_view NAME = "new-alarm";
    std::string self_id;
    std::string time_spec;
    // A file and message words can both be present in one value, or both be missing. Paths compare
    // by their elements without a look at the disk, so "./note" and "note" are unequal even where
    // they name one file.
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;  // every word from the first message word on, in order
    bool operator==(const NewAlarmCommand&) const = default;
};

struct VersionRemindCommand {
    static constexpr std::string_view NAME = "version-remind";
    std::string old;
    bool operator==(const VersionRemindCommand&) const = default;
};

struct HookSubagentStartCommand {
    static constexpr std::string_view NAME = "hook-subagent-start";
    bool operator==(const HookSubagentStartCommand&) const = default;
};

struct HookSubagentStopCommand {
    static constexpr std::string_view NAME = "hook-subagent-stop";
    bool operator==(const HookSubagentStopCommand&) const = default;
};

struct ListWorkingCommand {
    static constexpr std::string_view NAME = "list-working";
    std::optional<std::string> self_id;
    bool operator==(const ListWorkingCommand&) const = default;
};

// Started by the program itself; the five words always come in this order.
struct PsycheWrapperCommand {
    static constexpr std::string_view NAME = "_psyche-wrapper";
    std::string self_id;
    // A plain number, where the period of LiveStartCommand is optional: 0 is both the initial
    // value and a period that was given, with nothing to separate the two.
    std::uint64_t period = 0;
    // Narrower than the period: the largest value is 4294967295, and assigning 4294967296 from a
    // wider integer would wrap to 0.
    std::uint32_t gen = 0;
    std::string session_name;
    std::string pulse_psyche;  // the pulse choice is on exactly when this is "1"
    bool operator==(const PsycheWrapperCommand&) const = default;
};

struct SpineWrapperCommand {
    static constexpr std::string_view NAME = "_spine-wrapper";
    // TouchWrapperCommand has the same two strings in the same order, so the ids alone do not show
    // which wrapper is meant; the type does.
    std::string spine_id;
    std::string touch_id;
    bool operator==(const SpineWrapperCommand&) const = default;
};

struct TouchWrapperCommand {
    static constexpr std::string_view NAME = "_touch-wrapper";
    std::string spine_id;
    std::string touch_id;
    bool operator==(const TouchWrapperCommand&) const = default;
};

struct HookCheckCommand {
    static constexpr std::string_view NAME = "hook-check";
    bool operator==(const HookCheckCommand&) const = default;
};

struct HookIdleCommand {
    static constexpr std::string_view NAME = "hook-idle";
    bool operator==(const HookIdleCommand&) const = default;
};

struct HookPromptCommand {
    static constexpr std::string_view NAME = "hook-prompt";
    bool operator==(const HookPromptCommand&) const = default;
};

struct DoctorCommand {
    static constexpr std::string_view NAME = "doctor";
    bool fix = false;
    bool operator==(const DoctorCommand&) const = default;
};

struct EchoCommuneCommand {
    static constexpr std::string_view NAME = "_echo-commune";
    bool force = false;
    bool forward_to_self = false;
    // Three strings in a row, which the compiler cannot tell apart; an initializer has to keep the
    // order session, self, psyche after the two flags.
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    bool operator==(const EchoCommuneCommand&) const = default;
};

// The 29 top-level subcommands, in the order the tree declares them (help lists the visible ones
// in this order).
using Commands = std::variant<SetupCommand, PollCommand, SendCommand, RingCommand, ListCommand, WhoamiCommand,
                              StopCommand, CleanupSessionCommand, GsdSetupCommand, RebootCommand, SignoffCommand,
                              StashCommand, ReplyCommand, SessionResumeCommand, PluginSessionStartCommand, LiveCommand,
                              NewAlarmCommand, VersionRemindCommand, HookSubagentStartCommand, HookSubagentStopCommand,
                              ListWorkingCommand, PsycheWrapperCommand, SpineWrapperCommand, TouchWrapperCommand,
                              HookCheckCommand, HookIdleCommand, HookPromptCommand, DoctorCommand, EchoCommuneCommand>;

// The parsed command line. `command` is absent only when no subcommand was named, which the parser
// already answers with help, so a real invocation always has one.
struct Cli {
    // Equality works from the outside in: both absent, or both present with the same alternative
    // and equal fields. "stop" and "live stop" therefore differ even with the same id, since the
    // second is a LiveStopCommand inside a LiveCommand.
    std::optional<Commands> command;
    bool operator==(const Cli&) const = default;
};

}  // namespace talvo
