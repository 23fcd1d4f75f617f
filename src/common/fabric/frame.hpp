// The message frame: one frame on one loopback TCP connection, from the sender to the listener.
// The byte layout, the payload text and the reader's limit are described in frame.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace talvo {

inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// One message as it travels: its sender (empty: a message without sender) and its body.
struct Message {
    std::string from;
    std::string body;
    bool operator==(const Message&) const = default;
};

// The length in bytes of the payload for a sender (may be empty) and a body.
std::size_t payload_size(std::string_view from, std::string_view body);

// The payload back into sender and body: one final line feed removed, then
// "__REPLY_TO__:{from}\n{body}" into from and body; "__REPLY_TO__:{from}" without a line feed is a
// sender with an empty body; any other text is a body without sender.
Message parse_payload(std::string_view payload);

// Writes one frame, its payload built from the sender (may be empty) and the body. The error is
// that of the first write that failed (or the deadline).
Status write_message(const Socket& connection, std::string_view from, std::string_view body, Deadline deadline);

// Reads one frame and returns its whole payload exactly as sent (reply-to line and final line feed
// included). Refused data ("Message too large", not UTF-8) carries EINVAL.
Result<std::string> read_message(const Socket& connection, Deadline deadline);

}  // namespace talvo
