// Event lines: the one-line envelopes in which a listening perch hands each delivery to its reader.
//
//   <EVENT type="msg" from="{sender}">{body}</EVENT>
//   <EVENT type="alarm" target-time="{due}" current-time="{fired}">{message}</EVENT>
//   <EVENT type="file_drop" kind="{kind}" path="{path}" from="{sender}"></EVENT>
//
// Attribute values escape "&" first, then "<", ">" and the double quote; bodies get the same and
// then every line feed becomes "<br>", so a body never holds markup and never ends the line.
// Outside psyche mode a typed envelope longer than EVENT_LINE_THRESHOLD bytes is cut into pieces
//
//   <EVENT-PART seq="{i}/{n}" id="{8 hex}" {attributes}>{piece}</EVENT-PART>   (first piece)
//   <EVENT-PART seq="{i}/{n}" id="{8 hex}">{piece}</EVENT-PART>                (the others)
//
// whose texts, concatenated in seq order and then unescaped once, give the body back.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

std::string event_attr_escape(std::string_view text);
std::string event_body_escape(std::string_view text);
// "&lt;", "&gt;", "&quot;", then "&amp;" last, back to their characters ("&apos;" stays).
std::string event_attr_unescape(std::string_view text);
// "<br>" back to a line feed first, then event_attr_unescape.
std::string event_body_unescape(std::string_view text);

// Begins with "<EVENT " and ends with "</EVENT>". Only such an envelope that also holds no line
// break (LF or CR) is printed as it is; anything else is wrapped.
bool body_is_typed_event_envelope(std::string_view text);
// Begins with "PULSE_TRIGGER" (printed as it is only when it holds no line break).
bool body_skips_event_wrap(std::string_view text);

struct TimedPulse {
    std::string target;
    std::string fired;
    std::string message;
};
// The parts of "TIMED PULSE (target={}; fired={}): {}", or none.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The line for one delivery, or none when it is to be dropped (an informational notice from
// another perch).
std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender, std::string_view body);

struct TypedEnvelope {
    std::string tag;
    std::string attributes;
    std::string body;
};
std::optional<TypedEnvelope> split_typed_envelope(std::string_view line);

std::string make_part_id();
// The line alone when it fits or cannot be cut; else its <EVENT-PART pieces.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t limit);
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view sender);
// The unescaped value of the first non-empty from="..." after "<EVENT ", or none.
std::optional<std::string> parse_event_from_attr(std::string_view line);

enum class PsycheMode { off, on };
// The lines that a listening perch prints for one delivery (none, one, or several pieces).
std::vector<std::string> event_lines_for(std::string_view own_id, std::string_view sender, std::string_view body,
                                         PsycheMode psyche);
// Writes event_lines_for(...) to standard output, one per line, in one write past the stdio
// buffer (so nothing of a failed write is left to come out later). Returns how many lines, or
// none when standard output did not take them all (a reader that went away, a signal).
std::optional<std::size_t> emit_event_line(std::string_view own_id, std::string_view sender, std::string_view body,
                                           PsycheMode psyche);

}  // namespace talvo
