// The death notice that a Touch sends its Spine: "PSYCHE_DEAD: " directly followed by the dead
// Psyche's id, which ends at the end of the text, a line feed or a "<" (the closer of the msg
// envelope the notice usually arrives in).
#pragma once

#include <optional>
#include <string_view>

namespace talvo {

inline constexpr std::string_view PSYCHE_DEAD_PREFIX = "PSYCHE_DEAD: ";

// The id of the first notice in the message, trimmed; none when it is empty or holds anything
// but ASCII letters, digits, "-" and "_". A part of the given text.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

}  // namespace talvo
