// The message frame: one frame on one loopback TCP connection, from the sender to the listener.
//
//   bytes 0 to 3     payload length N: unsigned 32-bit, big-endian
//   bytes 4 to 3+N   payload: UTF-8 text
//
// Payload from a sender id and a body: "__REPLY_TO__:" + sender + "\n" + body + "\n", or, with an
// empty sender, body + "\n". Nothing is ever sent back. The listener closes the connection in
// order once it has taken the frame, and resets it when it does not take it; the sender reads that
// as its acknowledgement (see delivery.hpp).
// A reader accepts N up to and including MAX_FRAME_PAYLOAD (16 MiB) and refuses a larger N with
// "Message too large: {N} bytes" before reading any payload; it refuses a connection that ends
// before 4 + N bytes ("unexpected end of file") and a payload that is not UTF-8. The writer itself
// sets no limit below what the 32-bit length can express; delivery keeps larger payloads off the
// wire.
#include "common/fabric/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/utf8.hpp"

namespace talvo {
namespace {

// Payload bytes that the first read of a frame takes along with the length.
constexpr std::size_t SMALL_PAYLOAD = 4092;

}  // namespace

std::size_t payload_size(std::string_view from, std::string_view body) {
    return from.empty() ? body.size() + 1 : REPLY_TO_PREFIX.size() + from.size() + 1 + body.size() + 1;
}

Message parse_payload(std::string_view payload) {
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    if (!payload.starts_with(REPLY_TO_PREFIX)) return Message{"", std::string(payload)};
    const auto rest = payload.substr(REPLY_TO_PREFIX.size());
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) return Message{std::string(rest), ""};
    return Message{std::string(rest.substr(0, newline)), std::string(rest.substr(newline + 1))};
}

Status write_message(const Socket& connection, std::string_view from, std::string_view body, Deadline deadline) {
    const std::size_t size = payload_size(from, body);
    if (size > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Message too large: {} bytes", size), EINVAL);
    const auto n = static_cast<std::uint32_t>(size);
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
    // A small frame usually arrives whole, so the first read asks for the length and a small
    // payload together.
    std::array<char, 4 + SMALL_PAYLOAD> first{};
    std::size_t got = 0;
    while (got < 4) {
        auto n = read_some(connection, std::span(first).subspan(got), deadline);
        if (!n) return std::unexpected(n.error());
        got += *n;
    }
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(first[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(first[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(first[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(first[3])};
    if (n > MAX_FRAME_PAYLOAD) return fail(fmt::format("Message too large: {} bytes", n), EINVAL);
    // Bytes past the frame (which no sender of ours writes) are left out, as if never read.
    const std::size_t taken = std::min<std::size_t>(got - 4, n);
    std::string payload(n, '\0');
    std::copy_n(first.begin() + 4, taken, payload.begin());
    auto rest = std::span(payload).subspan(taken);
    if (!rest.empty())
        if (auto read = read_exact(connection, rest, deadline); !read) return std::unexpected(read.error());
    if (!is_valid_utf8(payload)) return fail("stream did not contain valid UTF-8", EINVAL);
    return payload;
}

}  // namespace talvo
