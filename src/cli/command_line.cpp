// The command tree of talvo on CLI11, and the reading of a parse into the values of command_line.hpp.
//
// The tree is two tables, TOP_COMMANDS and LIVE_COMMANDS: per subcommand its name, its help text,
// whether help lists it, how its arguments are declared and how the parse is read back into its
// value. An argument's id is the field name; CLI11 knows a positional by its id, an option by "--"
// and the id with "-" for "_", and shows the id in upper case as the value name.
//
// What CLI11 does not do is added around it in this file, never inside it:
//  - prepare() reads the words once before CLI11 does, the way CLI11 will classify them: it turns a
//    hidden alias into its subcommand's name (so CLI11 never lists it), refuses a subcommand name
//    that does not exist with the closest visible name as a suggestion, refuses a value attached to
//    a flag, keeps "--option=" as a present, empty value, and cuts off a trailing word list: from
//    the first list word on every word is a list word, even one that looks like an option, so CLI11
//    never sees those words;
//  - unsigned integers are checked character by character: decimal digits only, no sign, no base
//    prefix, no blanks, and a value above the field's width is refused rather than wrapped;
//  - the bare root and a bare `live` print their help as a usage error, and `help [NAME]...` prints
//    the help of the named (sub)command;
//  - every parse error, whatever CLI11's own exit code for it, becomes one UsageError (EXIT_USAGE).

#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <utility>

#include "common/base/version.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

constexpr const char* ROOT_NAME = "talvo";
constexpr const char* ROOT_ABOUT = "Carrier talvo messaging for Claude Code";
constexpr const char* HELP_NAME = "help";
constexpr const char* HELP_ABOUT = "Print the help of the named subcommand, or of this command";

// Hidden aliases: they parse as the named subcommand and never show in help.
constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {{"deliver", "send"}, {"ask", "ring"}};

// A parse that cannot be read back into a command value (a declaration fault); reported like a parse error.
struct ReadError {
    std::string message;
};

