/*
 * Finds control texts inside larger messages and cuts out their values by plain string search,
 * without an XML parser. Two of the readers search a lower-case copy and then cut the original at
 * the offsets found, so folding must keep every byte in its place. The file-drop reader gets its
 * attributes from extract_attr_value, while parse_event_attrs walks a whole tag by itself. No
 * state is kept between calls.
 */
#include "common/live/control_texts.hpp"

#include <vector>

#include "common/base/text.hpp"
#include "common/fabric/event_lines.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Compares whole components, so "a/../b" and "a/.." match while "a..b" does not.
bool has_dot_dot_component(std::string_view path) {
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
            return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message) {
    constexpr std::string_view token = "fire_echo_commune_now";
    const auto at = ascii_lower(message).find(token);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + token.size();
    // Searching from behind the token passes over the opening bracket of a wrapping envelope,
    // which stands before it.
    const auto lt = message.find('<', begin);
    const std::string_view payload =
        message.substr(begin, lt == std::string_view::npos ? std::string_view::npos : lt - begin);

    std::optional<std::string> prior;
    std::optional<bool> forward;
    std::optional<std::string> source;
    // Keys and values are compared as received, so only the token itself is free in letter case:
    // "Source=clear" counts as an unknown key and leaves source missing. When a key repeats with
    // acceptable values, the last one wins.
    for (const auto piece : split_at_white_space(payload)) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = piece.substr(0, eq);
        const auto value = piece.substr(eq + 1);
        if (key == "prior_session") {
            if (!is_uuid_shape(value)) return std::nullopt;
            prior = std::string(value);
        } else if (key == "forward_to_self") {
            if (value != "true" && value != "false") return std::nullopt;
            forward = value == "true";
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = std::string(value);
        }
    }
    if (!prior || !forward || !source) return std::nullopt;
    return FireEchoCommuneNow{std::move(*prior), *forward, std::move(*source)};
}

bool is_init_signoff_envelope(std::string_view message) {
    return ascii_lower(message).find(R"(<event type="init_signoff")") != std::string::npos;
}

std::optional<FileDrop> parse_file_drop_event(std::string_view message) {
    const std::string folded = ascii_lower(message);
    // Only the first envelope is tried; if it is refused, a later one in the same message is not
    // looked at.
    const auto open = folded.find(R"(<event type="file_drop")");
    if (open == std::string::npos) return std::nullopt;
    const auto close = folded.find("</event>", open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view header = message.substr(open, close - open);
    auto kind = extract_attr_value(header, "kind");
    auto path = extract_attr_value(header, "path");
    if (!kind || !path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    // For kind "commune", "/p/.claude/x-commune.md" passes and "/p/.claude/x-signoff.md" does not.
    // The path tests run on the decoded value, the same text the caller receives.
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos || has_dot_dot_component(*path)) return std::nullopt;
    return FileDrop{std::move(*kind), std::move(*path)};
}

std::map<std::string, std::string> parse_event_attrs(std::string_view tag) {
    std::map<std::string, std::string> attrs;
    std::size_t i = 0;
    while (i < tag.size() && !is_ascii_space(tag[i])) ++i;
    const std::size_t n = tag.size();
    while (i < n) {
        while (i < n && is_ascii_space(tag[i])) ++i;
        if (i >= n) break;
        const std::size_t key_start = i;
        while (i < n && tag[i] != '=' && !is_ascii_space(tag[i])) ++i;
        // White space before the "=" ends the parsing too, since the key stops at the space.
        if (i >= n || tag[i] != '=') break;
        const std::string_view key = tag.substr(key_start, i - key_start);
        ++i;
        if (i >= n || tag[i] != '"') break;
        const std::size_t value_start = ++i;
        const auto end = tag.find('"', value_start);
        if (end == std::string_view::npos) break;
        // The apostrophe entity is replaced before the general unescape, so text that the unescape
        // produces is not searched for it again. An empty value is stored as an empty string,
        // unlike in extract_attr_value.
        attrs[std::string(key)] =
            event_attr_unescape(replace_all(tag.substr(value_start, end - value_start), "&apos;", "'"));
        // Continues right behind the closing quote; a="1"b="2" therefore gives both pairs.
        i = end + 1;
    }
    return attrs;
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    // In subkind="x" kind="y" the search for kind first hits offset 3, is turned down because "b"
    // precedes it, and settles on offset 12.
    std::size_t at = header.find(key);
    while (at != std::string_view::npos && at != 0 && !is_ascii_space(header[at - 1])) at = header.find(key, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t value_start = at + key.size();
    const auto end = header.find('"', value_start);
    if (end == std::string_view::npos || end == value_start) return std::nullopt;
    return event_attr_unescape(header.substr(value_start, end - value_start));
}

}  // namespace talvo
