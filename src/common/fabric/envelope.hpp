// The two-slice payload: an agent's live context and its project context in one text, marked
// <live-context>...</live-context> and <project-context>...</project-context>.
//
// Tags are matched exactly and case-sensitively (no attributes, no blanks inside the brackets).
// Only the first complete element of each kind counts; an element without its closing tag is no
// element. Slices are trimmed of Unicode white space at both ends; everything inside, markup
// included, stays verbatim. A payload with neither element is one bare live slice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

struct TwoSlice {
    std::optional<std::string> live;     // absent when missing or unclosed (unless neither is found)
    std::optional<std::string> project;  // absent when missing or unclosed
    bool operator==(const TwoSlice&) const = default;
};

// The trimmed inner text of the first complete element `name`, or none.
std::optional<std::string> extract_slice(std::string_view payload, std::string_view name);

// Both slices, each searched over the whole payload; when neither is found, `live` is the whole
// payload trimmed. Never fails.
TwoSlice parse_two_slice(std::string_view payload);

}  // namespace talvo
