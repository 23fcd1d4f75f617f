// The live commands that look after running agents: live stop, live pulse-wait, live list-psyches,
// live clear-psyche.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"
#include "cli/handler_support.hpp"
#include "common/base/console.hpp"
#include "live/psyche_admin.hpp"
#include "live/pulse_wait.hpp"
#include "live/stop.hpp"

namespace talvo {
namespace {

// Stops, lists, clears and waits on agents that are already running. Where an agent ID is
// optional, agent_or_own settles it first and an empty answer ends the command with status 1.
// Workers that can fail hand back an error whose message is printed before returning 1. Stopping
// is the one command with two paths, a single agent or every agent in service, and the two share
// the same stop call.
struct LiveStopCommand final : CommandValue {
    static constexpr std::string_view NAME = "live stop";
    static constexpr const char* ABOUT = "Stop a live agent or all live agents";

    std::optional<std::string> id;
    bool all = false;

    void bind(Args& a) override {
        a.positional("id", id);
        a.flag("all", all);
    }
    int run() const override {
        // Only giving both is a usage error. Giving neither is allowed and falls through to
        // agent_or_own with an empty ID.
        if (id && all) {
            print_err_line("talvo: `live stop` takes an ID or --all, not both");
            return EXIT_USAGE;
        }
        // One table serves the whole command, so with --all every stop_live_agent call in the loop
        // works with the same one.
        StopTable table;
        if (all) {
            // One failure does not end the sweep: if the second of three agents cannot be stopped,
            // its error is printed, the third is still tried, and the status is 1. With no agents
            // in service the loop does nothing and the status is 0.
            int status = 0;
            for (const auto& agent : live_agents_in_service()) {
                if (auto stopped = stop_live_agent(agent, table); !stopped) {
                    print_err_line(stopped.error().message);
                    status = 1;
                }
            }
            return status;
        }
        const auto agent = agent_or_own(id);
        if (!agent) return 1;
        if (auto stopped = stop_live_agent(*agent, table); !stopped) {
            print_err_line(stopped.error().message);
            return 1;
        }
        return 0;
    }
};

struct LivePulseWaitCommand final : CommandValue {
    static constexpr std::string_view NAME = "live pulse-wait";
    static constexpr const char* ABOUT = "Wait for a pulse";

    std::uint64_t seconds = 0;

    void bind(Args& a) override { a.positional("seconds", seconds); }
    // The number is passed on without a range check, zero included.
    int run() const override { return run_pulse_wait(seconds); }
};

struct LiveListPsychesCommand final : CommandValue {
    static constexpr std::string_view NAME = "live list-psyches";
    static constexpr const char* ABOUT = "List psyche processes";

    int run() const override {
        const std::string listing = list_psyches();
        // Written by length, so the listing goes out byte for byte, with no formatting applied and
        // no newline added. The flush pushes it out before the command returns.
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
};

struct LiveClearPsycheCommand final : CommandValue {
    static constexpr std::string_view NAME = "live clear-psyche";
    static constexpr const char* ABOUT = "Clear psyche state";

    std::optional<std::string> self_id;

    void bind(Args& a) override { a.positional("self_id", self_id); }
    int run() const override {
        const auto id = agent_or_own(self_id);
        if (!id) return 1;
        if (auto cleared = clear_psyche(*id); !cleared) {
            print_err_line(cleared.error().message);
            return 1;
        }
        // The "-psyche" suffix belongs to the status line; clear_psyche is given the plain ID.
        talvo_status("✓", fmt::format("CLEARED:{}-psyche", *id));
        return 0;
    }
};

}  // namespace

extern constexpr Subcommand LIVE_STOP_COMMAND = subcommand<LiveStopCommand>();
extern constexpr Subcommand LIVE_PULSE_WAIT_COMMAND = subcommand<LivePulseWaitCommand>();
extern constexpr Subcommand LIVE_LIST_PSYCHES_COMMAND = subcommand<LiveListPsychesCommand>();
extern constexpr Subcommand LIVE_CLEAR_PSYCHE_COMMAND = subcommand<LiveClearPsycheCommand>();

}  // namespace talvo
