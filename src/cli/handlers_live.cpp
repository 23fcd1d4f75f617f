// The live commands that start, reach and end an agent: live start, live revive, reboot,
// live commune, live signoff with the deprecated signoff and stash, live fork, live boot-spine, and
// the Spine and Touch loops.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_tree.hpp"
#include "cli/handler_support.hpp"
#include "common/base/console.hpp"
#include "common/records/agent_id.hpp"
#include "live/commune.hpp"
#include "live/fork.hpp"
#include "live/reboot.hpp"
#include "live/signoff.hpp"
#include "live/spine.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

// Parses and runs the commands that bring a live agent up, talk to it and sign it off. Each struct
// binds its arguments into fields, and run() passes them to a worker whose result is either a
// value or an error message. Errors are printed and become status 1; success prints one status
// line and gives 0. Two shared helpers hold the common paths: start_agent serves start, revive,
// reboot and fork, and sign_off serves the current signoff and its two old names. The Spine and
// Touch loops instead return their worker's int directly.
constexpr const char* PULSE_PSYCHE_START_HELP =
    "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM resume turn. When unset "
    "(default), cadence wakes fire only the echo-commune gate";
// Shared by `live revive` and `live fork`, which point to the start command's text instead of
// repeating it.
constexpr const char* PULSE_PSYCHE_SEE_START_HELP = "260523-648: see LiveCommands::Start";

// The one route to start_live_agent in these commands; the mode inside the request tells a first
// start from a revive. It prints either the error or the status line itself, so callers return its
// status without reporting a failure again.
int start_agent(StartRequest request) {
    const auto started = start_live_agent(request);
    if (!started) {
        print_err_line(started.error().message);
        return 1;
    }
    talvo_status("✓", fmt::format("LIVE:{} wrapper pid={} gen={}", request.id, started->pid, started->generation));
    return 0;
}

// Checks run from cheapest to final: the ID, then the has_psyche word, then the signoff itself. A
// bad ID or an unreadable word therefore returns 1 before signoff_result is called. The word stays
// optional up to parse_has_psyche, which decides what a missing one means.
int sign_off(const std::string& id, const std::optional<std::string>& has_psyche_word,
             const std::optional<std::string>& message) {
    // Prints nothing in this branch, unlike the two failures below, which print the error they
    // were given.
    if (!accept_agent_id(id)) return 1;
    const auto has_psyche = parse_has_psyche(has_psyche_word);
    if (!has_psyche) {
        print_err_line(has_psyche.error().message);
        return 1;
    }
    // Dereferencing has_psyche is valid only because the failed parse has already returned. The
    // message is passed on as an optional, so "no message" stays distinct from an empty one.
    if (auto done = signoff_result(id, *has_psyche, message); !done) {
        print_err_line(done.error().message);
        return 1;
    }
    talvo_status("✖", fmt::format("SIGNOFF:{}", id));
    return 0;
}

struct LiveStartCommand final : CommandValue {
    static constexpr std::string_view NAME = "live start";
    static constexpr const char* ABOUT = "Start a live agent";

    std::string id;
    // Stays empty when the option is absent and is passed on that way; no default number is filled
    // in here.
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;

    void bind(Args& a) override {
        a.positional("id", id);
        a.option("period", period);
        a.flag("pulse_psyche", pulse_psyche, PULSE_PSYCHE_START_HELP);
    }
    // The braces fill StartRequest by position: ID, period, pulse choice, mode. Reordering that
    // struct's fields means changing each such call in these commands.
    int run() const override { return start_agent({id, period, pulse_psyche, StartMode::Start}); }
};

// Takes the same arguments as `live start`; the mode in the request is what makes it a revive.
struct LiveReviveCommand final : CommandValue {
    static constexpr std::string_view NAME = "live revive";
    static constexpr const char* ABOUT = "Revive a live agent";

    std::string id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;

    void bind(Args& a) override {
        a.positional("id", id);
        a.option("period", period);
        a.flag("pulse_psyche", pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
    }
    int run() const override { return start_agent({id, period, pulse_psyche, StartMode::Revive}); }
};

// A reboot is a revive that keeps the running wrapper's settings. It therefore offers no period or
// pulse option of its own, and refuses an agent that is not live before reading any settings.
struct RebootCommand final : CommandValue {
    static constexpr std::string_view NAME = "reboot";
    static constexpr const char* ABOUT = "Reboot an agent";

