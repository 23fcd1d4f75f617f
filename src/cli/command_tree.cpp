// The rows of the command tree: per subcommand its help text, whether help lists it, its hidden
// alias and its arguments bound to the fields of its value, in declaration order. A row is
// `ROW<Command>`; its group lists the rows in the order of the group's variant. Help shows these
// texts byte for byte.

#include "cli/command_tree.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace talvo {
namespace {

// A command whose row is missing fails the static_assert in entry() below.
template <class Command>
constexpr Row<Command> ROW{};

// ---- talvo live <subcommand> ----

constexpr const char* PULSE_PSYCHE_START_HELP =
    "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM resume turn. When unset "
    "(default), cadence wakes fire only the echo-commune gate";
constexpr const char* PULSE_PSYCHE_SEE_START_HELP = "260523-648: see LiveCommands::Start";

template <>
constexpr Row<LiveStartCommand> ROW<LiveStartCommand>{
    .about = "Start a live agent",
    .bind =
        [](Args& a, LiveStartCommand& c) {
            a.positional("id", c.id);
            a.option("period", c.period);
            a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_START_HELP);
        },
};

template <>
constexpr Row<LiveStopCommand> ROW<LiveStopCommand>{
    .about = "Stop a live agent or all live agents",
    .bind =
        [](Args& a, LiveStopCommand& c) {
            a.positional("id", c.id);
            a.flag("all", c.all);
        },
};

