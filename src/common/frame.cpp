/*
 * Sends and receives one message over a socket as a frame: a four-byte length, highest byte first,
 * then that many bytes of UTF-8 payload. The payload is the body and a closing line feed, with a
 * reply-to line in front when the sender is not empty. The size calculation, the payload builder
 * and the writer each spell out this layout, so a change to one must be made in all three. The
 * reader hands back the payload whole, reply-to line and last line feed included.
 */
#include "common/frame.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace talvo {

// With body "hi", an empty sender gives 3, and sender "ab" gives the prefix length plus 6.
std::size_t payload_size(std::string_view from, std::string_view body) {
    return from.empty() ? body.size() + 1 : REPLY_TO_PREFIX.size() + from.size() + 1 + body.size() + 1;
}

std::string build_payload(std::string_view from, std::string_view body) {
    std::string payload;
    payload.reserve(payload_size(from, body));
    if (!from.empty()) {
        payload += REPLY_TO_PREFIX;
        payload += from;
        payload += '\n';
    }
    payload += body;
    payload += '\n';
    return payload;
}

Status write_message(const Socket& connection, std::string_view from, std::string_view body, Deadline deadline) {
    const std::size_t size = payload_size(from, body);
    // A larger size would lose its high bits in the cast below, and the announced length would not
    // match the bytes sent.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Message too large: {} bytes", size), EINVAL);
    const auto n = static_cast<std::uint32_t>(size);
    // A size of 258 goes out as the bytes 0, 0, 1, 2.
    const std::array<char, 4> length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                        static_cast<char>(n >> 8), static_cast<char>(n)};
    // The parts go out as one stream without first copying the body into a payload buffer.
    const std::string_view head(length.data(), length.size());
    if (from.empty()) {
        const std::array<std::string_view, 3> parts = {head, body, "\n"};
        return write_all(connection, parts, deadline);
    }
    const std::array<std::string_view, 6> parts = {head, REPLY_TO_PREFIX, from, "\n", body, "\n"};
    return write_all(connection, parts, deadline);
}

Result<std::string> read_message(const Socket& connection, Deadline deadline) {
    std::array<char, 4> length{};
    if (auto read = read_exact(connection, length, deadline); !read) return std::unexpected(read.error());
    // Without the unsigned casts, a byte of 0x80 or more could be sign-extended and spoil the
    // higher bits.
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(length[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(length[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(length[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(length[3])};
    // Tested before the buffer is allocated, since n is whatever the peer announced.
    if (n > MAX_FRAME_PAYLOAD) return fail(fmt::format("Message too large: {} bytes", n), EINVAL);
    std::string payload(n, '\0');
    if (auto read = read_exact(connection, payload, deadline); !read) return std::unexpected(read.error());
    if (!is_valid_utf8(payload)) return fail("stream did not contain valid UTF-8", EINVAL);
    return payload;
}

}  // namespace talvo
