#include "common/fabric/delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "common/fabric/frame.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/base/sqlite.hpp"
#include "platform/socket.hpp"
#include "fabric_support.hpp"
#include "served_listener.hpp"

using namespace talvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::Clock;
using test::in;

// A port nothing listens on (it was bound a moment ago and closed).
std::uint16_t closed_port() {
    auto listener = listen_loopback();
    return *local_port(*listener);
}

// A perch's listener served by hand on another thread (test::served_listener: it checks nothing of
// who connects), which takes and confirms every message that comes until it is stopped.
class Served {
public:
    explicit Served(const std::string& id)
        : m_listener(test::served_listener(id)), m_thread([this] {
              while (!m_done) {
                  auto connection = test::next_connection(m_listener, 50ms);
                  if (!connection) continue;
                  auto frame = read_message(*connection, in(20s));
                  if (frame && close_in_order(*connection)) m_taken.push_back(parse_payload(*frame));
              }
          }) {}
    ~Served() { stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    std::uint16_t port() const { return m_listener.port; }
    // Stops serving; what it took, in order.
    const std::vector<Message>& stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        return m_taken;
    }

private:
    test::ServedListener m_listener;
    std::atomic<bool> m_done{false};
    std::vector<Message> m_taken;
    std::thread m_thread;
};

class DeliveryTest : public test::FabricTest {
protected:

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

    // What a listener served by hand saw of one push.
    struct OnePush {
        bool offered = false;             // a sender connected
        std::optional<std::string> frame;  // its frame's payload, when it was read and confirmed
    };

    // Serves one connection of the listener on another thread as a listener does that has written
    // the line at once: reads the frame and ends the connection in order. The bounds only catch a
    // hang.
    std::thread serve_once(const test::ServedListener& listener, OnePush& served) {
        return std::thread([&listener, &served] {
            auto connection = test::next_connection(listener, 20s);
            if (!connection) return;
            served.offered = true;
            auto frame = read_message(*connection, in(20s));
            if (frame && close_in_order(*connection)) served.frame = std::move(*frame);
        });
    }

    // The listening lock of the perch, held by this process as a listener's own would be, for a
    // raw socket that stands in for the listener.
    HolderLock hold_listening_lock(const std::string& id) {
        auto lock = HolderLock::acquire(listening_lock_path(id, root), 5s);
        EXPECT_TRUE(lock) << lock.error().message;
        return lock ? std::move(*lock) : HolderLock();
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
    set_pid("bob", test::ended_pid());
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

// A row whose pid column holds no process id at all (nothing this program writes) is no proof
// that its listener is gone: it stays, as a row whose process runs does.
TEST_F(DeliveryTest, ARowWhosePidIsNoProcessIdIsKept) {
    const auto address = loopback_address_text(closed_port());
    for (const std::int64_t pid : {std::int64_t{-5}, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 5,
                                   std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(register_agent("bob", address, root));
        set_pid("bob", pid);
        EXPECT_TRUE(deliver_body("bob", "alice", "hi"));
        EXPECT_EQ(lookup_address("bob", root), address);
    }
    EXPECT_EQ(spooled("bob").size(), 4u);
}

// A listener of another perch that was given a dead listener's pid and port (the pid reused in a
// process namespace, the port by the system) holds the row's port with the row's pid: only the
// target's listening lock tells it apart. So does a lock that another process holds.
TEST_F(DeliveryTest, APushGoesOnlyToTheProcessThatHoldsTheTargetsListeningLock) {
    Served carol("carol");
    ASSERT_TRUE(register_agent("bob", loopback_address_text(carol.port()), root));  // with this pid
    test::BackgroundProcess other(test::fabric_helper(), {"hold-lock", listening_lock_path("bob", root).string()});
    ASSERT_EQ(other.read_line(20000), std::optional<std::string>("locked")) << other.err();
    EXPECT_TRUE(deliver_body("bob", "alice", "while another holds the lock"));
    ASSERT_TRUE(test::kill_process(other.pid()));
    other.wait();
    EXPECT_TRUE(deliver_body("bob", "alice", "while nobody holds it"));
    EXPECT_TRUE(lookup_row("bob", root));  // its process runs
    {
        const auto lock = hold_listening_lock("bob");
        EXPECT_TRUE(deliver_body("bob", "alice", "while the row's process holds it"));
    }
    const auto& taken = carol.stop();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].body, "while the row's process holds it");
    std::vector<std::string> bodies;
    for (const auto& row : spooled("bob")) bodies.push_back(row.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"while another holds the lock", "while nobody holds it"}));
}

