/*
 * Settles which agent a command acts on: a given id that is refused ends the call, and does not
 * fall back to the session's own agent.
 */
#include "cli/handler_support.hpp"

#include <fmt/format.h>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/records/agent_id.hpp"
#include "live/context_commands.hpp"

namespace talvo {

std::optional<std::string> agent_or_own(const std::optional<std::string>& id) {
    if (id) {
        if (!accept_agent_id(*id)) return std::nullopt;
        return *id;
    }
    if (auto own = own_agent_id()) return own;
    print_err_line(fmt::format("{}no active perch belongs to this session", NO_PERCH_PREFIX));
    return std::nullopt;
}

}  // namespace talvo
