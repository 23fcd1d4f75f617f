/*
 * Turns one delivery into the lines its reader gets, and takes such lines apart again. A delivery
 * passes from emit_event_line to event_lines_for, where a one-line wake text goes out unchanged
 * and other bodies go to assemble_event_line, which drops, passes or wraps them. Outside psyche
 * mode chunk_if_oversized then cuts a result that is too long. Escaping comes before cutting, and
 * a cut may fall inside an entity such as "&amp;", so pieces have to be joined before they are
 * unescaped.
 */
#include "common/fabric/event_lines.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/fabric/message_block.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

bool holds_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

std::string_view trim_ws(std::string_view s) {
    const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// True where a piece may begin or end: a UTF-8 continuation byte (10xxxxxx) starts no character.
// In "é" (C3 A9) offset 0 is a boundary and offset 1 is not; the end of the text counts as one.
bool is_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

// Works in one pass over the input, so the ampersand of an entity written here is not escaped
// again.
std::string event_attr_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Line feeds are replaced last, or the brackets of "<br>" would be escaped too. A "<br>" typed in
// the body becomes "&lt;br&gt;" and so stays distinct from a line break.
std::string event_body_escape(std::string_view text) { return replace_all(event_attr_escape(text), "\n", "<br>"); }

std::string event_attr_unescape(std::string_view text) {
    std::string s = replace_all(text, "&lt;", "<");
    s = replace_all(s, "&gt;", ">");
    s = replace_all(s, "&quot;", "\"");
    // Comes last so that "&amp;lt;" gives back the text "&lt;" and not "<".
    return replace_all(s, "&amp;", "&");
}

std::string event_body_unescape(std::string_view text) { return event_attr_unescape(replace_all(text, "<br>", "\n")); }

bool body_is_typed_event_envelope(std::string_view text) {
    return text.starts_with("<EVENT ") && text.ends_with("</EVENT>");
}

bool body_skips_event_wrap(std::string_view text) { return text.starts_with("PULSE_TRIGGER"); }

// "TIMED PULSE (target=09:00; fired=09:01): tea" gives "09:00", "09:01" and "tea". The first ")"
// ends the header, so the message may hold one but the two times may not.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
    constexpr std::string_view head = "TIMED PULSE (";
    if (!body.starts_with(head)) return std::nullopt;
    const std::string_view rest = body.substr(head.size());
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = rest.substr(0, close);
    std::string_view message = rest.substr(close + 1);
    if (message.starts_with(": ")) message.remove_prefix(2);
    if (!inner.starts_with("target=")) return std::nullopt;
    const std::string_view after_target = inner.substr(7);
    const auto semi = after_target.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view fired_part = after_target.substr(semi + 1);
    while (!fired_part.empty() && (fired_part.front() == ' ' || fired_part.front() == '\t' || fired_part.front() == '\n' ||
                                   fired_part.front() == '\r'))
        fired_part.remove_prefix(1);
    if (!fired_part.starts_with("fired=")) return std::nullopt;
    return TimedPulse{std::string(after_target.substr(0, semi)), std::string(fired_part.substr(6)), std::string(message)};
}

std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender, std::string_view body) {
    // Tested before the envelope check, so a ready-made envelope from another perch can be dropped
    // too; the perch's own notices pass.
    if (sender != own_id && is_informational(body)) return std::nullopt;
    // An envelope built by a sender is never wrapped a second time, as long as it keeps to one
    // line: one that spans several could carry lines of its own (a forged alarm, a wake line).
    if (body_is_typed_event_envelope(body) && !holds_line_break(body)) return std::string(body);
    // Only a pulse from the perch itself becomes an alarm; the same text from another sender is
    // wrapped as a msg below.
    if (sender == own_id) {
        if (auto pulse = parse_timed_pulse(body)) {
            return fmt::format(R"(<EVENT type="alarm" target-time="{}" current-time="{}">{}</EVENT>)",
                               event_attr_escape(pulse->target), event_attr_escape(pulse->fired),
                               event_body_escape(pulse->message));
        }
    }
    return fmt::format(R"(<EVENT type="msg" from="{}">{}</EVENT>)", event_attr_escape(sender), event_body_escape(body));
}

std::optional<TypedEnvelope> split_typed_envelope(std::string_view line) {
    if (!line.starts_with("<")) return std::nullopt;
    // The first ">" ends the opening tag, which relies on attribute values carrying theirs as
    // "&gt;".
    const auto gt = line.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view open = line.substr(1, gt - 1);
    TypedEnvelope env;
    const auto blank = open.find(' ');
    if (blank != std::string_view::npos) {
        env.tag = open.substr(0, blank);
        env.attributes = trim_ws(open.substr(blank + 1));
    } else {
        env.tag = open;
    }
    // The whole tag name has to match, so an "<EVENT-PART" piece is not taken for an envelope and
    // cut again.
    if (env.tag != "EVENT") return std::nullopt;
    const std::string_view after = line.substr(gt + 1);
    if (!after.ends_with("</EVENT>")) return std::nullopt;
    env.body = after.substr(0, after.size() - 8);
    return env;
}

