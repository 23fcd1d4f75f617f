// Reading the Psyche's reply out of what the CLI program printed for a turn, and the markers in
// that reply.
//
// Markers: [[TYPE]]content[[/TYPE]], TYPE one or more of A-Z, 0-9 and "_". The content runs to
// the first closer of the same TYPE (line breaks allowed) and is trimmed of Unicode white space;
// markers are listed in the order of their openers and the scan goes on after each closer, so
// markers do not nest. An opener without its closer, a lower-case type and an empty content give
// nothing. The wrapper acts on REPLY (to the sender of the message answered) and NOTIFY (to the
// Self) and logs any other type as unknown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// The reply in the output, trimmed: a whole-output JSON document's string "result"; else, when
// any line is JSON, the text items of its "assistant" lines joined by line feeds, else the last
// string "result" of a line; otherwise the trimmed output itself. Never fails.
std::string extract_reply_text(std::string_view output);

struct Marker {
    std::string type;
    std::string content;
    bool operator==(const Marker&) const = default;
};

std::vector<Marker> parse_markers(std::string_view reply);

}  // namespace talvo