template <>
constexpr Row<LiveListCommand> ROW<LiveListCommand>{
    .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
             "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
             "to filter by current repo",
    .bind =
        [](Args& a, LiveListCommand& c) {
            a.flag("all", c.all, "Include offline live agents alongside online ones");
            a.flag("offline", c.offline, "Show only offline live agents (mutually exclusive with --all)",
                   {.excludes = "all"});
            a.flag("here", c.here, "Filter live agents by current-cwd repo-name overlap (project_history)");
            a.flag("verbose", c.verbose,
                   "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                   "per agent");
        },
};

template <>
constexpr Row<LiveCommuneCommand> ROW<LiveCommuneCommand>{
    .about = "Send a communal update (reads message body from stdin)",
    .bind = [](Args& a, LiveCommuneCommand& c) { a.positional("self_id", c.self_id); },
};

template <>
constexpr Row<LivePulseWaitCommand> ROW<LivePulseWaitCommand>{
    .about = "Wait for a pulse",
    .bind = [](Args& a, LivePulseWaitCommand& c) { a.positional("seconds", c.seconds); },
};

template <>
constexpr Row<LiveListPsychesCommand> ROW<LiveListPsychesCommand>{.about = "List psyche processes"};

template <>
constexpr Row<LivePsycheDownloadCommand> ROW<LivePsycheDownloadCommand>{
    .about = "Download psyche state",
    .bind = [](Args& a, LivePsycheDownloadCommand& c) { a.positional("self_id", c.self_id); },
};

template <>
constexpr Row<LiveClearPsycheCommand> ROW<LiveClearPsycheCommand>{
    .about = "Clear psyche state",
    .bind = [](Args& a, LiveClearPsycheCommand& c) { a.positional("self_id", c.self_id); },
};

template <>
constexpr Row<LiveSuppressDriftCommand> ROW<LiveSuppressDriftCommand>{
    .about = "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
             "the same-project drift directive (D-09 \"Don't ask again\" option)",
    .bind =
        [](Args& a, LiveSuppressDriftCommand& c) {
            a.positional("self_id", c.self_id);
            a.positional("project", c.project);
        },
};

template <>
constexpr Row<LiveReviveCommand> ROW<LiveReviveCommand>{
    .about = "Revive a live agent",
    .bind =
        [](Args& a, LiveReviveCommand& c) {
            a.positional("id", c.id);
            a.option("period", c.period);
            a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
        },
};

template <>
constexpr Row<LiveBootSpineCommand> ROW<LiveBootSpineCommand>{
    .about = "Start the Spine supervisor",
    .bind = [](Args& a, LiveBootSpineCommand& c) { a.positional("id", c.id); },
};

template <>
constexpr Row<LiveSignoffCommand> ROW<LiveSignoffCommand>{
    .about = "Graceful signoff with INIT_SIGNOFF",
    .bind =
        [](Args& a, LiveSignoffCommand& c) {
            a.positional("id", c.id);
            a.positional("has_psyche", c.has_psyche);
            // The tree's only short option.
            a.option("message", c.message, "Optional final commune message bundled with signoff", {.short_name = 'm'});
        },
};

template <>
constexpr Row<LiveAmendSignoffCommand> ROW<LiveAmendSignoffCommand>{
    .about = "Amend Psyche context after signoff with additional notes",
    .bind =
        [](Args& a, LiveAmendSignoffCommand& c) {
            a.positional("self_id", c.self_id);
            a.words("message", c.message);
        },
};

template <>
constexpr Row<LiveForkCommand> ROW<LiveForkCommand>{
    .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
             "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
             "id_validate regex",
    .bind =
        [](Args& a, LiveForkCommand& c) {
            a.positional("src", c.src, "Source agent ID \u2014 must have an existing context file in psyches/tracked/");
            a.positional("new_id", c.new_id, "New agent ID \u2014 must not already have an talvery perch");
            a.option("period", c.period);
            a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
        },
};

template <>
constexpr Row<LivePickSpecCommand> ROW<LivePickSpecCommand>{
    .about = "Build an AskUserQuestion-ready JSON spec for /qel:live no-arg picker. Without --resolve, emits an "
             "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
             "`resolve` spec describing cross-repo collision state for that name",
    .bind =
        [](Args& a, LivePickSpecCommand& c) {
            a.option("resolve", c.resolve,
                     "Resolve a user-typed agent name against project + talvery state. When set, output kind is "
                     "\"resolve\" instead of auto/pick/prompt-new");
        },
};

// ---- talvo <subcommand> ----

template <>
constexpr Row<SetupCommand> ROW<SetupCommand>{
    .about = "Register a perch (listener inbox)",
    .bind =
        [](Args& a, SetupCommand& c) {
            a.positional("id", c.id);
            a.positional("mode", c.mode, "", {.default_value = Default::shown});
        },
};

template <>
constexpr Row<PollCommand> ROW<PollCommand>{
    .about = "Poll for incoming messages",
    .bind =
        [](Args& a, PollCommand& c) {
            a.positional("id", c.id);
            a.positional("mode", c.mode, "", {.default_value = Default::shown});
            a.flag("setup", c.setup);
            a.flag("live", c.live);
            a.flag("psyche", c.psyche);
            a.option("timeout", c.timeout, "TCP accept timeout in milliseconds (default: 500)",
                     {.default_value = Default::shown});
            a.option("session_id", c.session_id,
                     "Use this session ID instead of generating one (accepts Claude Code UUID)");
            a.option("pulse_interval", c.pulse_interval,
                     "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message");
            a.flag("once", c.once,
                   "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                   "behavior is stream mode (long-running, one <EVENT> line per delivery)");
        },
};

template <>
constexpr Row<SendCommand> ROW<SendCommand>{
    .about = "Send a message to a target perch (fire-and-forget)",
    .alias = "deliver",
    .bind =
        [](Args& a, SendCommand& c) {
            a.positional("target", c.target);
            a.positional("from", c.from);
            a.option("reply_to", c.reply_to, "Reply to a sender (formerly standalone reply command)");
            a.flag("deferred", c.deferred,
                   "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence");
        },
};

template <>
constexpr Row<RingCommand> ROW<RingCommand>{
    .about = "Send a message and wait for reply (alias: ask)",
    .alias = "ask",
    .bind =
        [](Args& a, RingCommand& c) {
            a.positional("target", c.target);
            a.positional("from", c.from);
        },
};

template <>
constexpr Row<ListCommand> ROW<ListCommand>{
    .about = "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
             "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
             "to filter by current repo (matched via info.json.project_history overlap)",
    .bind =
        [](Args& a, ListCommand& c) {
            a.flag("all", c.all, "Include offline perches alongside online ones");
            a.flag("offline", c.offline, "Show only offline perches (mutually exclusive with --all)",
                   {.excludes = "all"});
            a.flag("here", c.here, "Filter perches by current-cwd repo-name overlap (project_history)");
            a.flag("verbose", c.verbose,
                   "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                   "per agent");
        },
};

template <>
constexpr Row<WhoamiCommand> ROW<WhoamiCommand>{.about = "Identify which active perch belongs to this session"};

template <>
constexpr Row<StopCommand> ROW<StopCommand>{
    .about = "Stop a perch or all perches",
    .bind =
        [](Args& a, StopCommand& c) {
            a.positional("id", c.id);
            a.flag("all", c.all);
        },
};

template <>
constexpr Row<CleanupSessionCommand> ROW<CleanupSessionCommand>{
    .about = "Clean up a session",
    .bind = [](Args& a, CleanupSessionCommand& c) { a.positional("session_id", c.session_id); },
};

template <>
constexpr Row<GsdSetupCommand> ROW<GsdSetupCommand>{.about = "Set up GSD workflow"};

template <>
constexpr Row<RebootCommand> ROW<RebootCommand>{
    .about = "Reboot an agent",
    .bind = [](Args& a, RebootCommand& c) { a.positional("id", c.id); },
};

template <>
constexpr Row<SignoffCommand> ROW<SignoffCommand>{
    .about = "Deprecated: use `live signoff` instead",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, SignoffCommand& c) {
            a.positional("id", c.id);
            a.positional("has_psyche", c.has_psyche);
        },
};

template <>
constexpr Row<StashCommand> ROW<StashCommand>{
    .about = "Deprecated: use signoff instead",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, StashCommand& c) {
            a.positional("id", c.id);
            a.positional("has_psyche", c.has_psyche);
        },
};

template <>
constexpr Row<ReplyCommand> ROW<ReplyCommand>{
    .about = "Deprecated: use `send --reply-to` instead",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, ReplyCommand& c) {
            a.positional("sender", c.sender);
            a.positional("my_id", c.my_id);
        },
};