std::string long_name(std::string_view id) {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

std::string value_name(std::string_view id) {
    std::string out;
    for (char c : id) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// ---- unsigned integers ----

enum class Width { u32, u64 };

std::uint64_t max_of(Width width) {
    return width == Width::u32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
}

// The value of a text made only of decimal digits that fits the width; std::nullopt for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, Width width) {
    if (text.empty()) return std::nullopt;
    const std::uint64_t max = max_of(width);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

CLI::Validator decimal_check(Width width) {
    // An empty description keeps the value name in help as it is.
    return CLI::Validator(
        [width](std::string& value) -> std::string {
            if (parse_decimal(value, width)) return {};
            return fmt::format("'{}' is not an unsigned decimal integer from 0 to {}", value, max_of(width));
        },
        "");
}

// ---- declaring arguments ----

enum class Need { required, optional };

CLI::Option* positional(CLI::App& app, const char* id, Need need, const char* help = "") {
    const std::string description = help;  // CLI11 takes a non-const string as a variable to fill
    CLI::Option* opt = app.add_option(id, description)->type_name(value_name(id));
    if (need == Need::required) opt->required();
    return opt;
}

// An option with one value, written --long-name VALUE or --long-name=VALUE.
CLI::Option* option(CLI::App& app, const char* id, const char* help = "") {
    const std::string description = help;
    return app.add_option(long_name(id), description)->type_name(value_name(id));
}

CLI::Option* flag(CLI::App& app, const char* id, const char* help = "") {
    const std::string description = help;
    return app.add_flag(long_name(id), description);
}

CLI::Option* as_unsigned(CLI::Option* opt, Width width) {
    return opt->check(decimal_check(width));
}

// A trailing list of words, possibly empty. prepare() hands these words over itself; CLI11 only shows
// the list in help.
void word_list(CLI::App& app, const char* id) {
    app.add_option(id)->type_name(value_name(id))->expected(CLI::detail::expected_max_vector_size);
}

// False for a flag.
bool takes_value(const CLI::Option& opt) {
    return opt.get_items_expected_max() != 0;
}

bool is_word_list(const CLI::Option& opt) {
    return opt.get_positional() && opt.get_expected_max() >= CLI::detail::expected_max_vector_size;
}

// ---- reading a parse back ----

// The parsed fields of one (sub)command, read by argument id.
class Fields {
public:
    Fields(const CLI::App& app, const std::vector<std::string>& list) : m_app(app), m_list(list) {}

    const CLI::App& app() const { return m_app; }
    const std::vector<std::string>& list() const { return m_list; }

    // The given value, else the declared default; a required argument that is missing fails.
    std::string text(std::string_view id) const {
        const CLI::Option& opt = find(id);
        if (opt.count() > 0) return opt.results().back();
        if (!opt.get_default_str().empty()) return opt.get_default_str();
        throw missing(id);
    }

    std::optional<std::string> optional_text(std::string_view id) const {
        const CLI::Option& opt = find(id);
        if (opt.count() == 0) return std::nullopt;
        return opt.results().back();
    }

    std::optional<std::filesystem::path> optional_path(std::string_view id) const {
        auto value = optional_text(id);
        if (!value) return std::nullopt;
        return std::filesystem::path(*value);
    }

    bool flag(std::string_view id) const { return find(id).count() > 0; }

    std::uint64_t u64(std::string_view id) const { return number(id, text(id), Width::u64); }
    std::uint32_t u32(std::string_view id) const {
        return static_cast<std::uint32_t>(number(id, text(id), Width::u32));
    }
    std::optional<std::uint64_t> optional_u64(std::string_view id) const {
        auto value = optional_text(id);
        if (!value) return std::nullopt;
        return number(id, *value, Width::u64);
    }

    // The trailing word list that prepare() cut off.
    std::vector<std::string> words(std::string_view id) const {
        // CLI11 itself never receives a list word; one that reached it would be lost here.
        if (find(id).count() > 0) throw ReadError{fmt::format("the word list '{}' was read twice", id)};
        return m_list;
    }

private:
    const CLI::Option& find(std::string_view id) const {
        const CLI::Option* opt = m_app.get_option_no_throw(std::string(id));
        if (opt == nullptr) opt = m_app.get_option_no_throw(long_name(id));
        if (opt == nullptr) throw missing(id);
        return *opt;
    }

    static ReadError missing(std::string_view id) {
        return ReadError{fmt::format("the following required argument was not provided: {}", id)};
    }

    static std::uint64_t number(std::string_view id, const std::string& text, Width width) {
        auto value = parse_decimal(text, width);
        if (!value) throw ReadError{fmt::format("{}: '{}' is not an unsigned decimal integer", id, text)};
        return *value;
    }

    const CLI::App& m_app;
    const std::vector<std::string>& m_list;
};

// ---- the tables ----

enum class Shown { in_help, hidden };

struct TopEntry {
    const char* name;
    const char* about;
    Shown shown;
    void (*declare)(CLI::App&);
    Commands (*read)(const Fields&);
};

struct LiveEntry {
    const char* name;
    const char* about;
    void (*declare)(CLI::App&);
    LiveCommands (*read)(const Fields&);
};

constexpr const char* PULSE_PSYCHE_START_HELP =
    "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM resume turn. When unset "
    "(default), cadence wakes fire only the echo-commune gate";
constexpr const char* PULSE_PSYCHE_SEE_START_HELP = "260523-648: see LiveCommands::Start";

constexpr LiveEntry LIVE_COMMANDS[] = {
    {"start", "Start a live agent",
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         as_unsigned(option(app, "period"), Width::u64);
         flag(app, "pulse_psyche", PULSE_PSYCHE_START_HELP);
     },
     [](const Fields& f) -> LiveCommands {
         return LiveStartCommand{f.text("id"), f.optional_u64("period"), f.flag("pulse_psyche")};
     }},
    {"stop", "Stop a live agent or all live agents",
     [](CLI::App& app) {
         positional(app, "id", Need::optional);
         flag(app, "all");
     },
     [](const Fields& f) -> LiveCommands {
         return LiveStopCommand{f.optional_text("id"), f.flag("all")};
     }},
    {"list",
     "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full info.json dump "
     "and pending counts. Use --all to include offline, --offline for offline-only, --here to filter by current repo",
     [](CLI::App& app) {
         CLI::Option* all = flag(app, "all", "Include offline live agents alongside online ones");
         flag(app, "offline", "Show only offline live agents (mutually exclusive with --all)")->excludes(all);
         flag(app, "here", "Filter live agents by current-cwd repo-name overlap (project_history)");
         flag(app, "verbose",
              "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line per "
              "agent");
     },
     [](const Fields& f) -> LiveCommands {
         return LiveListCommand{f.flag("all"), f.flag("offline"), f.flag("here"), f.flag("verbose")};
     }},
    {"commune", "Send a communal update (reads message body from stdin)",
     [](CLI::App& app) { positional(app, "self_id", Need::optional); },
     [](const Fields& f) -> LiveCommands { return LiveCommuneCommand{f.optional_text("self_id")}; }},
    {"pulse-wait", "Wait for a pulse",
     [](CLI::App& app) { as_unsigned(positional(app, "seconds", Need::required), Width::u64); },
     [](const Fields& f) -> LiveCommands { return LivePulseWaitCommand{f.u64("seconds")}; }},
    {"list-psyches", "List psyche processes", [](CLI::App&) {},
     [](const Fields&) -> LiveCommands { return LiveListPsychesCommand{}; }},
    {"psyche-download", "Download psyche state", [](CLI::App& app) { positional(app, "self_id", Need::optional); },
     [](const Fields& f) -> LiveCommands { return LivePsycheDownloadCommand{f.optional_text("self_id")}; }},
    {"clear-psyche", "Clear psyche state", [](CLI::App& app) { positional(app, "self_id", Need::optional); },
     [](const Fields& f) -> LiveCommands { return LiveClearPsycheCommand{f.optional_text("self_id")}; }},
    {"suppress-drift",
     "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip the "
     "same-project drift directive (D-09 \"Don't ask again\" option)",
     [](CLI::App& app) {
         positional(app, "self_id", Need::required);
         positional(app, "project", Need::required);
     },
     [](const Fields& f) -> LiveCommands {
         return LiveSuppressDriftCommand{f.text("self_id"), f.text("project")};
     }},
    {"revive", "Revive a live agent",
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         as_unsigned(option(app, "period"), Width::u64);
         flag(app, "pulse_psyche", PULSE_PSYCHE_SEE_START_HELP);
     },
     [](const Fields& f) -> LiveCommands {
         return LiveReviveCommand{f.text("id"), f.optional_u64("period"), f.flag("pulse_psyche")};
     }},
    {"boot-spine", "Start the Spine supervisor", [](CLI::App& app) { positional(app, "id", Need::required); },
     [](const Fields& f) -> LiveCommands { return LiveBootSpineCommand{f.text("id")}; }},
    {"signoff", "Graceful signoff with INIT_SIGNOFF",
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         positional(app, "has_psyche", Need::optional);
         // The tree's only short option.
         app.add_option("-m,--message", "Optional final commune message bundled with signoff")
             ->type_name(value_name("message"));
     },
     [](const Fields& f) -> LiveCommands {
         return LiveSignoffCommand{f.text("id"), f.optional_text("has_psyche"), f.optional_text("message")};
     }},
    {"amend-signoff", "Amend Psyche context after signoff with additional notes",
     [](CLI::App& app) {
         positional(app, "self_id", Need::required);
         word_list(app, "message");
     },
     [](const Fields& f) -> LiveCommands {
         return LiveAmendSignoffCommand{f.text("self_id"), f.words("message")};
     }},
    {"fork",
     "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
     "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
     "id_validate regex",
     [](CLI::App& app) {
         positional(app, "src", Need::required,
                    "Source agent ID \u2014 must have an existing context file in psyches/tracked/");
         positional(app, "new_id", Need::required, "New agent ID \u2014 must not already have an talvery perch");
         as_unsigned(option(app, "period"), Width::u64);
         flag(app, "pulse_psyche", PULSE_PSYCHE_SEE_START_HELP);
     },
     [](const Fields& f) -> LiveCommands {
         return LiveForkCommand{f.text("src"), f.text("new_id"), f.optional_u64("period"), f.flag("pulse_psyche")};
     }},
    {"pick-spec",
     "Build an AskUserQuestion-ready JSON spec for /qel:live no-arg picker. Without --resolve, emits an "
     "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a `resolve` "
     "spec describing cross-repo collision state for that name",
     [](CLI::App& app) {
         option(app, "resolve",
                "Resolve a user-typed agent name against project + talvery state. When set, output kind is "
                "\"resolve\" instead of auto/pick/prompt-new");
     },
     [](const Fields& f) -> LiveCommands { return LivePickSpecCommand{f.optional_text("resolve")}; }},
};

