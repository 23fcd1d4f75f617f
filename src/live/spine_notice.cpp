/*
 * Finds a death notice anywhere in a text and reads the id out of it.
 */
#include "live/spine_notice.hpp"

#include <algorithm>

#include "common/records/agent_id.hpp"
#include "platform/utf8.hpp"

namespace talvo {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
    const auto at = message.find(PSYCHE_DEAD_PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(at + PSYCHE_DEAD_PREFIX.size());
    // Without a closer the whole rest is kept; "PSYCHE_DEAD: a1-psyche</msg>" gives "a1-psyche".
    rest = rest.substr(0, rest.find_first_of("<\n"));
    const std::string_view id = trim_unicode_space(rest);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_agent_id_char)) return std::nullopt;
    // A view into the message, valid only while the caller's text lives.
    return id;
}

}  // namespace talvo