    std::optional<std::string> id;

    void bind(Args& a) override { a.positional("id", id); }
    int run() const override {
        // The ID may be left out, so it goes through agent_or_own; an empty result ends the
        // command with status 1.
        const auto agent = agent_or_own(id);
        if (!agent) return 1;
        if (!is_live_agent(*agent)) {
            print_err_line(not_live_agent_message(*agent));
            return 1;
        }
        // Revive ends the running tree itself; the choice is read from it first.
        const WrapperRunChoice choice = running_wrapper_choice(*agent);
        // Carries both settings over: if the running choice holds period 300 with pulse_psyche
        // true, the revive request asks for 300 and true again.
        return start_agent({*agent, choice.period, choice.pulse_psyche, StartMode::Revive});
    }
};

struct LiveCommuneCommand final : CommandValue {
    static constexpr std::string_view NAME = "live commune";
    static constexpr const char* ABOUT = "Send a communal update (reads message body from stdin)";

    std::optional<std::string> self_id;

    void bind(Args& a) override { a.positional("self_id", self_id); }
    // Settles the agent before touching standard input, so a call with no usable ID ends without
    // waiting for a body.
    int run() const override {
        const auto agent_id = agent_or_own(self_id);
        if (!agent_id) return 1;
        const auto body = read_standard_input();
        // Only a failed read is refused here. An empty body is a successful read and goes on to
        // commune_result as it is.
        if (!body) {
            print_err_line(fmt::format("failed to read the commune body: {}", body.error().message));
            return 1;
        }
        const auto done = commune_result(*agent_id, *body);
        if (!done) {
            print_err_line(done.error().message);
            return 1;
        }
        // Names the psyche ID from the result, not the agent ID given. Both outcomes count as
        // success: the word in brackets says whether the update went out live or was spooled, and
        // the status is 0 either way.
        talvo_status("✓", fmt::format("COMMUNE:{} ({})", done->psyche_id, done->live ? "live" : "spooled"));
        return 0;
    }
};

struct LiveSignoffCommand final : CommandValue {
    static constexpr std::string_view NAME = "live signoff";
    static constexpr const char* ABOUT = "Graceful signoff with INIT_SIGNOFF";

    std::string id;
    // Kept as raw text instead of a bool, so that sign_off can parse it and report a bad word with
    // its own message.
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;

    void bind(Args& a) override {
        a.positional("id", id);
        a.positional("has_psyche", has_psyche);
        // The tree's only short option.
        a.option("message", message, "Optional final commune message bundled with signoff", {.short_name = 'm'});
    }
    int run() const override { return sign_off(id, has_psyche, message); }
};

// `signoff` and `stash`, the old names of `live signoff`.
template <class Name>
struct DeprecatedSignoff : CommandValue {
    // Inherited by both old names, so neither has to mark itself hidden.
    static constexpr Shown SHOWN = Shown::hidden;

    std::string id;
    std::optional<std::string> has_psyche;

    void bind(Args& a) override {
        a.positional("id", id);
        a.positional("has_psyche", has_psyche);
    }
    // Name is the deriving command itself, which is how this shared body finds the right NAME:
    // `stash` prints "WARNING: `stash` is deprecated; use `live signoff`". The warning comes
    // before the work, so it appears even when the signoff then fails.
    int run() const override {
        print_err_line(fmt::format("WARNING: `{}` is deprecated; use `live signoff`", Name::NAME));
        // The old names bind no message option, so there is never a final message to pass along.
        return sign_off(id, has_psyche, std::nullopt);
    }
};

// Passing its own type as the template argument puts "signoff" in the warning. A further old name
// must pass itself too, or the warning would name another command.
struct SignoffCommand final : DeprecatedSignoff<SignoffCommand> {
    static constexpr std::string_view NAME = "signoff";
    static constexpr const char* ABOUT = "Deprecated: use `live signoff` instead";
};

struct StashCommand final : DeprecatedSignoff<StashCommand> {
    static constexpr std::string_view NAME = "stash";
    static constexpr const char* ABOUT = "Deprecated: use signoff instead";
};

struct LiveForkCommand final : CommandValue {
    static constexpr std::string_view NAME = "live fork";
    static constexpr const char* ABOUT =
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
        "id_validate regex";

