/*
 * Checks message frames over real loopback connections: a four-byte big-endian length, then a
 * UTF-8 payload that may open with a reply-to line and to which the writer adds a final line feed.
 * Most tests take a fresh connected pair, send from the client through write_message or as raw
 * bytes, and compare what the server end reads. Raw bytes allow broken, oversized or cut frames.
 * The last tests turn to the sockets beneath, for refused connects and for how a close or a reset
 * is told.
 */
#include "common/fabric/frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "platform/socket.hpp"

using namespace talvo;
using namespace std::chrono_literals;

namespace {

// Gives an absolute time on the steady clock, so the span starts to run when this is evaluated and
// a change of the wall clock does not move it.
Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

struct Pair {
    Socket client;
    Socket server;
};

// Connects before it accepts, which one thread can do because the listener queues the connection.
// Waiting until the listener is readable makes sure the connection is there to be accepted.
Pair connected_pair() {
    auto listener = listen_loopback();
    EXPECT_TRUE(listener);
    auto port = local_port(*listener);
    auto client = connect_loopback(*port, in(2s));
    EXPECT_TRUE(client) << client.error().message;
    EXPECT_TRUE(*wait_readable(*listener, 2s));
    auto server = accept_connection(*listener);
    EXPECT_TRUE(server);
    return {std::move(*client), std::move(*server)};
}

// Reads byte by byte until a read fails, so the sender should have closed first; otherwise the end
// comes only when a read times out. The two seconds start anew for each byte.
std::string read_all(const Socket& socket) {
    std::string out;
    std::array<char, 1> byte{};
    while (read_exact(socket, byte, in(2s))) out += byte[0];
    return out;
}

// A failed ASSERT_TRUE returns from this helper only: the failure is recorded, but the calling
// test goes on.
void send_raw(const Socket& socket, std::string_view bytes) {
    const std::array<std::string_view, 1> parts = {bytes};
    ASSERT_TRUE(write_all(socket, parts, in(5s)));
}

// Each cast keeps the low eight bits of the shifted number, so 16777217 becomes the bytes 01 00 00
// 01.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Sender and body with the payload that carries them.
struct PayloadCase {
    const char* from;
    const char* body;
    // Without the four length bytes, which the tests put in front themselves.
    std::string payload;
};
// A line feed is added even to a body that ends in one, so taking a single one off gives the body
// back: "a\nb\n" travels as "a\nb\n\n". In the last case one letter takes two bytes, so a length
// counted in letters would be one short.
const std::vector<PayloadCase> PAYLOADS = {
    {"alice", "hi", "__REPLY_TO__:alice\nhi\n"},
    {"", "", "\n"},
    {"", "a\nb\n", "a\nb\n\n"},
    {"x", "two\nlines", "__REPLY_TO__:x\ntwo\nlines\n"},
    {"", "__REPLY_TO__ inside", "__REPLY_TO__ inside\n"},
    {"alice", "line one\nline two", "__REPLY_TO__:alice\nline one\nline two\n"},
    {"", "<EVENT x>\n</EVENT>", "<EVENT x>\n</EVENT>\n"},
    {"bob", "caf\xc3\xa9", "__REPLY_TO__:bob\ncaf\xc3\xa9\n"},
};

TEST(FrameTest, WrittenBytesAreTheBigEndianLengthAndAPayloadWithTheReplyToLineOnlyWithASender) {
    for (const auto& c : PAYLOADS) {
        SCOPED_TRACE(c.payload);
        auto pair = connected_pair();
        ASSERT_TRUE(write_message(pair.client, c.from, c.body, in(2s)));
        pair.client.close();
        EXPECT_EQ(read_all(pair.server), be32(static_cast<std::uint32_t>(c.payload.size())) + c.payload);
        EXPECT_EQ(payload_size(c.from, c.body), c.payload.size());
    }
    auto pair = connected_pair();
    ASSERT_TRUE(write_message(pair.client, "alice", "hi", in(2s)));
    pair.client.close();
    // Spelled out by hand, so the check does not lean on be32: 19 bytes of reply-to line and 3 of
    // body make 22, or hex 16. The explicit 4 keeps the zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(read_all(pair.server), std::string("\0\0\0\x16", 4) + "__REPLY_TO__:alice\nhi\n");
}

TEST(FrameTest, TheReaderReturnsThePayloadExactlyAsSentAndParsePayloadReadsBackSenderAndBody) {
    for (const auto& c : PAYLOADS) {
        SCOPED_TRACE(c.payload);
        auto pair = connected_pair();
        ASSERT_TRUE(write_message(pair.client, c.from, c.body, in(2s)));
        auto read = read_message(pair.server, in(2s));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.payload);
        EXPECT_EQ(parse_payload(*read), (Message{c.from, c.body}));
    }
    // Parsed without a socket, and including forms write_message does not make, such as a payload
    // with no final line feed.
    const struct {
        const char* payload;
        Message message;
    } others[] = {
        // Only one final line feed is the frame's.
        {"body\n\n", {"", "body\n"}},
        {"no line feed", {"", "no line feed"}},
        {"__REPLY_TO__:alice\nfirst\nline", {"alice", "first\nline"}},
        {"__REPLY_TO__:\nbody\n", {"", "body"}},
        // A reply-to line alone names a sender with an empty body.
        {"__REPLY_TO__:bob\n", {"bob", ""}},
        {"__REPLY_TO__:no-newline", {"no-newline", ""}},
    };
    for (const auto& c : others) EXPECT_EQ(parse_payload(c.payload), c.message) << c.payload;
}