LiveCommands read_live(const Fields& group);

constexpr TopEntry TOP_COMMANDS[] = {
    {"setup", "Register a perch (listener inbox)", Shown::in_help,
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         positional(app, "mode", Need::optional)->default_str("listen");
     },
     [](const Fields& f) -> Commands {
         return SetupCommand{f.text("id"), f.text("mode")};
     }},
    {"poll", "Poll for incoming messages", Shown::in_help,
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         positional(app, "mode", Need::optional)->default_str("listen");
         flag(app, "setup");
         flag(app, "live");
         flag(app, "psyche");
         as_unsigned(option(app, "timeout", "TCP accept timeout in milliseconds (default: 500)"), Width::u64)
             ->default_str("500");
         option(app, "session_id", "Use this session ID instead of generating one (accepts Claude Code UUID)");
         as_unsigned(option(app, "pulse_interval",
                            "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
                            "message"),
                     Width::u64);
         flag(app, "once",
              "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior is "
              "stream mode (long-running, one <EVENT> line per delivery)");
     },
     [](const Fields& f) -> Commands {
         return PollCommand{f.text("id"),
                            f.text("mode"),
                            f.flag("setup"),
                            f.flag("live"),
                            f.flag("psyche"),
                            f.u64("timeout"),
                            f.optional_text("session_id"),
                            f.optional_u64("pulse_interval"),
                            f.flag("once")};
     }},
    {"send", "Send a message to a target perch (fire-and-forget)", Shown::in_help,
     [](CLI::App& app) {
         positional(app, "target", Need::required);
         positional(app, "from", Need::optional);
         option(app, "reply_to", "Reply to a sender (formerly standalone reply command)");
         flag(app, "deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence");
     },
     [](const Fields& f) -> Commands {
         return SendCommand{f.text("target"), f.optional_text("from"), f.optional_text("reply_to"), f.flag("deferred")};
     }},
    {"ring", "Send a message and wait for reply (alias: ask)", Shown::in_help,
     [](CLI::App& app) {
         positional(app, "target", Need::required);
         positional(app, "from", Need::optional);
     },
     [](const Fields& f) -> Commands {
         return RingCommand{f.text("target"), f.optional_text("from")};
     }},
    {"list",
     "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full info.json "
     "dump and pending counts. Use --all to include offline, --offline for offline-only, --here to filter by "
     "current repo (matched via info.json.project_history overlap)",
     Shown::in_help,
     [](CLI::App& app) {
         CLI::Option* all = flag(app, "all", "Include offline perches alongside online ones");
         flag(app, "offline", "Show only offline perches (mutually exclusive with --all)")->excludes(all);
         flag(app, "here", "Filter perches by current-cwd repo-name overlap (project_history)");
         flag(app, "verbose",
              "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line per "
              "agent");
     },
     [](const Fields& f) -> Commands {
         return ListCommand{f.flag("all"), f.flag("offline"), f.flag("here"), f.flag("verbose")};
     }},
    {"whoami", "Identify which active perch belongs to this session", Shown::in_help, [](CLI::App&) {},
     [](const Fields&) -> Commands { return WhoamiCommand{}; }},
    {"stop", "Stop a perch or all perches", Shown::in_help,
     [](CLI::App& app) {
         positional(app, "id", Need::optional);
         flag(app, "all");
     },
     [](const Fields& f) -> Commands {
         return StopCommand{f.optional_text("id"), f.flag("all")};
     }},
    {"cleanup-session", "Clean up a session", Shown::in_help,
     [](CLI::App& app) { positional(app, "session_id", Need::optional); },
     [](const Fields& f) -> Commands { return CleanupSessionCommand{f.optional_text("session_id")}; }},
    {"gsd-setup", "Set up GSD workflow", Shown::in_help, [](CLI::App&) {},
     [](const Fields&) -> Commands { return GsdSetupCommand{}; }},
    {"reboot", "Reboot an agent", Shown::in_help, [](CLI::App& app) { positional(app, "id", Need::optional); },
     [](const Fields& f) -> Commands { return RebootCommand{f.optional_text("id")}; }},
    {"signoff", "Deprecated: use `live signoff` instead", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         positional(app, "has_psyche", Need::optional);
     },
     [](const Fields& f) -> Commands {
         return SignoffCommand{f.text("id"), f.optional_text("has_psyche")};
     }},
    {"stash", "Deprecated: use signoff instead", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "id", Need::required);
         positional(app, "has_psyche", Need::optional);
     },
     [](const Fields& f) -> Commands {
         return StashCommand{f.text("id"), f.optional_text("has_psyche")};
     }},
    {"reply", "Deprecated: use `send --reply-to` instead", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "sender", Need::required);
         positional(app, "my_id", Need::optional);
     },
     [](const Fields& f) -> Commands {
         return ReplyCommand{f.text("sender"), f.optional_text("my_id")};
     }},
    {"session-resume", "Resume a session", Shown::in_help, [](CLI::App&) {},
     [](const Fields&) -> Commands { return SessionResumeCommand{}; }},
    {"plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)", Shown::in_help,
     [](CLI::App&) {}, [](const Fields&) -> Commands { return PluginSessionStartCommand{}; }},
    {"live", "Live agent subcommands", Shown::in_help,
     [](CLI::App& app) {
         app.require_subcommand(0, 1);  // a bare `live` prints its help instead, as a usage error
         for (const LiveEntry& entry : LIVE_COMMANDS) entry.declare(*app.add_subcommand(entry.name, entry.about));
         app.add_subcommand(HELP_NAME, HELP_ABOUT);
     },
     [](const Fields& f) -> Commands { return LiveCommand{read_live(f)}; }},
    {"new-alarm",
     "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $TALVO "
     "because the Self listener owns firing. See Phase 18.7)",
     Shown::in_help,
     [](CLI::App& app) {
         positional(app, "self_id", Need::required);
         positional(app, "time_spec", Need::required);
         option(app, "message_file",
                "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when "
                "set. Positional message args still win over both (MSYS-safe transports, D-14)");
         word_list(app, "message");
     },
     [](const Fields& f) -> Commands {
         return NewAlarmCommand{f.text("self_id"), f.text("time_spec"), f.optional_path("message_file"),
                                f.words("message")};
     }},
    {"version-remind",
     "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop risk "
     "(sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any in-flight "
     "invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a later milestone",
     Shown::hidden,
     [](CLI::App& app) {
         positional(app, "old", Need::required,
                    "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` value "
                    "from the <qel-version-changelog> block Claude received \u2014 the subcommand has no way to infer "
                    "it otherwise");
     },
     [](const Fields& f) -> Commands { return VersionRemindCommand{f.text("old")}; }},
    {"hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)", Shown::hidden, [](CLI::App&) {},
     [](const Fields&) -> Commands { return HookSubagentStartCommand{}; }},
    {"hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)", Shown::hidden, [](CLI::App&) {},
     [](const Fields&) -> Commands { return HookSubagentStopCommand{}; }},
    {"list-working", "List active working perches", Shown::in_help,
     [](CLI::App& app) { positional(app, "self_id", Need::optional); },
     [](const Fields& f) -> Commands { return ListWorkingCommand{f.optional_text("self_id")}; }},
    {"_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "self_id", Need::required);
         as_unsigned(positional(app, "period", Need::required), Width::u64);
         as_unsigned(positional(app, "gen", Need::required), Width::u32);
         positional(app, "session_name", Need::required);
         positional(app, "pulse_psyche", Need::required,
                    "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == \"1\"` "
                    "inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, gen, "
                    "session_name, pulse_psyche]`");
     },
     [](const Fields& f) -> Commands {
         return PsycheWrapperCommand{f.text("self_id"), f.u64("period"), f.u32("gen"), f.text("session_name"),
                                     f.text("pulse_psyche")};
     }},
    {"_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "spine_id", Need::required);
         positional(app, "touch_id", Need::required);
     },
     [](const Fields& f) -> Commands {
         return SpineWrapperCommand{f.text("spine_id"), f.text("touch_id")};
     }},
    {"_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)", Shown::hidden,
     [](CLI::App& app) {
         positional(app, "spine_id", Need::required);
         positional(app, "touch_id", Need::required);
     },
     [](const Fields& f) -> Commands {
         return TouchWrapperCommand{f.text("spine_id"), f.text("touch_id")};
     }},
    {"hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)", Shown::hidden, [](CLI::App&) {},
     [](const Fields&) -> Commands { return HookCheckCommand{}; }},
    {"hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", Shown::hidden, [](CLI::App&) {},
     [](const Fields&) -> Commands { return HookIdleCommand{}; }},
    {"hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", Shown::hidden, [](CLI::App&) {},
     [](const Fields&) -> Commands { return HookPromptCommand{}; }},
    {"doctor", "Run diagnostic checks on talvo/qel health", Shown::in_help,
     [](CLI::App& app) { flag(app, "fix", "Auto-fix issues (clean stale perches, registry entries)"); },
     [](const Fields& f) -> Commands { return DoctorCommand{f.flag("fix")}; }},
    {"_echo-commune", "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
     Shown::hidden,
     [](CLI::App& app) {
         flag(app, "force",
              "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
              "`TALVO_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant unconditionally. "
              "Defaults to false so the existing Stop-hook and cadence callers stay backward compatible");
         flag(app, "forward_to_self",
              "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
              "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false so "
              "cadence + Stop-hook fires stay Psyche-only");
         positional(app, "session_uuid", Need::required);
         positional(app, "self_id", Need::required);
         positional(app, "psyche_id", Need::required);
     },
     [](const Fields& f) -> Commands {
         return EchoCommuneCommand{f.flag("force"), f.flag("forward_to_self"), f.text("session_uuid"),
                                   f.text("self_id"), f.text("psyche_id")};
     }},
};

