// Handlers of the SessionStart hook and of the agent picker's pick spec.

#include <fmt/format.h>

#include <cstdio>

#include "cli/handlers.hpp"
#include "common/live/pick_spec.hpp"
#include "talvo/session_start.hpp"

namespace talvo {

int handle(const PluginSessionStartCommand&) { return run_session_start(); }

int handle(const LivePickSpecCommand& c) {
    fmt::print("{}\n", pick_spec_json(c.resolve));
    std::fflush(stdout);
    return 0;
}

}  // namespace talvo