TEST_F(DeliveryTest, ALiveListenerReceivesOneFrameAndNothingIsSpooled) {
    const auto listener = test::served_listener("bob");
    for (const char* from : {"alice", ""}) {
        OnePush served;
        auto server = serve_once(listener, served);
        if (*from)
            EXPECT_TRUE(deliver_body("bob", from, "hello"));
        else
            EXPECT_TRUE(deliver_body_anonymous("bob", "hello"));
        server.join();
        ASSERT_TRUE(served.frame) << from;
        EXPECT_EQ(parse_payload(*served.frame), (Message{from, "hello"}));
    }
    EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(DeliveryTest, AnAnonymousSpooledRowHasAnEmptySender) {
    deliver_body_anonymous("bob", "no sender");
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
}

TEST_F(DeliveryTest, APayloadAboveTheFrameLimitIsSpooledInsteadOfPushed) {
    const auto listener = test::served_listener("bob");
    // Anonymous: the payload is the body and one line feed, 16777217 bytes.
    const std::string too_big(MAX_FRAME_PAYLOAD, 'x');
    deliver_body_anonymous("bob", too_big);
    EXPECT_FALSE(test::next_connection(listener, 0ms));  // nobody connected
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body.size(), too_big.size());

    // One byte less fits exactly and is offered to the listener. The sender gives a frame of 16 MiB
    // as long to be written and confirmed as any other; a machine too slow for that (an emulator
    // under load) leaves the message in the spool instead, which is sound too. Either way it is whole.
    const std::string fits = too_big.substr(1);
    OnePush served;
    auto server = serve_once(listener, served);
    deliver_body_anonymous("bob", fits);
    server.join();
    EXPECT_TRUE(served.offered);
    rows = spooled("bob");
    if (rows.size() == 1u) {
        ASSERT_TRUE(served.frame);
        EXPECT_TRUE(parse_payload(*served.frame) == (Message{"", fits}));
    } else {
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_TRUE(rows[1].body == fits);
    }
}

TEST_F(DeliveryTest, AListenerThatDoesNotConfirmTheFrameMakesTheMessageFallBack) {
    enum class Behaviour { holds_open, resets };
    for (const auto behaviour : {Behaviour::holds_open, Behaviour::resets}) {
        auto raw = listen_loopback();
        ASSERT_TRUE(raw);
        const std::string id = behaviour == Behaviour::holds_open ? "holder" : "resetter";
        ASSERT_TRUE(register_agent(id, loopback_address_text(*local_port(*raw)), root));
        const auto lock = hold_listening_lock(id);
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
        std::atomic<int> finished{0};
        for (int i = 0; i < SENDERS; ++i)
            senders.emplace_back([i, &finished] {
                deliver_body("bob", "alice", "message " + std::to_string(i));
                ++finished;
            });
        // Let every sender connect and write before the listener takes a few and closes.
        std::this_thread::sleep_for(300ms);
        // On a machine too slow for the senders' patience they give up and spool instead, which
        // loses nothing either: the listener stops taking once every sender is done.
        while (received.size() < READ_BEFORE_CLOSE && finished < SENDERS) {
            auto pushed = listener->blocking_until(in(500ms));
            // A sender that gave up before the confirmation keeps its message.
            if (pushed && pushed->confirm()) received.push_back(pushed->message().body);
        }
        EXPECT_TRUE(listener->close());  // with the rest still waiting
        for (auto& sender : senders) sender.join();
    }
    std::map<std::string, int> seen;
    for (const auto& body : received) ++seen[body];
    for (const auto& row : spooled("bob")) ++seen[row.body];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(SENDERS));
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
}