LiveCommands read_live(const Fields& group) {
    const auto chosen = group.app().get_subcommands();
    if (chosen.empty()) throw ReadError{"a subcommand is required but one was not provided"};
    const std::string& name = chosen.front()->get_name();
    for (const LiveEntry& entry : LIVE_COMMANDS)
        if (name == entry.name) return entry.read(Fields(*chosen.front(), group.list()));
    throw ReadError{fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// ---- help ----

// CLI11's layout, with the value name (not the id) for positionals and "[default: ...]" for defaults.
// Conflicts are left to the help texts, which name them.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        return is_positional ? opt->get_type_name() : CLI::Formatter::make_option_name(opt, false);
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        if (takes_value(*opt)) {
            if (!opt->get_positional()) out += " " + opt->get_type_name();
            if (is_word_list(*opt)) out += " ...";
            if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
            if (opt->get_required()) out += " REQUIRED";
        }
        return out;
    }

    std::string make_option_usage(const CLI::Option* opt) const override {
        std::string out = opt->get_type_name();
        if (is_word_list(*opt)) out += "...";
        return opt->get_required() ? out : "[" + out + "]";
    }
};

// ---- the tree and the first pass over the words ----

struct Prepared {
    std::vector<std::string> words;  // what CLI11 parses
    std::vector<std::string> list;   // the trailing word list, which CLI11 never sees
};

