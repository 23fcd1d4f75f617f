#include "common/fabric/listener.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <thread>

#include "common/fabric/frame.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/stop_mark.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "fabric_support.hpp"

using namespace talvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::Clock;
using test::in;
using test::take;

class ListenerTest : public test::FabricTest {
protected:
    // A raw client that writes one frame and leaves the connection open.
    Socket send_frame(std::uint16_t port, std::string_view from, std::string_view body) {
        auto client = connect_loopback(port, in(2s));
        EXPECT_TRUE(client);
        EXPECT_TRUE(write_message(*client, from, body, in(2s)));
        return std::move(*client);
    }

    // The record of a perch whose listener is this process, as `poll --setup` writes it.
    void write_info(const std::string& id) {
        auto info = PerchRecord::create(id, "listen", static_cast<std::uint32_t>(current_pid()), "sess-1",
                                        PerchState::Live, 77, std::string("/work/p"));
        info.project_history.push_back({"p", "main", "2024-01-01", "2024-01-02"});
        test::write_text(info_file(id), perch_record_text(info));
    }
};

TEST_F(ListenerTest, BindingRegistersTheBoundAddressAndThisProcessAndWritesNoPerchFile) {
    auto listener = bind("alpha");
    ASSERT_NE(listener.port(), 0);
    EXPECT_EQ(lookup_address("alpha", root), loopback_address_text(listener.port()));
    EXPECT_EQ(lookup_pid("alpha", root), std::optional<std::uint32_t>(current_pid()));
    EXPECT_FALSE(fs::exists(perch_dir("alpha")));
}

TEST_F(ListenerTest, AWaitEndsAtTheDeadlineOrTheAcceptTimeOutWhicheverIsFirst) {
    auto listener = bind("alpha", 500ms);
    auto start = Clock::now();
    EXPECT_EQ(take(listener, in(100ms)), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s);
    start = Clock::now();
    EXPECT_EQ(take(listener, Clock::now() - 50ms), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s);

    auto short_slices = bind("beta", 150ms);
    start = Clock::now();
    EXPECT_EQ(take(short_slices, in(60s)), std::nullopt);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ListenerTest, ASenderThatConnectedBeforeTheCallIsServedEvenAfterTheDeadline) {
    auto listener = bind("alpha");
    auto client = send_frame(listener.port(), "bob", "hello\nthere");
    EXPECT_EQ(take(listener, Clock::now() - 1s), std::optional<Message>(Message{"bob", "hello\nthere"}));
    // The listener closes the connection in order once it has the frame.
    EXPECT_EQ(wait_peer_close(client, in(2s)), PeerEnd::closed);
}

TEST_F(ListenerTest, ClosingRemovesTheRowAndMarksThePerchBusyKeepingTheRecord) {
    write_info("alpha");
    const auto before = *parse_perch_record(test::read_text(info_file("alpha")));
    EXPECT_TRUE(bind("alpha").close());
    EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
    const std::string text = test::read_text(info_file("alpha"));
    auto after = parse_perch_record(text);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, PidValue::text("BUSY"));
    auto expected = before;
    expected.pid = PidValue::text("BUSY");
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(text, perch_record_text(expected));  // compact
}

// The record is written again from its typed form: what this version does not know is not kept.
TEST_F(ListenerTest, ClosingDropsRecordMembersThisVersionDoesNotKnow) {
    write_info("alpha");
    auto expected = *parse_perch_record(test::read_text(info_file("alpha")));
    std::string text = test::read_text(info_file("alpha"));
    text.insert(1, R"("later":{"x":1},)");
    test::write_text(info_file("alpha"), text);
    EXPECT_TRUE(bind("alpha").close());
    expected.pid = PidValue::busy();
    EXPECT_EQ(test::read_text(info_file("alpha")), perch_record_text(expected));
}

// Taking the perch down is close()'s work: a listener dropped without it leaves the row and the
// record as they were.
TEST_F(ListenerTest, TheDestructorAloneLeavesTheRowAndTheRecord) {
    write_info("alpha");
    const std::string before = test::read_text(info_file("alpha"));
    std::string address;
    {
        auto listener = bind("alpha");
        address = loopback_address_text(listener.port());
    }
    EXPECT_EQ(lookup_address("alpha", root), address);
    EXPECT_EQ(test::read_text(info_file("alpha")), before);
}

TEST_F(ListenerTest, AnExplicitCloseReportsItsResultAndLeavesNothingForTheDestructor) {
    write_info("alpha");
    {
        auto listener = bind("alpha");
        EXPECT_TRUE(listener.close());
        EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
        EXPECT_EQ(parse_perch_record(test::read_text(info_file("alpha")))->pid, PidValue::text("BUSY"));
        write_info("alpha");  // a new owner's record, after the close
        EXPECT_TRUE(listener.close());
    }
    EXPECT_NE(parse_perch_record(test::read_text(info_file("alpha")))->pid, PidValue::text("BUSY"));
}