TEST_F(DeliveryTest, AListenerThatDiesHoldingAnUnconfirmedMessageLeavesItWithItsSender) {
    // Reads the frame as a poll would, then dies before it has written the line.
    test::BackgroundProcess listener(test::fabric_helper(), {"take-and-die", "bob", "alice", "keep me"});
    ASSERT_EQ(listener.read_line(20000), std::optional<std::string>("bound")) << listener.err();
    EXPECT_TRUE(deliver_body("bob", "alice", "keep me"));
    EXPECT_EQ(listener.wait(), 0);  // it did take the frame
    auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "keep me");
}

// The port of a listener that ended is free for anyone to take, another perch's poll of the same
// user included; the frame names no target, so only the process that the row names gets it.
TEST_F(DeliveryTest, APortThatAnotherProcessThanTheRowNamesListensOnGetsNothing) {
    Served carol("carol");
    test::Sleeper living;
    // One that holds the perch's listening lock, and still not the socket.
    test::BackgroundProcess locker(test::fabric_helper(), {"hold-lock", listening_lock_path("erin", root).string()});
    ASSERT_EQ(locker.read_line(20000), std::optional<std::string>("locked")) << locker.err();
    struct Case {
        std::string id;
        std::int64_t recorded_pid;
        bool row_stays;
    };
    // A live process of this user that holds no such socket keeps its row; a gone one loses it.
    const Case cases[] = {
        {"bob", living.pid(), true}, {"erin", locker.pid(), true}, {"dave", test::ended_pid(), false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(register_agent(c.id, loopback_address_text(carol.port()), root));
        set_pid(c.id, c.recorded_pid);
        EXPECT_TRUE(deliver_body(c.id, "alice", "for " + c.id));
        auto rows = spooled(c.id);
        ASSERT_EQ(rows.size(), 1u) << c.id;
        EXPECT_EQ(rows[0].body, "for " + c.id);
        EXPECT_EQ(lookup_row(c.id, root).has_value(), c.row_stays) << c.id;
    }
    // The row's own process still gets its messages pushed.
    EXPECT_TRUE(deliver_body("carol", "alice", "for carol"));
    const auto& taken = carol.stop();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].body, "for carol");
    EXPECT_TRUE(spooled("carol").empty());
}

// A marker that is another name of a file, or a link to one: the message is still stored and no
// other file is cut or followed.
TEST_F(DeliveryTest, AMarkerThatIsAnotherNameOfAFileIsNotCut) {
    const fs::path precious = home.root() / "precious.txt";
    test::write_text(precious, "keep me");
    fs::create_directories(root / "carol");
    fs::create_hard_link(precious, root / "carol" / ".has-messages");
    EXPECT_TRUE(deliver_body("carol", "alice", "to carol"));
    EXPECT_EQ(spooled("carol").size(), 1u);
    EXPECT_EQ(test::read_text(precious), "keep me");
}

TEST_F(DeliveryTest, AMarkerThatLinksToAnotherFileIsNotFollowed) {
    SKIP_ON_WINDOWS("no symbolic link can be made under Wine here");
    const fs::path precious = home.root() / "precious.txt";
    test::write_text(precious, "keep me");
    fs::create_directories(root / "bob");
    fs::create_symlink(precious, root / "bob" / ".has-messages");
    EXPECT_TRUE(deliver_body("bob", "alice", "to bob"));
    EXPECT_EQ(spooled("bob").size(), 1u);
    EXPECT_EQ(test::read_text(precious), "keep me");
    EXPECT_TRUE(fs::is_symlink(root / "bob" / ".has-messages"));
}

