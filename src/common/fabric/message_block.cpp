#include "common/fabric/message_block.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace talvo {
namespace {

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

}  // namespace

std::string escape_message_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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
    if (is_informational(body)) return PRIORITY_INFO;
    if (from.ends_with("-psyche")) return PRIORITY_NORMAL;
    return PRIORITY_HIGH;
}

std::string format_talvo_messages(const std::vector<PendingMessage>& messages) {
    return build_talvo_messages(messages).text;
}

TalvoMessagesBlock build_talvo_messages(const std::vector<PendingMessage>& messages) {
    std::string out = "<talvo_messages>\n";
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
    if (out.size() > MESSAGE_BLOCK_MAX_BYTES) {
        const std::size_t kept = utf8_floor(out, MESSAGE_BLOCK_MAX_BYTES);
        whole = 0;
        while (whole < ends.size() && ends[whole] <= kept) ++whole;
        out.resize(kept);
        out += MESSAGE_BLOCK_TRUNCATED_NOTICE;
    }
    return TalvoMessagesBlock{std::move(out), whole};
}

PendingMessage pending_message_from_drained(std::string_view drained) {
    if (drained.starts_with(REPLY_TO_PREFIX)) {
        const auto newline = drained.find('\n');
        if (newline != std::string_view::npos) {
            return PendingMessage{std::string(drained.substr(REPLY_TO_PREFIX.size(), newline - REPLY_TO_PREFIX.size())),
                                  std::string(drained.substr(newline + 1))};
        }
    }
    return PendingMessage{"", std::string(drained)};
}

Result<std::string> format_drained_messages(const std::function<Result<std::vector<std::string>>()>& drain) {
    auto drained = drain();
    if (!drained) return std::unexpected(drained.error());
    std::vector<PendingMessage> messages;
    messages.reserve(drained->size());
    for (const auto& text : *drained) messages.push_back(pending_message_from_drained(text));
    return format_talvo_messages(messages);
}

}  // namespace talvo
