/*
 * Turns the program's raw output into reply text and splits that text into markers.
 * extract_reply_text tries one JSON document first, then JSON line by line, and falls back to the
 * plain text, so odd output still gives something to show. parse_markers then makes a single pass
 * over a reply from left to right. Neither keeps state between calls.
 */
#include "live/wrapper/reply.hpp"

#include <optional>

#include "common/base/json.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

bool is_marker_type_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives nothing for a non-object, a missing key or a value that is not a string. Callers compare
// the result directly with a literal, and an empty optional equals none.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Appends the "text" of every {"type": "text"} item of an assistant line's /message/content.
void collect_assistant_texts(const Json& line, std::vector<std::string>& texts) {
    if (string_member(line, "type") != "assistant") return;
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return;
    for (const auto& item : *content) {
        if (string_member(item, "type") != "text") continue;
        if (auto text = string_member(item, "text")) texts.push_back(std::move(*text));
    }
}

}  // namespace

std::string extract_reply_text(std::string_view output) {
    const std::string_view trimmed = trim_unicode_space(output);
    if (trimmed.empty()) return {};
    // A whole document without a string "result" is not an error: control falls through to the
    // line scan, which can still find assistant texts in it.
    if (auto whole = parse_json_strict(trimmed))
        if (auto result = string_member(*whole, "result")) return std::move(*result);

    std::vector<std::string> texts;
    std::optional<std::string> last_result;
    bool seen_json = false;
    for (std::size_t start = 0; start <= trimmed.size();) {
        const auto end = trimmed.find('\n', start);
        const std::string_view line = trim_unicode_space(
            trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) {
            if (auto value = parse_json_strict(line)) {
                seen_json = true;
                collect_assistant_texts(*value, texts);
                // Overwritten by each later line, so the last string result stands.
                if (auto result = string_member(*value, "result")) last_result = std::move(result);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Lines that are not JSON are skipped once any line is, but with no JSON at all the output is
    // the reply.
    if (!seen_json) return std::string(trimmed);
    if (!texts.empty()) {
        std::string joined = texts.front();
        for (std::size_t i = 1; i < texts.size(); ++i) joined += "\n" + texts[i];
        return joined;
    }
    if (last_result) return std::move(*last_result);
    return std::string(trimmed);
}

std::vector<Marker> parse_markers(std::string_view reply) {
    std::vector<Marker> markers;
    std::size_t pos = 0;
    while ((pos = reply.find("[[", pos)) != std::string_view::npos) {
        std::size_t i = pos + 2;
        while (i < reply.size() && is_marker_type_char(reply[i])) ++i;
        if (i == pos + 2 || reply.substr(i, 2) != "]]") {
            // Moves on by one character, not two, so that overlapping brackets are found: in
            // "[[[A]]x[[/A]]" the opener starts at offset 1.
            ++pos;
            continue;
        }
        const std::string_view type = reply.substr(pos + 2, i - pos - 2);
        const std::size_t content_start = i + 2;
        const std::string closer = "[[/" + std::string(type) + "]]";
        const auto close = reply.find(closer, content_start);
        if (close == std::string_view::npos) {
            // Only the opener is passed over, so complete markers after it are still found.
            pos = content_start;
            continue;
        }
        const std::string_view content = trim_unicode_space(reply.substr(content_start, close - content_start));
        if (!content.empty()) markers.push_back({std::string(type), std::string(content)});
        // Resuming behind the closer leaves markers inside the content as plain text.
        pos = close + closer.size();
    }
    return markers;
}

}  // namespace talvo
