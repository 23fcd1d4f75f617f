// Handlers of the commands that look after running live agents: live stop, live pulse-wait,
// live list-psyches, live clear-psyche, reboot, and the deprecated signoff and stash.

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/handlers.hpp"
#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/records/agent_id.hpp"
#include "live/context_commands.hpp"
#include "live/psyche_admin.hpp"
#include "live/pulse_wait.hpp"
#include "live/reboot.hpp"
#include "live/stop.hpp"

namespace talvo {
namespace {

// The given id once it passes accept_agent_id, else the agent of the calling session's perch;
// none (the refusal printed) otherwise.
std::optional<std::string> agent_or_own(const std::optional<std::string>& id) {
    if (id) {
        if (!accept_agent_id(*id)) return std::nullopt;
        return *id;
    }
    if (auto own = own_agent_id()) return own;
    print_err_line(fmt::format("{}no active perch belongs to this session", NO_PERCH_PREFIX));
    return std::nullopt;
}

int deprecated_signoff(std::string_view name, const std::string& id, const std::optional<std::string>& has_psyche) {
    print_err_line(fmt::format("WARNING: `{}` is deprecated; use `live signoff`", name));
    return handle(LiveSignoffCommand{id, has_psyche, std::nullopt});
}

}  // namespace

int handle(const LiveStopCommand& command) {
    if (command.id && command.all) {
        print_err_line("talvo: `live stop` takes an ID or --all, not both");
        return EXIT_USAGE;
    }
    if (command.all) {
        int status = 0;
        for (const auto& id : live_agents_in_service()) {
            if (auto stopped = stop_live_agent(id); !stopped) {
                print_err_line(stopped.error().message);
                status = 1;
            }
        }
        return status;
    }
    const auto id = agent_or_own(command.id);
    if (!id) return 1;
    if (auto stopped = stop_live_agent(*id); !stopped) {
        print_err_line(stopped.error().message);
        return 1;
    }
    return 0;
}

int handle(const LivePulseWaitCommand& command) {
    return run_pulse_wait(command.seconds);
}

int handle(const LiveListPsychesCommand&) {
    const std::string listing = list_psyches();
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int handle(const LiveClearPsycheCommand& command) {
    const auto id = agent_or_own(command.self_id);
    if (!id) return 1;
    if (auto cleared = clear_psyche(*id); !cleared) {
        print_err_line(cleared.error().message);
        return 1;
    }
    talvo_status("✓", fmt::format("CLEARED:{}-psyche", *id));
    return 0;
}

int handle(const RebootCommand& command) {
    const auto id = agent_or_own(command.id);
    if (!id) return 1;
    if (!is_live_agent(*id)) {
        print_err_line(not_live_agent_message(*id));
        return 1;
    }
    // Revive ends the running tree itself; the choice is read from it first.
    const WrapperRunChoice choice = running_wrapper_choice(*id);
    return handle(LiveReviveCommand{*id, choice.period, choice.pulse_psyche});
}

int handle(const SignoffCommand& command) {
    return deprecated_signoff(SignoffCommand::NAME, command.id, command.has_psyche);
}

int handle(const StashCommand& command) {
    return deprecated_signoff(StashCommand::NAME, command.id, command.has_psyche);
}

}  // namespace talvo