    std::string src;
    std::string new_id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;

    void bind(Args& a) override {
        a.positional("src", src, "Source agent ID \u2014 must have an existing context file in psyches/tracked/");
        a.positional("new_id", new_id, "New agent ID \u2014 must not already have an talvery perch");
        a.option("period", period);
        a.flag("pulse_psyche", pulse_psyche, PULSE_PSYCHE_SEE_START_HELP);
    }
    // Copies first and starts second: the new agent is started only once its files exist under
    // new_id, and a failed copy returns 1 with no start attempted. A successful fork prints two
    // status lines, LIVE from start_agent and then FORK.
    int run() const override {
        if (auto forked = fork_files_only(src, new_id); !forked) {
            print_err_line(forked.error().message);
            return 1;
        }
        // start_agent has already printed its error, so the status is passed back without a second
        // message.
        if (const int status = start_agent({new_id, period, pulse_psyche, StartMode::Start}); status != 0)
            return status;
        talvo_status("✓", fmt::format("FORK:{} -> {}", src, new_id));
        return 0;
    }
};

struct LiveBootSpineCommand final : CommandValue {
    static constexpr std::string_view NAME = "live boot-spine";
    static constexpr const char* ABOUT = "Start the Spine supervisor";

    std::string id;

    void bind(Args& a) override { a.positional("id", id); }
    int run() const override {
        const auto pid = boot_spine(id);
        if (!pid) {
            print_err_line(pid.error().message);
            return 1;
        }
        // The "-spine" suffix is added for display only; boot_spine gets the bare ID. For ID `a1`
        // the line reads "SPINE:a1-spine pid=" and the process number.
        talvo_status("✓", fmt::format("SPINE:{}-spine pid={}", id, *pid));
        return 0;
    }
};

// The Spine and the Touch loop take the same two ids.
struct SpineAndTouchIds : CommandValue {
    static constexpr Shown SHOWN = Shown::hidden;

    std::string spine_id;
    std::string touch_id;

    // Both values are strings, so swapping them would still compile. Whatever builds these command
    // lines must put the Spine ID first.
    void bind(Args& a) override {
        a.positional("spine_id", spine_id);
        a.positional("touch_id", touch_id);
    }
};

struct SpineWrapperCommand final : SpineAndTouchIds {
    static constexpr std::string_view NAME = "_spine-wrapper";
    static constexpr const char* ABOUT = "Hidden: Spine wrapper loop (spawned by boot-spine)";

    // The loop's own return value becomes the command's status; nothing is printed or translated
    // here.
    int run() const override { return run_spine_wrapper(spine_id, touch_id); }
};

struct TouchWrapperCommand final : SpineAndTouchIds {
    static constexpr std::string_view NAME = "_touch-wrapper";
    static constexpr const char* ABOUT = "Hidden: Touch health-check loop (spawned by Spine wrapper)";

    int run() const override { return run_touch_wrapper(spine_id, touch_id); }
};

}  // namespace

// `extern` gives these constants external linkage, which constexpr would otherwise deny them. The
// struct types stay private to the unnamed namespace, so other files reach a command only through
// its constant.
extern constexpr Subcommand LIVE_START_COMMAND = subcommand<LiveStartCommand>();
extern constexpr Subcommand LIVE_REVIVE_COMMAND = subcommand<LiveReviveCommand>();
extern constexpr Subcommand REBOOT_COMMAND = subcommand<RebootCommand>();
extern constexpr Subcommand LIVE_COMMUNE_COMMAND = subcommand<LiveCommuneCommand>();
extern constexpr Subcommand LIVE_SIGNOFF_COMMAND = subcommand<LiveSignoffCommand>();
extern constexpr Subcommand SIGNOFF_COMMAND = subcommand<SignoffCommand>();
extern constexpr Subcommand STASH_COMMAND = subcommand<StashCommand>();
extern constexpr Subcommand LIVE_FORK_COMMAND = subcommand<LiveForkCommand>();
extern constexpr Subcommand LIVE_BOOT_SPINE_COMMAND = subcommand<LiveBootSpineCommand>();
extern constexpr Subcommand SPINE_WRAPPER_COMMAND = subcommand<SpineWrapperCommand>();
extern constexpr Subcommand TOUCH_WRAPPER_COMMAND = subcommand<TouchWrapperCommand>();

}  // namespace talvo
