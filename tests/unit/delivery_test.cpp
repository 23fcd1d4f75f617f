#include "common/fabric/delivery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/fabric/frame.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/base/sqlite.hpp"
#include "platform/socket.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

Deadline in(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}

// A port nothing listens on (it was bound a moment ago and closed).
std::uint16_t closed_port() {
    auto listener = listen_loopback();
    return *local_port(*listener);
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class DeliveryTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path root = talvery_dir();

    std::vector<SpooledMessage> spooled(const std::string& id) {
        auto rows = peek_all(id, root);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<SpooledMessage>{};
    }

    void set_pid(const std::string& id, std::int64_t pid) {
        auto db = Database::open(root / ".registry");
        auto update = db->prepare("UPDATE agents SET pid = ?1 WHERE id = ?2");
        ASSERT_TRUE(update->bind(1, pid) && update->bind(2, id));
        ASSERT_TRUE(update->run());
    }

    // Serves the listener on another thread until one message came or the time is up.
    std::thread serve(Listener& listener, std::optional<Message>& got) {
        return std::thread([&listener, &got] {
            const auto deadline = in(10s);
            while (!got && Clock::now() < deadline) got = listener.blocking_until(deadline);
        });
    }
};

TEST_F(DeliveryTest, ATargetWithoutARowIsSpooledWithItsSender) {
    EXPECT_TRUE(deliver_body("bob", "alice", "hello"));
    EXPECT_TRUE(fs::exists(root / "bob" / "spool.db"));
    EXPECT_TRUE(fs::exists(root / "bob" / ".has-messages"));
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(*drain_all("bob", root).rows.begin(), "__REPLY_TO__:alice\nhello");
}

TEST_F(DeliveryTest, AnAddressThatDoesNotParseIsSpooledAndTheRowStays) {
    for (const std::string address : {"garbage", "localhost:4000", "10.0.0.1:80", "127.0.0.1:0", "127.0.0.1:99999"}) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(register_agent("bob", address, root));
        deliver_body("bob", "alice", address);
        EXPECT_EQ(lookup_address("bob", root), address);
        auto rows = spooled("bob");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().body, address);
    }
}

TEST_F(DeliveryTest, ARefusingPortWithADeadProcessLosesItsRowAndTheMessageIsSpooled) {
    ASSERT_TRUE(register_agent("bob", loopback_address_text(closed_port()), root));
    set_pid("bob", dead_pid());
    deliver_body("bob", "alice", "hi");
    EXPECT_EQ(lookup_address("bob", root), std::nullopt);
    ASSERT_EQ(spooled("bob").size(), 1u);
}

TEST_F(DeliveryTest, ARefusingPortWithALiveProcessKeepsItsRow) {
    const auto address = loopback_address_text(closed_port());
    ASSERT_TRUE(register_agent("bob", address, root));  // records this (live) process
    deliver_body("bob", "alice", "hi");
    EXPECT_EQ(lookup_address("bob", root), address);
    ASSERT_EQ(spooled("bob").size(), 1u);
}

TEST_F(DeliveryTest, ALiveListenerReceivesOneFrameAndNothingIsSpooled) {
    auto listener = Listener::bind("bob", std::nullopt);
    ASSERT_TRUE(listener);
    for (const char* from : {"alice", ""}) {
        std::optional<Message> got;
        auto server = serve(*listener, got);
        if (*from)
            deliver_body("bob", from, "hello");
        else
            deliver_body_anonymous("bob", "hello");
        server.join();
        EXPECT_EQ(got, std::optional<Message>(Message{from, "hello"}));
    }
    EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(DeliveryTest, AnAnonymousSpooledRowHasAnEmptySender) {
    deliver_body_anonymous("bob", "no sender");
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_EQ(*drain_all("bob", root).rows.begin(), "no sender");
}

TEST_F(DeliveryTest, APayloadAboveTheFrameLimitIsSpooledInsteadOfPushed) {
    auto listener = Listener::bind("bob", std::nullopt);
    ASSERT_TRUE(listener);
    // Anonymous: the payload is the body and one line feed, 16777217 bytes.
    const std::string too_big(MAX_FRAME_PAYLOAD, 'x');
    deliver_body_anonymous("bob", too_big);
    EXPECT_EQ(listener->blocking_until(Clock::now()), std::nullopt);  // nobody connected
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body.size(), too_big.size());

    // One byte less fits exactly and is pushed.
    std::optional<Message> got;
    auto server = serve(*listener, got);
    deliver_body_anonymous("bob", too_big.substr(1));
    server.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, too_big.substr(1));
    EXPECT_EQ(spooled("bob").size(), 1u);
}

