#include "common/records/agent_id.hpp"

#include <fmt/format.h>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"

namespace talvo {

std::string InvalidAgentId::message() const {
    return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return std::unexpected(InvalidAgentId{std::string(id)});
    for (const char c : id)
        if (!is_agent_id_char(c)) return std::unexpected(InvalidAgentId{std::string(id)});
    return {};
}

bool accept_agent_id(std::string_view id) {
    if (auto valid = validate_agent_id(id); !valid) {
        print_err_line(fmt::format("{} {}", INVALID_ID_PREFIX, valid.error().message()));
        return false;
    }
    return true;
}

}  // namespace talvo
