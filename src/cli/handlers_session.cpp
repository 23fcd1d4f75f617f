// The session commands: cleanup-session, hook-check, list, live list, list-working, whoami, stop.

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"
#include "common/base/console.hpp"
#include "common/records/agent_id.hpp"
#include "platform/files.hpp"
#include "commands/cleanup_session.hpp"
#include "commands/hook_check.hpp"
#include "commands/hook_record.hpp"
#include "commands/perch_list.hpp"
#include "commands/session_perch.hpp"

namespace talvo {
namespace {

// Reports on perches and sessions, and stops or cleans them up. Listings are built as text by the
// workers and written in one go by a helper that skips empty text, so an empty result leaves
// standard output untouched. The two list commands share their flags and printing through a common
// base and differ in which agents they ask for. Commands that act on an ID check it first where
// they do so at all, and print errors through print_err_line, apart from the data. The hook
// command is the exception: it reports no failure.
void print_out(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// `list` and `live list` take the same four flags.
struct ListFlags {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;

    // Both list commands end here, and `selves` is the only thing they choose differently. The
    // result is always 0: finding nothing is not a failure.
    int print_listing(SelfKind selves) const {
        // Both flags go to list_mode_from_flags together. The commands declare them mutually
        // exclusive when binding, so that is where a conflicting pair is meant to be turned away.
        print_out(list_perches(ListOptions{
            .mode = list_mode_from_flags(all, offline),
            .here = here ? HereFilter::on : HereFilter::off,
            .detail = verbose ? ListDetail::verbose : ListDetail::terse,
            .selves = selves,
        }));
        return 0;
    }
};

constexpr const char* LIST_VERBOSE_HELP =
    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line per agent";

// Always ends with status 0, and an omitted session ID is handed on as empty for cleanup_session
// to interpret.
struct CleanupSessionCommand final : CommandValue {
    static constexpr std::string_view NAME = "cleanup-session";
    static constexpr const char* ABOUT = "Clean up a session";

    std::optional<std::string> session_id;

    void bind(Args& a) override { a.positional("session_id", session_id); }
    int run() const override {
        cleanup_session(session_id);
        return 0;
    }
};

struct HookCheckCommand final : CommandValue {
    static constexpr std::string_view NAME = "hook-check";
    static constexpr const char* ABOUT = "Hidden: PreToolUse hook handler (reads stdin JSON)";
    static constexpr Shown SHOWN = Shown::hidden;
    // Same setting as the other hook commands. Work done before run() would lie outside its try
    // block, and so outside its promise to succeed.
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        // Runs before every tool call of the host: whatever goes wrong, it prints nothing and succeeds.
        try {
            // The record is read first, and only its session ID is passed on. The lambda reduces
            // the write result to true or false, so hook_check_session learns whether the block
            // went out and can act on it.
            hook_check_session(read_standard_input_hook_record(HOOK_SESSION_ID).session_id,
                               [](std::string_view block) { return write_standard_output(block).has_value(); });
        } catch (...) {
        }
        return 0;
    }
};

// Inherits the command interface from one base and the flag storage from the other, so bind()
// fills fields that print_listing() reads directly.
struct ListCommand final : CommandValue, ListFlags {
    static constexpr std::string_view NAME = "list";
    static constexpr const char* ABOUT =
        "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
        "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
        "to filter by current repo (matched via info.json.project_history overlap)";

    void bind(Args& a) override {
        a.flag("all", all, "Include offline perches alongside online ones");
        // The "all" in `excludes` is the name under which the flag above is bound; renaming one
        // requires renaming the other.
        a.flag("offline", offline, "Show only offline perches (mutually exclusive with --all)", {.excludes = "all"});
        a.flag("here", here, "Filter perches by current-cwd repo-name overlap (project_history)");
        a.flag("verbose", verbose, LIST_VERBOSE_HELP);
    }
    // Places no limit on the kind of agent, where `live list` restricts the same listing to live
    // agents.
    int run() const override { return print_listing(SelfKind::any); }
};

// Repeats the flag bindings of `list` with help texts that speak of live agents; a flag added to
// ListFlags must be bound in both commands.
struct LiveListCommand final : CommandValue, ListFlags {
    static constexpr std::string_view NAME = "live list";
    static constexpr const char* ABOUT =
        "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
        "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
        "to filter by current repo";