TEST_F(DeliveryTest, AListenerThatDoesNotConfirmTheFrameMakesTheMessageFallBack) {
    enum class Behaviour { holds_open, resets };
    for (const auto behaviour : {Behaviour::holds_open, Behaviour::resets}) {
        auto raw = listen_loopback();
        ASSERT_TRUE(raw);
        const std::string id = behaviour == Behaviour::holds_open ? "holder" : "resetter";
        ASSERT_TRUE(register_agent(id, loopback_address_text(*local_port(*raw)), root));
        std::thread server([&] {
            if (!*wait_readable(*raw, 5s)) return;
            auto connection = accept_connection(*raw);
            auto frame = read_message(*connection, in(5s));
            if (behaviour == Behaviour::resets) {
                reset_on_close(*connection);
                return;
            }
            wait_peer_close(*connection, in(PUSH_CONFIRM_TIMEOUT + 3s));  // until the sender gives up
        });
        deliver_body(id, "alice", "keep me");
        server.join();
        auto rows = spooled(id);
        ASSERT_EQ(rows.size(), 1u) << id;
        EXPECT_EQ(rows[0].body, "keep me");
    }
}

TEST_F(DeliveryTest, AListenerClosingWithConnectionsInItsBacklogLosesNoneOfTheirMessages) {
    constexpr int SENDERS = 8;
    constexpr int READ_BEFORE_CLOSE = 2;
    std::vector<std::string> received;
    {
        auto bound = Listener::bind("bob", std::nullopt);
        ASSERT_TRUE(bound);
        std::optional<Listener> listener(std::move(*bound));
        std::vector<std::thread> senders;
        for (int i = 0; i < SENDERS; ++i)
            senders.emplace_back([i] { deliver_body("bob", "alice", "message " + std::to_string(i)); });
        // Let every sender connect and write before the listener takes a few and closes.
        std::this_thread::sleep_for(300ms);
        while (received.size() < READ_BEFORE_CLOSE) {
            auto got = listener->blocking_until(in(5s));
            if (got) received.push_back(got->body);
        }
        listener.reset();  // closes with the rest still waiting
        for (auto& sender : senders) sender.join();
    }
    std::map<std::string, int> seen;
    for (const auto& body : received) ++seen[body];
    for (const auto& row : spooled("bob")) ++seen[row.body];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(SENDERS));
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
}

TEST_F(DeliveryTest, ATargetIdThatCannotNameAFolderCreatesNothingAndFails) {
    for (const std::string id : {"", ".", "..", "a/b", "../escape"}) {
        const auto delivered = deliver_body(id, "alice", "hi");
        ASSERT_FALSE(delivered) << id;
        EXPECT_TRUE(delivered.error().message.starts_with("INVALID_ID:")) << delivered.error().message;
    }
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(fs::exists(home.home() / "escape"));
}

TEST_F(DeliveryTest, ASpoolThatCannotTakeTheMessageIsTheCallersFailure) {
    fs::create_directories(root / "bob" / "spool.db");
    const auto as_folder = deliver_body("bob", "alice", "lost?");
    ASSERT_FALSE(as_folder);
    fs::remove_all(root / "bob" / "spool.db");
    test::write_text(root / "bob" / "spool.db", std::string(4096, 'j'));
    const auto as_garbage = deliver_body_anonymous("bob", "lost?");
    ASSERT_FALSE(as_garbage);
    EXPECT_NE(as_garbage.error().message.find("not a database"), std::string::npos) << as_garbage.error().message;
}

}  // namespace
