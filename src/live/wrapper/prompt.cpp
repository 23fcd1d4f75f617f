/*
 * Turns raw event and alarm data into text for a prompt, and routes inbound commune bodies with a
 * one-line summary. The functions keep no state between calls. Input that cannot be used does not
 * raise an error here: a malformed envelope comes back as it was, a body without text is
 * summarised by its label, and a context with nothing to show is empty.
 */
#include "live/wrapper/prompt.hpp"

#include <fmt/format.h>

#include "common/base/clock.hpp"
#include "common/base/console.hpp"
#include "common/base/quoted_text.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "live/envelopes.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "commands/alarms.hpp"

namespace talvo {
namespace {

// Counted in code points, not bytes: 80 two-byte letters make a summary of 160 bytes.
constexpr std::size_t SUMMARY_CODE_POINTS = 80;

// Gives back the whole message, surrounding space included, so nothing of a broken envelope is
// lost; the reason goes to the error stream.
std::string passed_through(std::string_view message, std::string_view why) {
    print_err_line(fmt::format("[STDIN] malformed envelope, passing through raw ({})", why));
    return std::string(message);
}

// The fallback stands in only for an absent attribute; one that is present but empty stays empty.
std::string attr_or(const std::map<std::string, std::string>& attrs, const std::string& key,
                    std::string_view fallback) {
    const auto it = attrs.find(key);
    return it == attrs.end() ? std::string(fallback) : it->second;
}

}  // namespace

// An envelope of type PING without a timestamp starts "Inbound PING envelope at (no timestamp):",
// followed by the four origin lines, a blank line and the unescaped body.
std::string compose_llm_prompt_from_envelope(std::string_view message) {
    const std::string_view rest = trim_unicode_space(message);
    // Must come before the pointer subtraction below, since an empty view need not point into the
    // message.
    if (rest.empty()) return std::string(message);
    const std::string_view trimmed = message.substr(static_cast<std::size_t>(rest.data() - message.data()));
    if (!trimmed.starts_with("<EVENT")) return std::string(message);

    // The first '>' ends the opening tag, so attribute values must not hold a raw one.
    const auto gt = trimmed.find('>');
    if (gt == std::string_view::npos) return passed_through(message, "no opening-tag '>'");
    // The last closer is taken, so a body that quotes a closer stays whole; text after it is
    // dropped.
    const auto closer = trimmed.rfind("</EVENT>");
    if (closer == std::string_view::npos) return passed_through(message, "no </EVENT> closer");
    // If the closer directly follows an opener that lacks its own '>', gt is 13 and closer 6. The
    // unsigned body length below would then wrap around.
    if (closer < gt + 1) return passed_through(message, "closer before opener-end");

    const auto attrs = parse_event_attrs(trimmed.substr(0, gt));
    const std::string body = event_body_unescape(trimmed.substr(gt + 1, closer - gt - 1));
    return fmt::format("Inbound {} envelope at {}:\n  machine: {}\n  project: {}\n  branch: {}\n  head_sha: {}\n\n{}",
                       attr_or(attrs, "type", "EVENT"), attr_or(attrs, "timestamp", "(no timestamp)"),
                       attr_or(attrs, "machine", "(unknown)"), attr_or(attrs, "project", "(unknown)"),
                       attr_or(attrs, "branch", "(unknown)"), attr_or(attrs, "head_sha", "(unknown)"), body);
}

std::string compose_commune_payload(std::string_view timestamp, std::string_view stamp_attrs, std::string_view body) {
    return commune_envelope(timestamp, stamp_attrs, body);
}

RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body, std::string_view source) {
    constexpr std::string_view label = "commune-inbound";
    return route_two_slice_with_precedence(self_id, body, label, route_summary(body, label), source);
}

// Takes the first line that is not blank, trimmed: a blank line followed by "  Plan ready " gives
// "Plan ready". The label is used when no line has text.
std::string route_summary(std::string_view body, std::string_view label) {
    for (std::size_t start = 0; start <= body.size();) {
        const auto end = body.find('\n', start);
        const std::string_view line = trim_unicode_space(
            body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) {
            std::size_t cut = 0;
            // Advances by whole decoded characters, so the cut does not split a multi-byte one.
            for (std::size_t n = 0; n < SUMMARY_CODE_POINTS && cut < line.size(); ++n)
                cut += decode_at(line, cut).length;
            return std::string(line.substr(0, cut));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(label);
}

std::string compose_passive_context(std::string_view self_id) {
    if (!validate_agent_id(self_id)) return {};
    const auto path = alarm_file_path(self_id);
    const auto alarms = load_with_mtime(path).entries;
    // If the clock cannot be read, now is 0 and every alarm with a positive epoch is listed,
    // rather than none.
    const std::int64_t now = unix_now().value_or(0);
    std::string lines;
    // Only alarms still ahead count: with now at 1000, epoch 1000 is left out and 1001 is listed.
    for (const auto& alarm : alarms)
        if (alarm.epoch > now) lines += fmt::format("  epoch {}: {}\n", alarm.epoch, quoted_text(alarm.message));
    if (lines.empty()) return {};
    return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                       path_to_utf8(path));
}

}  // namespace talvo