std::string make_part_id() {
    const auto since = now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The product wraps modulo 2^64. The multiplier is odd, so the low 32 bits kept below repeat
    // only for times whose nanosecond counts are equal modulo 2^32.
    const std::uint64_t mixed = static_cast<std::uint64_t>(nanos) * 0x9E3779B97F4A7C15ULL;
    return fmt::format("{:08x}", static_cast<std::uint32_t>(mixed));
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) return {std::string(line)};
    const auto env = split_typed_envelope(line);
    if (!env) return {std::string(line)};
    // The markup of a later piece takes 46 bytes besides "i/n", so 55 leaves 9 for that, enough
    // for "9999/9999". The first piece adds a blank and the attributes: with a limit of 400 and 20
    // bytes of attributes it holds 324 bytes of body, the others 345.
    const std::size_t later = limit > 55 ? limit - 55 : 0;
    const std::size_t first_overhead = env->attributes.size() + 56;
    const std::size_t first = limit > first_overhead ? limit - first_overhead : 0;
    // Long attributes can use up the first piece: at a limit of 400, more than 312 bytes of them
    // leave the line whole, over the limit.
    if (first < 32 || later < 32) return {std::string(line)};

    std::vector<std::string_view> pieces;
    // The pieces are views into env, which has to outlive the formatting below.
    std::string_view body = env->body;
    std::size_t pos = 0;
    while (pos < body.size() || pieces.empty()) {
        const std::size_t allowance = pieces.empty() ? first : later;
        std::size_t end = pos + allowance;
        if (end >= body.size()) {
            end = body.size();
        } else {
            std::size_t cut = end;
            while (cut > pos && !is_boundary(body, cut)) --cut;
            // No boundary lies within the allowance, as in a long run of stray continuation bytes.
            // Going forward instead keeps the loop advancing, at the price of a piece over its
            // allowance.
            if (cut == pos) {
                cut = end;
                while (cut < body.size() && !is_boundary(body, cut)) ++cut;
            }
            end = cut;
        }
        pieces.push_back(body.substr(pos, end - pos));
        pos = end;
        if (body.empty()) break;
    }

    // One id for the whole set ties its pieces together; it is made once, outside the loop.
    const std::string id = make_part_id();
    const std::size_t n = pieces.size();
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 && !env->attributes.empty())
            out.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}" {}>{}</EVENT-PART>)", i + 1, n, id, env->attributes, pieces[i]));
        else
            out.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}">{}</EVENT-PART>)", i + 1, n, id, pieces[i]));
    }
    return out;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view sender) {
    return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)", event_attr_escape(kind),
                       event_attr_escape(path), event_attr_escape(sender));
}

// An empty first value gives none, and no later from attribute is tried. The value is cut at the
// next quote before unescaping, so a "&quot;" inside it does not end it.
std::optional<std::string> parse_event_from_attr(std::string_view line) {
    const auto start = line.find("<EVENT ");
    if (start == std::string_view::npos) return std::nullopt;
    constexpr std::string_view key = "from=\"";
    const auto from = line.find(key, start);
    if (from == std::string_view::npos) return std::nullopt;
    const auto value_start = from + key.size();
    const auto end = line.find('"', value_start);
    if (end == std::string_view::npos || end == value_start) return std::nullopt;
    return event_attr_unescape(line.substr(value_start, end - value_start));
}

std::vector<std::string> event_lines_for(std::string_view own_id, std::string_view sender, std::string_view body,
                                         PsycheMode psyche) {
    // A wake line is printed as it is, but only when it keeps to one line; anything else is
    // wrapped so that a body can never break the one-line form.
    if (body_skips_event_wrap(body) && !holds_line_break(body)) return {std::string(body)};
    auto line = assemble_event_line(own_id, sender, body);
    if (!line) return {};
    if (psyche == PsycheMode::on) return {std::move(*line)};
    return chunk_if_oversized(*line, EVENT_LINE_THRESHOLD);
}

std::optional<std::size_t> emit_event_line(std::string_view own_id, std::string_view sender, std::string_view body,
                                           PsycheMode psyche) {
    const auto lines = event_lines_for(own_id, sender, body, psyche);
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    if (!out.empty() && !write_standard_output(out)) return std::nullopt;
    // Zero means the delivery was dropped and nothing was written, which a caller must tell apart
    // from none, a failed write.
    return lines.size();
}

}  // namespace talvo
