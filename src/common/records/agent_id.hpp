// The agent-id rule: 1 to 64 characters from ASCII letters, digits, "-" and "_".
// The perch-id rule: an agent id, or an agent id followed by "-psyche", "-spine", "-touch" or a
// worker ending "-w" and one or more digits, so that the perches of an agent whose id is near the
// length limit can still be named.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

// An ASCII letter, digit, "-" or "_": the characters of an agent id.
constexpr bool is_agent_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Nothing for a valid id; else "invalid agent_id '{id}': must match [A-Za-z0-9_-]{1,64}", the id
// exactly as it was passed.
Status validate_agent_id(std::string_view id);

// For commands: true when the id is valid; else prints "INVALID_ID: " and the refusal on
// standard error and answers false.
bool accept_agent_id(std::string_view id);

// validate_agent_id under the perch-id rule; its refusal reads "invalid perch id '{id}': must be an
// agent id ([A-Za-z0-9_-]{1,64}), optionally followed by -psyche, -spine, -touch or -wN".
Status validate_perch_id(std::string_view id);

// accept_agent_id under the perch-id rule.
bool accept_perch_id(std::string_view id);

}  // namespace talvo