std::vector<const CLI::App*> named_subcommands(const CLI::App& group, Shown shown) {
    return group.get_subcommands([shown](const CLI::App* sub) {
        return !sub->get_name().empty() && (shown == Shown::hidden || !sub->get_group().empty());
    });
}

const CLI::App* find_subcommand(const CLI::App& group, std::string_view name) {
    for (const CLI::App* sub : named_subcommands(group, Shown::hidden))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

std::string_view resolve_alias(const CLI::App& group, std::string_view word) {
    if (group.get_parent() != nullptr) return word;  // the aliases are top-level names
    for (const auto& [alias, name] : ALIASES)
        if (word == alias) return name;
    return word;
}

// Edit distance in which swapping two neighbouring characters counts as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The visible name closest to `word`, when it is close enough to be a likely typo.
std::optional<std::string> closest_name(const CLI::App& group, std::string_view word) {
    std::optional<std::string> best;
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const CLI::App* sub : named_subcommands(group, Shown::in_help)) {
        const std::size_t distance = edit_distance(word, sub->get_name());
        if (distance < best_distance) {
            best = sub->get_name();
            best_distance = distance;
        }
    }
    return best;
}

class Tree {
public:
    Tree() {
        m_root.formatter(m_formatter);
        m_root.set_version_flag(
            "-V,--version", [] { return std::string(ROOT_NAME) + " " + current_version(); },
            "Print the version and exit");
        // At most one subcommand: once it is chosen, a later word that happens to be a subcommand
        // name is an ordinary positional word. Every subcommand inherits this.
        m_root.require_subcommand(0, 1);
        for (const TopEntry& entry : TOP_COMMANDS) {
            CLI::App* sub = m_root.add_subcommand(entry.name, entry.about);
            if (entry.shown == Shown::hidden) sub->group("");
            entry.declare(*sub);
        }
        CLI::App* help = m_root.add_subcommand(HELP_NAME, HELP_ABOUT);
        word_list(*help, "subcommand");
        CLI::App* live = m_root.get_subcommand("live");
        word_list(*live->get_subcommand(HELP_NAME), "subcommand");
    }