// A FIFO where a marker or a database should be: the message is still stored, and nothing waits
// for the FIFO's other end.
TEST_F(DeliveryTest, AFifoWhereAMarkerOrADatabaseShouldBeIsNotWaitedOn) {
    SKIP_ON_WINDOWS("a Windows file system has no FIFOs");
    fs::create_directories(root / "dave");
    ASSERT_TRUE(test::make_fifo(root / "dave" / ".has-messages"));
    EXPECT_TRUE(test::ends_by_itself([&] { return deliver_body("dave", "alice", "to dave").has_value(); }));
    EXPECT_EQ(spooled("dave").size(), 1u);

    for (const char* file : {".registry", ".registry-wal", ".registry-shm"}) fs::remove(root / file);
    ASSERT_TRUE(test::make_fifo(root / ".registry"));
    EXPECT_TRUE(test::ends_by_itself([&] { return deliver_body("erin", "alice", "to erin").has_value(); }));
    EXPECT_EQ(spooled("erin").size(), 1u);

    fs::create_directories(root / "frank");
    ASSERT_TRUE(test::make_fifo(root / "frank" / "spool.db"));
    EXPECT_TRUE(test::ends_by_itself([&] {
        auto count = pending_count("frank", root);
        return !count && count.error().message.find("not a regular file") != std::string::npos;
    }));
}

TEST_F(DeliveryTest, PushesCrossOnlyBetweenSocketsOfTheSameUser) {
    SKIP_ON_WINDOWS("no process can be run as another user here");
    test::OtherUser stranger;
    if (!stranger.exists()) GTEST_SKIP() << "needs root to create another OS user";
    const auto pipe_fds = test::make_descriptor_pipe();
    ASSERT_TRUE(pipe_fds);

    // Another user connects to our listener and writes a frame: it is reset and nothing is taken.
    auto listener = Listener::bind("bob", std::nullopt);
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port();
    const int forger = stranger.run_as([port] {
        // The reset may come before the connection is seen made or before the frame is out; either
        // way the connection never ends in order.
        auto connection = connect_loopback(port, in(5s));
        if (!connection) return connection.error().sys_errno == ECONNRESET ? 0 : 1;
        if (!write_message(*connection, "alice", "forged", in(5s))) return 0;
        return wait_peer_close(*connection, in(10s)) == PeerEnd::failed ? 0 : 2;
    });
    std::optional<PushedMessage> taken;
    for (const auto give_up = in(20s); !taken && Clock::now() < give_up;) {
        taken = listener->blocking_until(in(200ms));
        if (test::child_ended(forger)) break;
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(test::wait_child(forger), 0);

    // Our sender finds another user's socket at the recorded port: it spools and hands over nothing.
    const int impostor = stranger.run_as([&] {
        auto socket = listen_loopback();
        if (!socket) return 1;
        const std::uint16_t own_port = *local_port(*socket);
        if (!test::write_descriptor(pipe_fds->second, {reinterpret_cast<const char*>(&own_port), sizeof own_port}))
            return 1;
        if (!*wait_readable(*socket, 10s)) return 3;
        auto connection = accept_connection(*socket);
        if (!connection) return 1;
        auto frame = read_message(*connection, in(5s));
        return frame ? 2 : 0;
    });
    const std::string port_bytes = test::read_descriptor_bytes(pipe_fds->first, sizeof(std::uint16_t));
    ASSERT_EQ(port_bytes.size(), sizeof(std::uint16_t));
    std::uint16_t impostor_port = 0;
    std::memcpy(&impostor_port, port_bytes.data(), sizeof impostor_port);
    // The row and the listening lock are this process's, the port is not.
    ASSERT_TRUE(register_agent("carol", loopback_address_text(impostor_port), root));
    const auto lock = hold_listening_lock("carol");
    EXPECT_TRUE(deliver_body("carol", "alice", "secret"));
    EXPECT_EQ(test::wait_child(impostor), 0);  // no frame reached it
    auto rows = spooled("carol");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "secret");
    test::close_descriptor(pipe_fds->first);
    test::close_descriptor(pipe_fds->second);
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
