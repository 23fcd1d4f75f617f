// The <talvo_messages> block: the messages still waiting for a Self session, each with its
// priority class, followed by a closing banner that tells the model whether it must stop and
// answer.
//
// Block form: "<talvo_messages>\n", one line per message
//   <talvo_message from="{sender}" priority="{class}">{body}</talvo_message>\n
// with "&", "<" and ">" escaped in sender and body, then "</talvo_messages>\n\n" and a banner
// (none when every message is "normal"). A block longer than MESSAGE_BLOCK_MAX_BYTES is cut at a
// character boundary at or below that size and MESSAGE_BLOCK_TRUNCATED_NOTICE is appended; the
// cut may take the closing tag and the banner with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/fabric/frame.hpp"

namespace talvo {

inline constexpr std::string_view PRIORITY_HIGH = "high";
inline constexpr std::string_view PRIORITY_NORMAL = "normal";
inline constexpr std::string_view PRIORITY_INFO = "info";

inline constexpr std::string_view WORKING_PERCH_NOTICE = "[WORKING_PERCH_NOTICE]";
inline constexpr std::size_t MESSAGE_BLOCK_MAX_BYTES = 9500;
inline constexpr std::string_view MESSAGE_BLOCK_TRUNCATED_NOTICE =
    "\n[Messages truncated. Run $TALVO poll to see remaining.]";
inline constexpr std::string_view HIGH_PRIORITY_BANNER =
    "[TALVO SYSTEM - HIGHEST PRIORITY] You have received high-priority talvo messages above. STOP your current "
    "task and acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to "
    "spawn subagent(s), run them in the background so you remain available for incoming messages.";
inline constexpr std::string_view INFORMATIONAL_BANNER =
    "[TALVO SYSTEM] Informational talvo messages above — no acknowledgment needed. Continue your current task.";

// "&" to "&amp;", then "<" to "&lt;", then ">" to "&gt;"; quotes and line feeds stay.
std::string escape_message_text(std::string_view text);

// True when the body holds the working-perch notice marker anywhere.
bool is_informational(std::string_view body);

// PRIORITY_INFO for an informational body; else PRIORITY_NORMAL when the sender ends with
// "-psyche"; else PRIORITY_HIGH (an empty sender included).
std::string_view classify_priority(std::string_view from, std::string_view body);

// The whole block for these messages (never fails) together with how many of the messages,
// counted from the first, it shows in full (all of them unless the cut took some or part of one),
// and whether the cut fell inside the message after those, so that its beginning is shown.
struct TalvoMessagesBlock {
    std::string text;
    std::size_t whole = 0;
    bool next_shown_in_part = false;
};
TalvoMessagesBlock build_talvo_messages(const std::vector<Message>& messages);

}  // namespace talvo