    ParseOutcome parse(const std::vector<std::string>& args) {
        if (args.empty()) return help_instead_of_run(m_root, ROOT_NAME);
        auto prepared = prepare(args);
        if (!prepared) return prepared.error();
        std::vector<std::string> reversed(prepared->words.rbegin(), prepared->words.rend());
        try {
            m_root.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            const auto [app, path] = deepest_chosen();
            return PrintText{help_text(*app, path), OutputStream::out, 0};
        } catch (const CLI::CallForVersion& version) {
            return PrintText{std::string(version.what()) + "\n", OutputStream::out, 0};
        } catch (const CLI::ParseError& error) {
            const auto [app, path] = deepest_chosen();
            return usage_error(*app, path, error.what());
        }
        try {
            return read(*prepared);
        } catch (const ReadError& error) {
            const auto [app, path] = deepest_chosen();
            return usage_error(*app, path, error.message);
        }
    }

private:
    std::string help_text(const CLI::App& app, const std::string& path) const {
        return m_formatter->make_help(&app, path, CLI::AppFormatMode::Normal);
    }

    PrintText help_instead_of_run(const CLI::App& app, const std::string& path) const {
        return PrintText{help_text(app, path), OutputStream::err, EXIT_USAGE};
    }

    UsageError usage_error(const CLI::App& app, const std::string& path, std::string_view message) const {
        return UsageError{fmt::format("{}: {}\n{}Run '{} --help' for more information.\n", ROOT_NAME, message,
                                      m_formatter->make_usage(&app, path), path)};
    }