TEST_F(ListenerTest, ClosingWithoutARecordOrWithAnUnreadableOneLeavesItAlone) {
    EXPECT_TRUE(bind("alpha").close());
    EXPECT_FALSE(fs::exists(info_file("alpha")));
    test::write_text(info_file("beta"), "{not json");
    EXPECT_TRUE(bind("beta").close());
    EXPECT_EQ(test::read_text(info_file("beta")), "{not json");
}

TEST_F(ListenerTest, KeepingThePerchStateLeavesRowAndRecordUntouched) {
    write_info("alpha");
    const std::string before = test::read_text(info_file("alpha"));
    std::string address;
    {
        auto listener = bind("alpha");
        address = loopback_address_text(listener.port());
        listener.keep_perch_state();
        EXPECT_TRUE(listener.close());
    }
    EXPECT_EQ(lookup_address("alpha", root), address);
    EXPECT_EQ(test::read_text(info_file("alpha")), before);
}

TEST_F(ListenerTest, AClosingListenerLeavesTheRowOfANewerListenerOfTheSameId) {
    auto older = std::make_optional(bind("alpha"));
    // The newer listener lives in another process, as it would in use.
    test::BackgroundProcess newer(test::fabric_helper(), {"listen", "alpha"});
    ASSERT_EQ(newer.read_line(20000), std::optional<std::string>("bound")) << newer.err();
    const auto newer_address = lookup_address("alpha", root);
    EXPECT_TRUE(older->close());
    EXPECT_EQ(lookup_pid("alpha", root), std::optional<std::uint32_t>(newer.pid()));
    EXPECT_EQ(lookup_address("alpha", root), newer_address);
}

// A newer listener of the perch has written its own pid into the record: the older one's close
// leaves the record as it is, as it leaves the newer one's registry row.
TEST_F(ListenerTest, ClosingLeavesARecordThatNamesAnotherProcess) {
    for (const auto& pid : {PidValue::number(static_cast<std::uint32_t>(current_pid()) + 1), PidValue::busy()}) {
        auto info = PerchRecord::create("alpha", "listen", 0, "sess-1", PerchState::Live, 77, std::nullopt);
        info.pid = pid;
        test::write_text(info_file("alpha"), perch_record_text(info));
        const std::string before = test::read_text(info_file("alpha"));
        auto listener = bind("alpha");
        EXPECT_TRUE(listener.close());
        EXPECT_EQ(test::read_text(info_file("alpha")), before);
    }
}

TEST_F(ListenerTest, TheListeningLockNamesItsListenerWhichTakesItOverFromAnOlderOne) {
    test::BackgroundProcess older(test::fabric_helper(), {"listen", "alpha"});
    ASSERT_EQ(older.read_line(20000), std::optional<std::string>("bound")) << older.err();
    EXPECT_EQ(listening_lock_holder("alpha", root), std::optional<std::uint32_t>(older.pid()));

    // Bound while the older one holds the lock exclusively: both hold it, and the lock still names
    // the older one, whatever the registry row says by now.
    auto newer = bind("alpha", 50ms);
    EXPECT_EQ(lookup_pid("alpha", root), std::optional<std::uint32_t>(current_pid()));
    EXPECT_TRUE(holds_listening_lock("alpha", root, current_pid()));
    EXPECT_TRUE(holds_listening_lock("alpha", root, older.pid()));
    EXPECT_FALSE(newer.holds_lock_exclusively());
    take(newer, in(0ms));
    EXPECT_EQ(listening_lock_holder("alpha", root), std::optional<std::uint32_t>(older.pid()));

    // Once the older one is gone, a wait takes the exclusive hold over.
    ASSERT_TRUE(test::kill_process(older.pid()));
    older.wait();
    for (const auto give_up = in(20s); !newer.holds_lock_exclusively() && Clock::now() < give_up;)
        take(newer, in(50ms));
    EXPECT_TRUE(newer.holds_lock_exclusively());
    EXPECT_EQ(listening_lock_holder("alpha", root), std::optional<std::uint32_t>(current_pid()));
    EXPECT_TRUE(newer.close());
    EXPECT_EQ(listening_lock_holder("alpha", root), std::nullopt);
    EXPECT_FALSE(holds_listening_lock("alpha", root, current_pid()));
}

TEST_F(ListenerTest, ASilentClientHoldsTheListenerNoLongerThanTheFrameBound) {
    auto listener = bind("alpha");
    auto silent = connect_loopback(listener.port(), in(2s));
    ASSERT_TRUE(silent);
    // Dropped at the frame's bound, not at the call's deadline: the bound only tells the two apart.
    const auto start = Clock::now();
    EXPECT_EQ(take(listener, in(60s)), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);
    // The dropped client is reset; the next sender is served.
    EXPECT_EQ(wait_peer_close(*silent, in(2s)), PeerEnd::failed);
    auto client = send_frame(listener.port(), "", "next");
    EXPECT_EQ(take(listener, in(2s)), std::optional<Message>(Message{"", "next"}));
}