template <>
constexpr Row<SessionResumeCommand> ROW<SessionResumeCommand>{.about = "Resume a session"};

template <>
constexpr Row<PluginSessionStartCommand> ROW<PluginSessionStartCommand>{
    .about = "Plugin SessionStart hook handler (env var injection + session-resume)",
};

template <>
constexpr Row<LiveCommand> ROW<LiveCommand>{
    .about = "Live agent subcommands",
    .bind = [](Args& a, LiveCommand& c) { a.subcommands("command", c.command); },
};

template <>
constexpr Row<NewAlarmCommand> ROW<NewAlarmCommand>{
    .about = "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
             "$TALVO because the Self listener owns firing. See Phase 18.7)",
    .bind =
        [](Args& a, NewAlarmCommand& c) {
            a.positional("self_id", c.self_id);
            a.positional("time_spec", c.time_spec);
            a.option("message_file", c.message_file,
                     "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                     "when set. Positional message args still win over both (MSYS-safe transports, D-14)");
            a.words("message", c.message);
        },
};

template <>
constexpr Row<VersionRemindCommand> ROW<VersionRemindCommand>{
    .about = "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
             "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any "
             "in-flight invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a "
             "later milestone",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, VersionRemindCommand& c) {
            a.positional("old", c.old,
                         "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
                         "value from the <qel-version-changelog> block Claude received \u2014 the subcommand has no "
                         "way to infer it otherwise");
        },
};

template <>
constexpr Row<HookSubagentStartCommand> ROW<HookSubagentStartCommand>{
    .about = "Hidden: SubagentStart hook handler (reads stdin JSON)",
    .shown = Shown::hidden,
};

template <>
constexpr Row<HookSubagentStopCommand> ROW<HookSubagentStopCommand>{
    .about = "Hidden: SubagentStop hook handler (reads stdin JSON)",
    .shown = Shown::hidden,
};

template <>
constexpr Row<ListWorkingCommand> ROW<ListWorkingCommand>{
    .about = "List active working perches",
    .bind = [](Args& a, ListWorkingCommand& c) { a.positional("self_id", c.self_id); },
};