    UsageError unknown_subcommand(const CLI::App& group, const std::string& path, std::string_view word) const {
        std::string message = fmt::format("unrecognized subcommand '{}'", word);
        if (auto name = closest_name(group, word)) message += fmt::format(" (did you mean '{}'?)", *name);
        return usage_error(group, path, message);
    }

    // The (sub)command the parse got furthest into, and the words that name it.
    std::pair<const CLI::App*, std::string> deepest_chosen() const {
        const CLI::App* app = &m_root;
        std::string path = ROOT_NAME;
        for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) {
            app = chosen.front();
            path += " " + app->get_name();
        }
        return {app, path};
    }

    // See the top of the file. Classifies each word the way CLI11 will, so that the two passes agree
    // on which word is an option, an option's value or a positional.
    std::expected<Prepared, UsageError> prepare(const std::vector<std::string>& args) const {
        Prepared out;
        const CLI::App* app = &m_root;
        std::string path = ROOT_NAME;
        bool in_group = true;          // `app` selects a further subcommand (the root, `live`)
        bool positional_only = false;  // after "--" in a leaf subcommand
        std::size_t positionals = 0;
        std::optional<std::size_t> list_at;  // how many positionals come before the leaf's word list

        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& word = args[i];
            if (!positional_only && word == "--") {
                if (in_group) {
                    if (i + 1 < args.size())
                        return std::unexpected(
                            usage_error(*app, path, fmt::format("unexpected argument '{}'", args[i + 1])));
                    break;
                }
                positional_only = true;
                out.words.push_back(word);
                continue;
            }
            std::string name, value;
            if (!positional_only && CLI::detail::split_long(word, name, value)) {
                const CLI::Option* opt = app->get_option_no_throw("--" + name);
                const bool attached = word.find('=') != std::string::npos;
                if (opt != nullptr && !takes_value(*opt) && attached)
                    return std::unexpected(usage_error(*app, path, fmt::format("--{}: a flag takes no value", name)));
                if (opt != nullptr && takes_value(*opt) && attached && value.empty()) {
                    // CLI11 would take the next word as the value of "--name="; keep it empty instead.
                    out.words.push_back("--" + name);
                    out.words.emplace_back();
                    continue;
                }
                out.words.push_back(word);
                if (opt != nullptr && takes_value(*opt) && !attached && i + 1 < args.size())
                    out.words.push_back(args[++i]);
                continue;
            }
            if (!positional_only && CLI::detail::split_short(word, name, value)) {
                const CLI::Option* opt = app->get_option_no_throw("-" + name);
                // CLI11 reads "-5" as a positional word unless a short option -5 exists.
                const bool negative_number = opt == nullptr && name[0] >= '0' && name[0] <= '9';
                if (!negative_number) {
                    out.words.push_back(word);
                    if (opt != nullptr && takes_value(*opt) && value.empty() && i + 1 < args.size())
                        out.words.push_back(args[++i]);
                    continue;
                }
            }

            if (in_group) {
                const std::string_view sub_name = resolve_alias(*app, word);
                const CLI::App* sub = find_subcommand(*app, sub_name);
                if (sub == nullptr) return std::unexpected(unknown_subcommand(*app, path, word));
                out.words.emplace_back(sub_name);
                app = sub;
                path += " " + sub->get_name();
                if (sub->get_name() == HELP_NAME) {
                    // The names after `help` are looked up after the parse.
                    out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                    break;
                }
                in_group = !named_subcommands(*sub, Shown::hidden).empty();
                list_at = word_list_position(*sub);
                continue;
            }
            if (list_at && positionals == *list_at) {
                out.list.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                break;
            }
            ++positionals;
            out.words.push_back(word);
        }
        return out;
    }

    static std::optional<std::size_t> word_list_position(const CLI::App& app) {
        std::size_t before = 0;
        for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            if (is_word_list(*opt)) return before;
            ++before;
        }
        return std::nullopt;
    }

    ParseOutcome read(const Prepared& prepared) const {
        const auto chosen = m_root.get_subcommands();
        if (chosen.empty()) return help_instead_of_run(m_root, ROOT_NAME);
        const CLI::App& sub = *chosen.front();
        if (sub.get_name() == HELP_NAME) return help_for(m_root, ROOT_NAME, sub);
        if (sub.get_name() == "live") {
            const auto inner = sub.get_subcommands();
            const std::string path = std::string(ROOT_NAME) + " live";
            if (inner.empty()) return help_instead_of_run(sub, path);
            if (inner.front()->get_name() == HELP_NAME) return help_for(sub, path, *inner.front());
        }
        for (const TopEntry& entry : TOP_COMMANDS)
            if (sub.get_name() == entry.name) return Cli{entry.read(Fields(sub, prepared.list))};
        throw ReadError{fmt::format("the subcommand '{}' wasn't recognized", sub.get_name())};
    }

    // `help NAME...` under `group`: the help of the (sub)command the names lead to.
    ParseOutcome help_for(const CLI::App& group, std::string path, const CLI::App& help) const {
        const CLI::App* app = &group;
        for (const std::string& word : help.get_option("subcommand")->results()) {
            const std::string_view name = resolve_alias(*app, word);
            const CLI::App* sub = find_subcommand(*app, name);
            if (sub == nullptr) return unknown_subcommand(*app, path, word);
            app = sub;
            path += " " + sub->get_name();
        }
        return PrintText{help_text(*app, path), OutputStream::out, 0};
    }

    std::shared_ptr<HelpFormatter> m_formatter = std::make_shared<HelpFormatter>();
    CLI::App m_root{ROOT_ABOUT, ROOT_NAME};
};

