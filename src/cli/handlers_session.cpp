// Handlers of the session commands: cleanup-session, hook-check, list, list-working, whoami, stop.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "common/records/agent_id.hpp"
#include "common/base/console.hpp"
#include "talvo/cleanup_session.hpp"
#include "talvo/hook_check.hpp"
#include "talvo/hook_record.hpp"
#include "talvo/perch_list.hpp"
#include "talvo/session_perch.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

void print_out(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int handle(const CleanupSessionCommand& command) {
    cleanup_session(command.session_id);
    return 0;
}

int handle(const HookCheckCommand&) {
    // Runs before every tool call of the host: whatever goes wrong, it prints nothing and succeeds.
    try {
        hook_check_session(read_standard_input_hook_record(HOOK_SESSION_ID).session_id,
                           [](std::string_view block) { return write_standard_output(block).has_value(); });
    } catch (...) {
    }
    return 0;
}

// `list` and `live list` take the same four flags.
template <class Command>
int print_listing(const Command& command, SelfKind selves) {
    print_out(list_perches(ListOptions{
        .mode = list_mode_from_flags(command.all, command.offline),
        .here = command.here ? HereFilter::on : HereFilter::off,
        .detail = command.verbose ? ListDetail::verbose : ListDetail::terse,
        .selves = selves,
    }));
    return 0;
}

int handle(const ListCommand& command) { return print_listing(command, SelfKind::any); }

int handle(const LiveListCommand& command) { return print_listing(command, SelfKind::live_agents); }

int handle(const ListWorkingCommand& command) {
    if (command.self_id && !accept_agent_id(*command.self_id)) return 1;
    print_out(list_working_perches(command.self_id));
    return 0;
}

int handle(const WhoamiCommand&) {
    const auto id = whoami();
    if (!id) {
        print_err_line(id.error().message);
        return 1;
    }
    print_out(*id + "\n");
    return 0;
}

int handle(const StopCommand& command) {
    if (command.id.has_value() == command.all) {
        print_err_line("talvo: stop takes either an ID or --all");
        return EXIT_USAGE;
    }
    if (command.all) {
        (void)stop_all_perches();
        return 0;
    }
    if (!accept_perch_id(*command.id)) return 1;
    if (auto stopped = stop_perch(*command.id); !stopped) {
        print_err_line(stopped.error().message);
        return 1;
    }
    return 0;
}

}  // namespace talvo
