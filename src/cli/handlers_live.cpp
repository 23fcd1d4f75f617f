// Handlers of the live commands that start, reach and end an agent: start, revive, commune,
// signoff, fork, boot-spine, and the Spine and Touch loops.

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/base/console.hpp"
#include "common/records/agent_id.hpp"
#include "live/commune.hpp"
#include "live/context_commands.hpp"
#include "live/fork.hpp"
#include "live/signoff.hpp"
#include "live/spine.hpp"
#include "live/start.hpp"
#include "platform/files.hpp"
#include "talvo/session_perch.hpp"

namespace talvo {
namespace {

int run_start(StartRequest request) {
    const auto started = start_live_agent(request);
    if (!started) {
        print_err_line(started.error().message);
        return 1;
    }
    talvo_status("✓", fmt::format("LIVE:{} wrapper pid={} gen={}", request.id, started->pid, started->generation));
    return 0;
}

}  // namespace

int handle(const LiveStartCommand& command) {
    return run_start({command.id, command.period, command.pulse_psyche, StartMode::Start});
}

int handle(const LiveReviveCommand& command) {
    return run_start({command.id, command.period, command.pulse_psyche, StartMode::Revive});
}

int handle(const LiveCommuneCommand& command) {
    std::string agent_id;
    if (command.self_id) {
        if (!accept_agent_id(*command.self_id)) return 1;
        agent_id = *command.self_id;
    } else if (auto own = own_agent_id()) {
        agent_id = std::move(*own);
    } else {
        print_err_line(fmt::format("{}no active perch belongs to this session", NO_PERCH_PREFIX));
        return 1;
    }
    const auto body = read_standard_input();
    if (!body) {
        print_err_line(fmt::format("failed to read the commune body: {}", body.error().message));
        return 1;
    }
    const auto done = commune_result(agent_id, *body);
    if (!done) {
        print_err_line(done.error().message);
        return 1;
    }
    talvo_status("✓", fmt::format("COMMUNE:{} ({})", done->psyche_id, done->live ? "live" : "spooled"));
    return 0;
}

int handle(const LiveSignoffCommand& command) {
    if (!accept_agent_id(command.id)) return 1;
    const auto has_psyche = parse_has_psyche(command.has_psyche);
    if (!has_psyche) {
        print_err_line(has_psyche.error().message);
        return 1;
    }
    if (auto done = signoff_result(command.id, *has_psyche, command.message); !done) {
        print_err_line(done.error().message);
        return 1;
    }
    talvo_status("✖", fmt::format("SIGNOFF:{}", command.id));
    return 0;
}

int handle(const LiveForkCommand& command) {
    if (auto forked = fork_files_only(command.src, command.new_id); !forked) {
        print_err_line(forked.error().message);
        return 1;
    }
    if (const int status = run_start({command.new_id, command.period, command.pulse_psyche, StartMode::Start}); status != 0)
        return status;
    talvo_status("✓", fmt::format("FORK:{} -> {}", command.src, command.new_id));
    return 0;
}

int handle(const LiveBootSpineCommand& command) {
    const auto pid = boot_spine(command.id);
    if (!pid) {
        print_err_line(pid.error().message);
        return 1;
    }
    talvo_status("✓", fmt::format("SPINE:{}-spine pid={}", command.id, *pid));
    return 0;
}

int handle(const SpineWrapperCommand& command) {
    return run_spine_wrapper(command.spine_id, command.touch_id);
}

int handle(const TouchWrapperCommand& command) {
    return run_touch_wrapper(command.spine_id, command.touch_id);
}

}  // namespace talvo