TEST_F(ListenerTest, ARefusedFrameYieldsNothingAndResetsItsSender) {
    auto listener = bind("alpha");
    for (const std::string& raw :
         {std::string("\x01\x00\x00\x01", 4), std::string("\0\0\0\x02\xff\n", 6), std::string("\0\0\0\x09short", 9)}) {
        auto client = connect_loopback(listener.port(), in(2s));
        ASSERT_TRUE(client);
        const std::array<std::string_view, 1> parts = {raw};
        ASSERT_TRUE(write_all(*client, parts, in(2s)));
        if (raw.size() == 9) test::shut_down_sending(client->fd());  // cut short
        EXPECT_EQ(take(listener, in(5s)), std::nullopt);
        EXPECT_EQ(wait_peer_close(*client, in(2s)), PeerEnd::failed);
    }
}

TEST_F(ListenerTest, AFrameWhoseSenderAlreadyGaveUpIsDropped) {
    auto listener = bind("alpha");
    auto client = send_frame(listener.port(), "bob", "late");
    reset_on_close(client);
    client.close();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(take(listener, in(2s)), std::nullopt);
}

TEST_F(ListenerTest, AMessageIsConfirmedOnlyByAnExplicitCallThatReportsALateSender) {
    auto listener = bind("alpha");
    // Dropped unconfirmed: the sender sees a reset.
    auto dropped = send_frame(listener.port(), "bob", "one");
    { auto message = listener.blocking_until(in(2s)); ASSERT_TRUE(message); }
    EXPECT_EQ(wait_peer_close(dropped, in(2s)), PeerEnd::failed);
    // A sender that gave up between the read and the confirmation is reported.
    auto impatient = send_frame(listener.port(), "bob", "two");
    auto message = listener.blocking_until(in(2s));
    ASSERT_TRUE(message);
    reset_on_close(impatient);
    impatient.close();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(message->confirm());
    EXPECT_TRUE(message->confirm());  // a second call does nothing
}

TEST_F(ListenerTest, BadIdsAreRefusedBeforeAnythingIsBoundOrCreated) {
    for (const std::string id : {"", ".", "..", "a/b", "../x"}) {
        auto listener = Listener::bind(id, std::nullopt);
        ASSERT_FALSE(listener) << id;
        EXPECT_TRUE(listener.error().message.starts_with("INVALID_ID:"));
    }
    EXPECT_TRUE(fs::is_empty(root));
}

// A stop mark names a process by its id and start time within one boot. Where it names this
// process, neither a bind nor an early hold of the lock listens for the perch: nothing is
// registered and the lock is let go. The same line in a mark of another boot, a line of another
// process that has or had this id, and the mark of a stop made by this very process name nobody
// that listens here.
TEST_F(ListenerTest, AStopMarkThatNamesThisProcessKeepsItFromListening) {
    const auto start = process_start_time(current_pid());
    ASSERT_TRUE(start);
    const std::string boot = "boot " + boot_identity().value_or("-") + "\n";
    const std::string self = fmt::format("{} {}\n", current_pid(), *start);
    struct Case {
        std::string name;
        std::optional<std::string> mark;  // none: the stop's own, written by this process
        bool refused;
    };
    const Case cases[] = {
        {"naming this process", boot + "1 1\n" + self, true},
        {"of another boot", "boot another\n" + self, false},
        {"naming another process of this id", boot + fmt::format("{} {}\n", current_pid(), *start + 1), false},
        {"of a stop made by this process", std::nullopt, false},
    };
    const fs::path lock = listening_lock_path("alpha", root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mark) {
            test::write_text(stop_mark_path("alpha", root), *c.mark);
        } else {
            StopTable table;
            ASSERT_TRUE(write_stop_mark("alpha", root, table));
        }
        // As a poll does: the early hold goes to the bind, which takes a hold of its own without one.
        auto held = Listener::hold_lock("alpha");
        auto listener = Listener::bind("alpha", std::nullopt, held ? std::move(*held) : HolderLock{});
        EXPECT_EQ(!held, c.refused);
        EXPECT_EQ(!listener, c.refused);
        if (held || listener) {
            if (listener) {
                EXPECT_TRUE(listener->close());
            }
            continue;
        }
        for (const auto& error : {held.error(), listener.error()})
            EXPECT_EQ(error.message, "STOPPED_BEFORE_START: a stop of alpha began after this process started, so it "
                                     "does not listen for alpha");
        EXPECT_FALSE(lock_held_by(lock, current_pid()).value_or(true));
        EXPECT_FALSE(lookup_row("alpha", root));
    }
}

}  // namespace
