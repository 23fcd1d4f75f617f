// The SessionStart hook and the agent picker's pick spec: plugin-session-start, live pick-spec.

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "cli/command_tree.hpp"
#include "common/live/pick_spec.hpp"
#include "commands/session_start.hpp"

namespace talvo {
namespace {

// Leaves the whole hook to run_session_start, whose return value is passed on as the command's
// result.
struct PluginSessionStartCommand final : CommandValue {
    static constexpr std::string_view NAME = "plugin-session-start";
    static constexpr const char* ABOUT = "Plugin SessionStart hook handler (env var injection + session-resume)";
    // It makes the home ready itself, so that a home it cannot use still lets the session start.
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override { return run_session_start(); }
};

struct LivePickSpecCommand final : CommandValue {
    static constexpr std::string_view NAME = "live pick-spec";
    static constexpr const char* ABOUT =
        "Build an AskUserQuestion-ready JSON spec for /qel:live no-arg picker. Without --resolve, emits an "
        "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
        "`resolve` spec describing cross-repo collision state for that name";

    // Empty when the option was not given. That state alone decides whether run prints one of the
    // auto/pick/prompt-new kinds or a resolve spec.
    std::optional<std::string> resolve;

    // Ties --resolve to the field that run reads, so it has to come before run.
    void bind(Args& a) override {
        a.option("resolve", resolve,
                 "Resolve a user-typed agent name against project + talvery state. When set, output kind is "
                 "\"resolve\" instead of auto/pick/prompt-new");
    }
    int run() const override {
        fmt::print("{}\n", pick_spec_json(resolve));
        // Standard output is buffered in full when it goes to a pipe, so the flush hands the
        // finished JSON line to the reader before the command returns.
        std::fflush(stdout);
        return 0;
    }
};

}  // namespace

// A constexpr variable at namespace scope has internal linkage by default; extern makes it visible
// to other source files while the command type stays private here.
extern constexpr Subcommand PLUGIN_SESSION_START_COMMAND = subcommand<PluginSessionStartCommand>();
extern constexpr Subcommand LIVE_PICK_SPEC_COMMAND = subcommand<LivePickSpecCommand>();

}  // namespace talvo
