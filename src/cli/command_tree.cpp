// The rows of the command tree: per subcommand its help text, its arguments bound to the fields of
// its value in declaration order, whether help lists it and its hidden alias. Each group's table
// lists its rows in the order of the group's variant, which is the order help lists them in.

#include "cli/command_tree.hpp"

namespace talvo {
namespace {

constexpr const char* PULSE_PSYCHE_START_HELP =
    "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM resume turn. When unset "
    "(default), cadence wakes fire only the echo-commune gate";
constexpr const char* PULSE_PSYCHE_SEE_START_HELP = "260523-648: see LiveCommands::Start";

// Arguments that two subcommands share: `signoff` and `stash`; the Spine and the Touch wrapper.
constexpr auto ID_AND_HAS_PSYCHE = [](Args& a, auto& c) {
    a.positional("id", c.id);
    a.positional("has_psyche", c.has_psyche);
};
constexpr auto SPINE_AND_TOUCH_IDS = [](Args& a, auto& c) {
    a.positional("spine_id", c.spine_id);
    a.positional("touch_id", c.touch_id);
};

// ---- talvo live <subcommand> ----

constexpr auto LIVE_ROWS = rows<LiveCommands>(
    row<LiveStartCommand>("Start a live agent",
                          [](Args& a, auto& c) {
                              a.positional("id", c.id);
                              a.option("period", c.period);
                              a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_START_HELP);
                          }),
    row<LiveStopCommand>("Stop a live agent or all live agents",
                         [](Args& a, auto& c) {
                             a.positional("id", c.id);
                             a.flag("all", c.all);
                         }),
    row<LiveListCommand>(
        "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
        "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
        "to filter by current repo",
        [](Args& a, auto& c) {
            a.flag("all", c.all, "Include offline live agents alongside online ones");
            a.flag("offline", c.offline, "Show only offline live agents (mutually exclusive with --all)",
                   {.excludes = "all"});
            a.flag("here", c.here, "Filter live agents by current-cwd repo-name overlap (project_history)");
            a.flag("verbose", c.verbose,
                   "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                   "per agent");
        }),
    row<LiveCommuneCommand>("Send a communal update (reads message body from stdin)",
                            [](Args& a, auto& c) { a.positional("self_id", c.self_id); }),
    row<LivePulseWaitCommand>("Wait for a pulse", [](Args& a, auto& c) { a.positional("seconds", c.seconds); }),
    row<LiveListPsychesCommand>("List psyche processes"),
    row<LivePsycheDownloadCommand>("Download psyche state",
                                   [](Args& a, auto& c) { a.positional("self_id", c.self_id); }),
    row<LiveClearPsycheCommand>("Clear psyche state", [](Args& a, auto& c) { a.positional("self_id", c.self_id); }),
    row<LiveSuppressDriftCommand>(
        "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
        "the same-project drift directive (D-09 \"Don't ask again\" option)",
        [](Args& a, auto& c) {
            a.positional("self_id", c.self_id);
            a.positional("project", c.project);
        }),
    row<LiveReviveCommand>("Revive a live agent",
                           [](Args& a, auto& c) {
                               a.positional("id", c.id);
                               a.option("period", c.period);
                               a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
                           }),
    row<LiveBootSpineCommand>("Start the Spine supervisor", [](Args& a, auto& c) { a.positional("id", c.id); }),
    row<LiveSignoffCommand>("Graceful signoff with INIT_SIGNOFF",
                            [](Args& a, auto& c) {
                                a.positional("id", c.id);
                                a.positional("has_psyche", c.has_psyche);
                                // The tree's only short option.
                                a.option("message", c.message, "Optional final commune message bundled with signoff",
                                         {.short_name = 'm'});
                            }),
    row<LiveAmendSignoffCommand>("Amend Psyche context after signoff with additional notes",
                                 [](Args& a, auto& c) {
                                     a.positional("self_id", c.self_id);
                                     a.words("message", c.message);
                                 }),
    row<LiveForkCommand>(
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
        "id_validate regex",
        [](Args& a, auto& c) {
            a.positional("src", c.src, "Source agent ID \u2014 must have an existing context file in psyches/tracked/");
            a.positional("new_id", c.new_id, "New agent ID \u2014 must not already have an talvery perch");
            a.option("period", c.period);
            a.flag("pulse_psyche", c.pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
        }),
    row<LivePickSpecCommand>(
        "Build an AskUserQuestion-ready JSON spec for /qel:live no-arg picker. Without --resolve, emits an "
        "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
        "`resolve` spec describing cross-repo collision state for that name",
        [](Args& a, auto& c) {
            a.option("resolve", c.resolve,
                     "Resolve a user-typed agent name against project + talvery state. When set, output kind is "
                     "\"resolve\" instead of auto/pick/prompt-new");
        }));

// ---- talvo <subcommand> ----

constexpr auto TOP_ROWS = rows<Commands>(
    row<SetupCommand>("Register a perch (listener inbox)",
                      [](Args& a, auto& c) {
                          a.positional("id", c.id);
                          a.positional("mode", c.mode, "", {.default_value = Default::shown});
                      }),
    row<PollCommand>(
        "Poll for incoming messages",
        [](Args& a, auto& c) {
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
        }),
    row<SendCommand>("Send a message to a target perch (fire-and-forget)",
                     [](Args& a, auto& c) {
                         a.positional("target", c.target);
                         a.positional("from", c.from);
                         a.option("reply_to", c.reply_to, "Reply to a sender (formerly standalone reply command)");
                         a.flag("deferred", c.deferred,
                                "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence");
                     })
        .with_alias("deliver"),
    row<RingCommand>("Send a message and wait for reply (alias: ask)",
                     [](Args& a, auto& c) {
                         a.positional("target", c.target);
                         a.positional("from", c.from);
                     })
        .with_alias("ask"),
    row<ListCommand>(
        "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
        "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
        "to filter by current repo (matched via info.json.project_history overlap)",
        [](Args& a, auto& c) {
            a.flag("all", c.all, "Include offline perches alongside online ones");
            a.flag("offline", c.offline, "Show only offline perches (mutually exclusive with --all)",
                   {.excludes = "all"});
            a.flag("here", c.here, "Filter perches by current-cwd repo-name overlap (project_history)");
            a.flag("verbose", c.verbose,
                   "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                   "per agent");
        }),
    row<WhoamiCommand>("Identify which active perch belongs to this session"),
    row<StopCommand>("Stop a perch or all perches",
                     [](Args& a, auto& c) {
                         a.positional("id", c.id);
                         a.flag("all", c.all);
                     }),
    row<CleanupSessionCommand>("Clean up a session",
                               [](Args& a, auto& c) { a.positional("session_id", c.session_id); }),
    row<GsdSetupCommand>("Set up GSD workflow"),
    row<RebootCommand>("Reboot an agent", [](Args& a, auto& c) { a.positional("id", c.id); }),
    row<SignoffCommand>("Deprecated: use `live signoff` instead", ID_AND_HAS_PSYCHE).hidden(),
    row<StashCommand>("Deprecated: use signoff instead", ID_AND_HAS_PSYCHE).hidden(),
    row<ReplyCommand>("Deprecated: use `send --reply-to` instead",
                      [](Args& a, auto& c) {
                          a.positional("sender", c.sender);
                          a.positional("my_id", c.my_id);
                      })
        .hidden(),
    row<SessionResumeCommand>("Resume a session"),
    row<PluginSessionStartCommand>("Plugin SessionStart hook handler (env var injection + session-resume)"),
    row<LiveCommand>("Live agent subcommands", [](Args& a, auto& c) { a.subcommands("command", c.command); }),
    row<NewAlarmCommand>(
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
        "$TALVO because the Self listener owns firing. See Phase 18.7)",
        [](Args& a, auto& c) {
            a.positional("self_id", c.self_id);
            a.positional("time_spec", c.time_spec);
            a.option("message_file", c.message_file,
                     "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                     "when set. Positional message args still win over both (MSYS-safe transports, D-14)");
            a.words("message", c.message);
        }),
    row<VersionRemindCommand>(
        "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
        "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any "
        "in-flight invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a "
        "later milestone",
        [](Args& a, auto& c) {
            a.positional("old", c.old,
                         "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
                         "value from the <qel-version-changelog> block Claude received \u2014 the subcommand has no "
                         "way to infer it otherwise");
        })
        .hidden(),
    row<HookSubagentStartCommand>("Hidden: SubagentStart hook handler (reads stdin JSON)").hidden(),
    row<HookSubagentStopCommand>("Hidden: SubagentStop hook handler (reads stdin JSON)").hidden(),
    row<ListWorkingCommand>("List active working perches",
                            [](Args& a, auto& c) { a.positional("self_id", c.self_id); }),
    row<PsycheWrapperCommand>(
        "Hidden: Psyche wrapper loop (spawned by live start)",
        [](Args& a, auto& c) {
            a.positional("self_id", c.self_id);
            a.positional("period", c.period);
            a.positional("gen", c.gen);
            a.positional("session_name", c.session_name);
            a.positional("pulse_psyche", c.pulse_psyche,
                         "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == "
                         "\"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, gen, "
                         "session_name, pulse_psyche]`");
        })
        .hidden(),
    row<SpineWrapperCommand>("Hidden: Spine wrapper loop (spawned by boot-spine)", SPINE_AND_TOUCH_IDS).hidden(),
    row<TouchWrapperCommand>("Hidden: Touch health-check loop (spawned by Spine wrapper)", SPINE_AND_TOUCH_IDS)
        .hidden(),
    row<HookCheckCommand>("Hidden: PreToolUse hook handler (reads stdin JSON)").hidden(),
    row<HookIdleCommand>("Hidden: Notification|idle_prompt hook handler (reads stdin JSON)").hidden(),
    row<HookPromptCommand>("Hidden: UserPromptSubmit hook handler (reads stdin JSON)").hidden(),
    row<DoctorCommand>(
        "Run diagnostic checks on talvo/qel health",
        [](Args& a, auto& c) { a.flag("fix", c.fix, "Auto-fix issues (clean stale perches, registry entries)"); }),
    row<EchoCommuneCommand>(
        "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
        [](Args& a, auto& c) {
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
        })
        .hidden());

}  // namespace

template <>
std::span<const Entry<Commands>> rows_of<Commands>() {
    return TOP_ROWS;
}

template <>
std::span<const Entry<LiveCommands>> rows_of<LiveCommands>() {
    return LIVE_ROWS;
}

}  // namespace talvo
