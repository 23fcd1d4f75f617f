/*
 * Turns waiting messages into one escaped text block and reports how much of it survived the size
 * limit. Each message is classified on its raw sender and body, then escaped and appended, while
 * the classes seen decide the single closing banner. Line ends recorded on the way let the cut be
 * translated back into a count of whole messages.
 */
#include "common/fabric/message_block.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace talvo {
namespace {

constexpr std::string_view BLOCK_OPENING = "<talvo_messages>\n";

}  // namespace

std::string escape_message_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is never escaped again.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

bool is_informational(std::string_view body) {
    return body.find(WORKING_PERCH_NOTICE) != std::string_view::npos;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
    // The marker is tested first, so a notice from a "-psyche" sender is still info.
    if (is_informational(body)) return PRIORITY_INFO;
    if (from.ends_with("-psyche")) return PRIORITY_NORMAL;
    return PRIORITY_HIGH;
}

TalvoMessagesBlock build_talvo_messages(const std::vector<Message>& messages) {
    std::string out(BLOCK_OPENING);
    std::vector<std::size_t> ends;  // where each message's line ends, before its line feed
    ends.reserve(messages.size());
    bool has_high = false;
    bool has_info = false;
    for (const auto& message : messages) {
        const std::string_view priority = classify_priority(message.from, message.body);
        if (priority == PRIORITY_HIGH)
            has_high = true;
        else if (priority == PRIORITY_INFO)
            has_info = true;
        out += fmt::format("<talvo_message from=\"{}\" priority=\"{}\">{}</talvo_message>\n",
                           escape_message_text(message.from), priority, escape_message_text(message.body));
        ends.push_back(out.size() - 1);
    }
    out += "</talvo_messages>\n\n";
    if (has_high)
        out += HIGH_PRIORITY_BANNER;
    else if (has_info)
        out += INFORMATIONAL_BANNER;
    std::size_t whole = messages.size();
    bool next_shown_in_part = false;
    if (out.size() > MESSAGE_BLOCK_MAX_BYTES) {
        const std::size_t kept = utf8_floor(out, MESSAGE_BLOCK_MAX_BYTES);
        // A line end equal to the cut still counts, since only the line feed is lost: with ends
        // 4000, 9500 and 12000 and a cut at 9500, two are whole, and the next begins at 9501, so
        // no part of it shows.
        whole = 0;
        while (whole < ends.size() && ends[whole] <= kept) ++whole;
        // The next message's line begins just after the line feed that ends the last whole one.
        const std::size_t next_begins = whole == 0 ? BLOCK_OPENING.size() : ends[whole - 1] + 1;
        next_shown_in_part = whole < ends.size() && next_begins < kept;
        out.resize(kept);
        // The notice comes on top of the limit, so the text may exceed MESSAGE_BLOCK_MAX_BYTES by
        // its length.
        out += MESSAGE_BLOCK_TRUNCATED_NOTICE;
    }
    return TalvoMessagesBlock{std::move(out), whole, next_shown_in_part};
}

}  // namespace talvo