TEST(FrameTest, PayloadsAroundTheFirstReadAreWholeAndBytesPastTheFrameAreLeftOut) {
    // With the length in front, the first three sizes make frames of 4095, 4096 and 4097 bytes.
    for (const std::size_t size : {4091u, 4092u, 4093u, 70000u}) {
        auto pair = connected_pair();
        const std::string body(size - 1, 'b');
        // Writes from a second thread, because a large frame may not fit the socket buffers and
        // the write would then wait for a reader.
        std::thread writer([&] { ASSERT_TRUE(write_message(pair.client, "", body, in(5s))); });
        auto read = read_message(pair.server, in(5s));
        // Joined before the assertion, which returns on failure: destroying a thread that is still
        // joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, body + "\n");
    }
    auto pair = connected_pair();
    send_raw(pair.client, be32(3) + "hi\njunk");
    EXPECT_EQ(read_message(pair.server, in(2s)), std::string("hi\n"));
}

TEST(FrameTest, ALengthOfExactly16MiBIsAcceptedAndOneMoreIsRefusedUnread) {
    {
        auto pair = connected_pair();
        const std::string payload(MAX_FRAME_PAYLOAD, 'x');
        std::thread writer([&] { send_raw(pair.client, be32(MAX_FRAME_PAYLOAD) + payload); });
        auto read = read_message(pair.server, in(10s));
        writer.join();
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->size(), MAX_FRAME_PAYLOAD);
    }
    {
        auto pair = connected_pair();
        send_raw(pair.client, be32(16777217));  // no payload follows: the reader must not wait for it
        auto read = read_message(pair.server, in(10s));
        // The client is still open, so a reader that waited for the payload would report its
        // deadline and not the length.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "Message too large: 16777217 bytes");
        EXPECT_EQ(read.error().sys_errno, EINVAL);
    }
}

TEST(FrameTest, PayloadBytesThatAreNotUtf8AreRefusedAsInvalidData) {
    // The byte ff never occurs in UTF-8, c3 opens a two-byte sequence that the payload's end cuts
    // off, and ed a0 80 would encode a surrogate, which UTF-8 excludes.
    for (const std::string& bad : {std::string("\xff\n"), std::string("a\xc3"), std::string("\xed\xa0\x80")}) {
        auto pair = connected_pair();
        send_raw(pair.client, be32(static_cast<std::uint32_t>(bad.size())) + bad);
        auto read = read_message(pair.server, in(2s));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().sys_errno, EINVAL);
    }
}

TEST(FrameTest, EveryTruncationOfAFrameIsAnUnexpectedEnd) {
    const std::string frame = be32(22) + "__REPLY_TO__:alice\nhi\n";
    // The frame has 26 bytes: cuts 0 to 3 leave the length unfinished, 4 ends right after it, and
    // 5 to 25 leave the payload short.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto pair = connected_pair();
        if (cut > 0) send_raw(pair.client, std::string_view(frame).substr(0, cut));
        pair.client.close();
        auto read = read_message(pair.server, in(2s));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "unexpected end of file");
    }
}

TEST(FrameTest, ASilentPeerEndsTheReadAtItsDeadline) {
    auto pair = connected_pair();
    // Three of the ten announced bytes arrive and the connection stays open, so only the deadline
    // can end the read.
    send_raw(pair.client, be32(10) + "abc");
    const auto start = std::chrono::steady_clock::now();
    auto read = read_message(pair.server, in(100ms));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().sys_errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SocketTest, ConnectingToAClosedPortFailsAtOnce) {
    std::uint16_t port = 0;
    {
        // The listener closes at the end of this block, which leaves a port number with no
        // listener behind it.
        auto listener = listen_loopback();
        port = *local_port(*listener);
    }
    // The refusal ends the attempt, not its deadline: the bound only tells the two apart.
    const auto start = std::chrono::steady_clock::now();
    auto client = connect_loopback(port, in(60s));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().sys_errno, ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SocketTest, APeerThatClosesInOrderOrResetsIsTold) {
    {
        auto pair = connected_pair();
        pair.server.close();
        EXPECT_EQ(wait_peer_close(pair.client, in(2s)), PeerEnd::closed);
    }
    {
        auto pair = connected_pair();
        // Nothing is closed yet, so the wait runs out; the check after it shows that the failure
        // seen later comes from the reset.
        EXPECT_EQ(wait_peer_close(pair.client, in(50ms)), PeerEnd::timed_out);
        EXPECT_FALSE(connection_failed(pair.server));
        // Has to come before close(), which then resets the connection where it would otherwise
        // end it in order.
        reset_on_close(pair.client);
        pair.client.close();
        // A reset also makes the socket readable, so this waits until it has arrived before
        // connection_failed looks.
        ASSERT_TRUE(*wait_readable(pair.server, 2s));
        EXPECT_TRUE(connection_failed(pair.server));
    }
    if (running_under_wine())
        GTEST_SKIP() << "Wine closes a socket set to linger for no time in order, where Windows resets the connection";
    {
        auto pair = connected_pair();
        reset_on_close(pair.server);
        pair.server.close();
        EXPECT_EQ(wait_peer_close(pair.client, in(2s)), PeerEnd::failed);
    }
}

}  // namespace