    void bind(Args& a) override {
        a.flag("all", all, "Include offline live agents alongside online ones");
        a.flag("offline", offline, "Show only offline live agents (mutually exclusive with --all)",
               {.excludes = "all"});
        a.flag("here", here, "Filter live agents by current-cwd repo-name overlap (project_history)");
        a.flag("verbose", verbose, LIST_VERBOSE_HELP);
    }
    int run() const override { return print_listing(SelfKind::live_agents); }
};

struct ListWorkingCommand final : CommandValue {
    static constexpr std::string_view NAME = "list-working";
    static constexpr const char* ABOUT = "List active working perches";

    std::optional<std::string> self_id;

    void bind(Args& a) override { a.positional("self_id", self_id); }
    int run() const override {
        // The ID is optional, so it is checked only when present. A rejected one returns 1 before
        // anything is listed.
        if (self_id && !accept_agent_id(*self_id)) return 1;
        print_out(list_working_perches(self_id));
        return 0;
    }
};

struct WhoamiCommand final : CommandValue {
    static constexpr std::string_view NAME = "whoami";
    static constexpr const char* ABOUT = "Identify which active perch belongs to this session";

    int run() const override {
        const auto id = whoami();
        // A failure goes through print_err_line and returns 1, leaving standard output empty, so a
        // script capturing the output gets either one ID with a newline or nothing.
        if (!id) {
            print_err_line(id.error().message);
            return 1;
        }
        print_out(*id + "\n");
        return 0;
    }
};

struct StopCommand final : CommandValue {
    static constexpr std::string_view NAME = "stop";
    static constexpr const char* ABOUT = "Stop a perch or all perches";

    std::optional<std::string> id;
    bool all = false;

    void bind(Args& a) override {
        a.positional("id", id);
        a.flag("all", all);
    }
    int run() const override {
        // True when both or neither were given: an ID with --all compares true with true, no
        // arguments compares false with false. Past this check exactly one is present, which is
        // what makes dereferencing id below valid. `live stop` differs in accepting neither.
        if (id.has_value() == all) {
            print_err_line("talvo: stop takes either an ID or --all");
            return EXIT_USAGE;
        }
        if (all) {
            // The sweep reports its refusals together at the end. Two refusals print two lines and
            // give status 1; none gives 0.
            const auto outcome = stop_all_perches();
            for (const auto& refused : outcome.refused) print_err_line(refused);
            return outcome.refused.empty() ? 0 : 1;
        }
        // Checked before stop_perch runs, so a malformed ID never reaches the stopping code.
        if (!accept_perch_id(*id)) return 1;
        if (auto stopped = stop_perch(*id); !stopped) {
            print_err_line(stopped.error().message);
            return 1;
        }
        return 0;
    }
};

}  // namespace

// Declared `extern` so that these constants can be linked from other files despite being
// constexpr.
extern constexpr Subcommand CLEANUP_SESSION_COMMAND = subcommand<CleanupSessionCommand>();
extern constexpr Subcommand HOOK_CHECK_COMMAND = subcommand<HookCheckCommand>();
extern constexpr Subcommand LIST_COMMAND = subcommand<ListCommand>();
extern constexpr Subcommand LIVE_LIST_COMMAND = subcommand<LiveListCommand>();
extern constexpr Subcommand LIST_WORKING_COMMAND = subcommand<ListWorkingCommand>();
extern constexpr Subcommand WHOAMI_COMMAND = subcommand<WhoamiCommand>();
extern constexpr Subcommand STOP_COMMAND = subcommand<StopCommand>();

}  // namespace talvo