template <>
constexpr Row<PsycheWrapperCommand> ROW<PsycheWrapperCommand>{
    .about = "Hidden: Psyche wrapper loop (spawned by live start)",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, PsycheWrapperCommand& c) {
            a.positional("self_id", c.self_id);
            a.positional("period", c.period);
            a.positional("gen", c.gen);
            a.positional("session_name", c.session_name);
            a.positional("pulse_psyche", c.pulse_psyche,
                         "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == "
                         "\"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, gen, "
                         "session_name, pulse_psyche]`");
        },
};

template <>
constexpr Row<SpineWrapperCommand> ROW<SpineWrapperCommand>{
    .about = "Hidden: Spine wrapper loop (spawned by boot-spine)",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, SpineWrapperCommand& c) {
            a.positional("spine_id", c.spine_id);
            a.positional("touch_id", c.touch_id);
        },
};

template <>
constexpr Row<TouchWrapperCommand> ROW<TouchWrapperCommand>{
    .about = "Hidden: Touch health-check loop (spawned by Spine wrapper)",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, TouchWrapperCommand& c) {
            a.positional("spine_id", c.spine_id);
            a.positional("touch_id", c.touch_id);
        },
};

template <>
constexpr Row<HookCheckCommand> ROW<HookCheckCommand>{
    .about = "Hidden: PreToolUse hook handler (reads stdin JSON)",
    .shown = Shown::hidden,
};

template <>
constexpr Row<HookIdleCommand> ROW<HookIdleCommand>{
    .about = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
    .shown = Shown::hidden,
};

template <>
constexpr Row<HookPromptCommand> ROW<HookPromptCommand>{
    .about = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
    .shown = Shown::hidden,
};

template <>
constexpr Row<DoctorCommand> ROW<DoctorCommand>{
    .about = "Run diagnostic checks on talvo/qel health",
    .bind = [](Args& a, DoctorCommand& c) {
        a.flag("fix", c.fix, "Auto-fix issues (clean stale perches, registry entries)");
    },
};

template <>
constexpr Row<EchoCommuneCommand> ROW<EchoCommuneCommand>{
    .about = "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
    .shown = Shown::hidden,
    .bind =
        [](Args& a, EchoCommuneCommand& c) {
            a.flag("force", c.force,
                   "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                   "`TALVO_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                   "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
                   "compatible");
            a.flag("forward_to_self", c.forward_to_self,
                   "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                   "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
                   "so cadence + Stop-hook fires stay Psyche-only");
            a.positional("session_uuid", c.session_uuid);
            a.positional("self_id", c.self_id);
            a.positional("psyche_id", c.psyche_id);
        },
};

// ---- the groups ----

template <class Group, std::size_t I>
void bind_entry(Args& args, Group& value) {
    using Command = std::variant_alternative_t<I, Group>;
    if (value.index() != I) value.template emplace<I>();
    if constexpr (ROW<Command>.bind != nullptr) ROW<Command>.bind(args, std::get<I>(value));
}

template <class Group, std::size_t I>
constexpr Entry<Group> entry() {
    using Command = std::variant_alternative_t<I, Group>;
    static_assert(ROW<Command>.about != nullptr, "every command needs a ROW with its help text");
    return {Command::NAME, ROW<Command>.about, ROW<Command>.shown, ROW<Command>.alias, &bind_entry<Group, I>};
}

template <class Group, std::size_t... I>
constexpr std::array<Entry<Group>, sizeof...(I)> entries(std::index_sequence<I...>) {
    return {entry<Group, I>()...};
}

template <class Group>
constexpr auto ENTRIES = entries<Group>(std::make_index_sequence<std::variant_size_v<Group>>());

}  // namespace

template <>
std::span<const Entry<Commands>> rows_of<Commands>() {
    return ENTRIES<Commands>;
}

template <>
std::span<const Entry<LiveCommands>> rows_of<LiveCommands>() {
    return ENTRIES<LiveCommands>;
}

}  // namespace talvo