// ---- the diagnostic text ----

void append_value(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}
void append_value(std::string& out, bool value) {
    out += value ? "true" : "false";
}
void append_value(std::string& out, std::uint64_t value) {
    out += std::to_string(value);
}
void append_value(std::string& out, std::uint32_t value) {
    out += std::to_string(value);
}
void append_value(std::string& out, const std::filesystem::path& value) {
    append_value(out, value.string());
}
void append_value(std::string& out, const std::vector<std::string>& words) {
    out += '[';
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        append_value(out, words[i]);
    }
    out += ']';
}
void append_value(std::string& out, const LiveCommands& command) {
    out += describe(command);
}
template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_value(out, *value);
    else
        out += "none";
}

template <class C>
std::string describe_command(const C& command) {
    std::string out(C::NAME);
    bool first = true;
    command.each_field([&](std::string_view name, const auto& value) {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        append_value(out, value);
    });
    if (!first) out += " }";
    return out;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!is_valid_utf8(arg))
            return UsageError{fmt::format("{}: an argument is not valid UTF-8: {}\n", ROOT_NAME, utf8_lossy(arg))};
    }
    // The parser answers a version request by throwing, and the first exception of a statically
    // linked program pays for sorting the whole unwind table: answer the plain request directly.
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V"))
        return PrintText{std::string(ROOT_NAME) + " " + current_version() + "\n", OutputStream::out, 0};
    Tree tree;
    return tree.parse(args);
}

std::string describe(const Commands& command) {
    return std::visit([](const auto& c) { return describe_command(c); }, command);
}

std::string describe(const LiveCommands& command) {
    return std::visit([](const auto& c) { return describe_command(c); }, command);
}

}  // namespace talvo
