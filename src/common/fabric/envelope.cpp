/*
 * Cuts a payload into its two marked slices by plain text search: parse_two_slice runs
 * extract_slice once per tag and falls back to the bare text when both come back empty-handed.
 */
#include "common/fabric/envelope.hpp"

#include "platform/utf8.hpp"

namespace talvo {

std::optional<std::string> extract_slice(std::string_view payload, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t open_at = payload.find(open);
    if (open_at == std::string_view::npos) return std::nullopt;
    const std::size_t body_at = open_at + open.size();
    const std::size_t close_at = payload.find(close, body_at);
    if (close_at == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode_space(payload.substr(body_at, close_at - body_at)));
}

TwoSlice parse_two_slice(std::string_view payload) {
    TwoSlice slices{extract_slice(payload, "live-context"), extract_slice(payload, "project-context")};
    // An unclosed tag counts as not found: "<live-context>x" alone gives live = "<live-context>x",
    // tag included.
    if (!slices.live && !slices.project) slices.live = std::string(trim_unicode_space(payload));
    return slices;
}

}  // namespace talvo
