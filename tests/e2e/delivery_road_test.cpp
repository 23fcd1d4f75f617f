// The road of a message under faults, end to end: real `talvo send`, `talvo poll`, `talvo ring`
// and `_psyche-wrapper` processes in a temporary home, listeners and wrappers killed where it hurts
// most.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/base/sqlite.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

using namespace talvo::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The bodies still pending in the perch's spool.
std::multiset<std::string> pending(const std::string& id) {
    std::multiset<std::string> bodies;
    if (auto rows = talvo::peek_all(id, talvo::talvery_dir()))
        for (const auto& row : *rows) bodies.insert(row.body);
    return bodies;
}

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
    for (const auto give_up = Clock::now() + bound; Clock::now() < give_up;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class DeliveryRoadTest : public ::testing::Test {
protected:
    fs::path root() const { return talvo::talvery_dir(); }


    // The bodies of the rows a drain has marked delivered.
    std::set<std::string> delivered(const std::string& id) {
        std::set<std::string> bodies;
        auto db = talvo::Database::open(root() / id / "spool.db");
        if (!db) return bodies;
        auto select = db->prepare("SELECT body FROM messages WHERE delivered = 1");
        if (!select) return bodies;
        while (true) {
            auto row = select->step();
            if (!row || !*row) break;
            if (auto body = select->column_text(0)) bodies.insert(*body);
        }
        return bodies;
    }

    // The body of a msg event line as the poll prints it (the bodies here need no escaping).
    static std::string body_of(const std::string& line) {
        const auto open = line.find('>');
        const auto close = line.rfind("</EVENT>");
        if (open == std::string::npos || close == std::string::npos || close < open) return line;
        return line.substr(open + 1, close - open - 1);
    }

    TempHome m_home;
};

TEST_F(DeliveryRoadTest, AListenerKilledBetweenTakingAMessageAndPrintingItLeavesItWithItsSender) {
    // The poll's standard output is a one-page pipe that is full already, so the poll takes the
    // frame and then blocks on writing its line, where it is killed.
    BlockedWriter poll(TALVO_BIN, {"poll", "bob"});
    if (!poll.started()) GTEST_SKIP() << "on Windows: no full pipe can be given to a child as its standard output";
    ASSERT_TRUE(eventually([&] { return talvo::lookup_pid("bob", root()) == static_cast<std::uint32_t>(poll.pid()); }));

    RunOptions message;
    message.stdin_text = "kept";
    BackgroundProcess sender(TALVO_BIN, {"send", "bob", "alice"}, message);
    const bool blocked = eventually([&] { return poll.blocked_on_output(); });
    poll.kill_and_reap();
    ASSERT_TRUE(blocked) << "the poll never blocked on its output";
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(pending("bob"), std::multiset<std::string>{"kept"});
}

TEST_F(DeliveryRoadTest, ARegistryThatIsNotADatabaseIsMovedAsideAndPollStarts) {
    fs::create_directories(root());
    write_text(root() / ".registry", "garbage, not a database\n");
    BackgroundProcess poll(TALVO_BIN, {"poll", "bob"});
    ASSERT_TRUE(poll.wait_for_err("READY:bob")) << poll.err();
    EXPECT_NE(poll.err().find("is not a database; moved it to"), std::string::npos) << poll.err();
    RunOptions message;
    message.stdin_text = "through";
    ASSERT_EQ(run_talvo({"send", "bob", "alice"}, message).exit_code, 0);
    EXPECT_EQ(poll.read_line(), R"(<EVENT type="msg" from="alice">through</EVENT>)");
    EXPECT_TRUE(pending("bob").empty());  // pushed, not spooled
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(root()))
        if (entry.path().filename().string().starts_with(".registry.unreadable-")) aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "garbage, not a database\n");
}

TEST_F(DeliveryRoadTest, RingOnAPerchWhosePollRunsGivesThePollItsRowBack) {
    BackgroundProcess poll(TALVO_BIN, {"poll", "alice"});
    ASSERT_TRUE(poll.wait_for_err("READY:alice")) << poll.err();
    const auto poll_row = talvo::lookup_row("alice", root());
    ASSERT_TRUE(poll_row);

    RunOptions ask;
    ask.stdin_text = "ping?";
    ask.env = {{"TALVO_RING_TIMEOUT_SECS", "20"}};
    BackgroundProcess ring(TALVO_BIN, {"ring", "bob", "alice"}, ask);
    ASSERT_TRUE(ring.wait_for_err("RING:bob")) << ring.err();
    const auto ring_row = talvo::lookup_row("alice", root());
    ASSERT_TRUE(ring_row);
    EXPECT_EQ(ring_row->pid, ring.pid());

    // Someone else's message meanwhile is left to the poll (through the spool).
    RunOptions other;
    other.stdin_text = "meanwhile";
    ASSERT_EQ(run_talvo({"send", "alice", "carol"}, other).exit_code, 0);
    EXPECT_EQ(poll.read_line(), R"(<EVENT type="msg" from="carol">meanwhile</EVENT>)");

    RunOptions answer;
    answer.stdin_text = "pong";
    ASSERT_EQ(run_talvo({"send", "alice", "bob"}, answer).exit_code, 0);
    EXPECT_EQ(ring.read_line(), R"(<EVENT type="msg" from="bob">pong</EVENT>)");
    EXPECT_EQ(ring.wait(), 0);
    EXPECT_EQ(talvo::lookup_row("alice", root()), poll_row);

    RunOptions after;
    after.stdin_text = "after the ring";
    ASSERT_EQ(run_talvo({"send", "alice", "carol"}, after).exit_code, 0);
    EXPECT_EQ(poll.read_line(), R"(<EVENT type="msg" from="carol">after the ring</EVENT>)");
}

TEST_F(DeliveryRoadTest, ARingEndedByASignalGivesThePollItsRowBack) {
    BackgroundProcess poll(TALVO_BIN, {"poll", "alice"});
    ASSERT_TRUE(poll.wait_for_err("READY:alice")) << poll.err();
    const auto poll_row = talvo::lookup_row("alice", root());
    ASSERT_TRUE(poll_row);

    SKIP_UNLESS_STOP_REQUESTS_REACH();
    for (const auto& [name, request] : stop_requests()) {
        SCOPED_TRACE(name);
        RunOptions ask;
        ask.stdin_text = "ping?";
        ask.env = {{"TALVO_RING_TIMEOUT_SECS", "60"}};
        BackgroundProcess ring(TALVO_BIN, {"ring", "bob", "alice"}, ask);
        ASSERT_TRUE(ring.wait_for_err("RING:bob")) << ring.err();
        ASSERT_EQ(talvo::lookup_row("alice", root())->pid, ring.pid());
        ASSERT_TRUE(request(ring.pid()));
        EXPECT_EQ(ring.wait(), 1);
        EXPECT_EQ(talvo::lookup_row("alice", root()), poll_row);

        // The poll is pushed to again, not reached through its spool.
        RunOptions after;
        after.stdin_text = "after " + name;
        ASSERT_EQ(run_talvo({"send", "alice", "carol"}, after).exit_code, 0);
        EXPECT_EQ(poll.read_line(), "<EVENT type=\"msg\" from=\"carol\">" + after.stdin_text + "</EVENT>");
        EXPECT_TRUE(pending("alice").empty());
    }
}

TEST_F(DeliveryRoadTest, WithTheListenerKilledAtRandomNoMessageSentIsLost) {
    constexpr int SENDERS = 4;
    constexpr int EACH = 50;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(0, 150);

    std::mutex lock;
    std::vector<std::string> sent;
    std::atomic<int> senders_left{SENDERS};
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([&, s] {
            try {
                for (int m = 0; m < EACH; ++m) {
                    RunOptions options;
                    options.stdin_text = "s" + std::to_string(s) + "-m" + std::to_string(m);
                    if (run_talvo({"send", "bob", "alice"}, options).exit_code == 0) {
                        std::lock_guard guard(lock);
                        sent.push_back(options.stdin_text);
                    }
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            --senders_left;
        });

    std::multiset<std::string> printed;
    int kills = 0;
    // A failure here still lets the senders end and be joined below.
    try {
        while (senders_left > 0) {
            BackgroundProcess poll(TALVO_BIN, {"poll", "bob", "--timeout", "50"});
            if (!poll.wait_for_err("READY:bob")) {
                ADD_FAILURE() << poll.err();
                break;
            }
            const auto kill_at = Clock::now() + std::chrono::milliseconds(kill_after_ms(random));
            for (auto now = Clock::now(); now < kill_at; now = Clock::now()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now).count();
                if (auto line = poll.read_line(static_cast<int>(left) + 1)) printed.insert(body_of(*line));
            }
            kill_process(poll.pid());
            poll.wait();
            while (auto line = poll.read_line(0)) printed.insert(body_of(*line));
            ++kills;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    for (auto& sender : senders) sender.join();

    const auto waiting = pending("bob");
    const auto drained = delivered("bob");
    ASSERT_FALSE(sent.empty());
    for (const auto& body : sent)
        EXPECT_TRUE(printed.contains(body) || waiting.contains(body))
            << body << " was reported sent, yet is neither printed nor pending"
            << (drained.contains(body) ? " (a drain marked it delivered)" : "");
    RecordProperty("kills", kills);
    RecordProperty("printed", static_cast<int>(printed.size()));
    RecordProperty("spooled", static_cast<int>(waiting.size()));
}

// Set in the copy of this program that runs in namespaces of its own.
constexpr const char* IN_NAMESPACES = "TALVO_TEST_IN_NAMESPACES";

std::optional<fs::path> first_program(std::initializer_list<const char*> candidates) {
    for (const char* candidate : candidates)
        if (fs::exists(candidate)) return fs::path(candidate);
    return std::nullopt;
}

// Runs the current test again, in a copy of this program that is the init of new process, network
// and mount namespaces with a /proc of its own; none when such namespaces cannot be made here.
std::optional<RunResult> rerun_in_namespaces() {
    const auto unshare = first_program({"/usr/bin/unshare", "/bin/unshare"});
    if (!unshare) return std::nullopt;
    const std::vector<std::string> prefix = {"-p", "-n", "-m", "-f", "--mount-proc"};
    auto probe = prefix;
    probe.push_back("/bin/true");
    if (run_program(unshare->string(), probe).exit_code != 0) return std::nullopt;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto args = prefix;
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.push_back(fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name()));
    RunOptions options;
    options.env[IN_NAMESPACES] = "1";
    options.timeout_ms = 100000;  // inside CTest's own bound, so that a hang is reported as one
    return run_program(unshare->string(), args, options);
}

// False when the setting cannot be written (a /proc/sys mounted read-only, say).
bool write_proc_setting(const char* file, const std::string& value) {
    std::ofstream out(file);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
}

// In a process namespace a poll of another perch can be given the very pid of a listener that was
// killed, and in a network namespace its port: the registry row then names a process that holds the
// row's port. Neither makes it the listener of the dead one's perch.
TEST(DeliveryNamespaceTest, APollGivenThePidAndThePortOfAKilledListenerGetsNoneOfItsMessages) {
    SKIP_ON_WINDOWS("process and network namespaces are Linux's");
    if (std::getenv(IN_NAMESPACES) == nullptr) {
        const auto run = rerun_in_namespaces();
        if (!run) GTEST_SKIP() << "no process and network namespaces can be made here (needs unshare and root)";
        if (run->out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run->out;
        EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
        return;
    }
    // A new network namespace has its loopback down; the system hands out one port only, until the
    // second listener has it.
    const auto ip = first_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (!ip) GTEST_SKIP() << "no `ip` program to bring the namespace's loopback up";
    ASSERT_EQ(run_program(ip->string(), {"link", "set", "lo", "up"}).exit_code, 0);
    if (!write_proc_setting("/proc/sys/net/ipv4/ip_local_port_range", "47321 47321"))
        GTEST_SKIP() << "the namespace's port range cannot be set here";
    TempHome home;
    const auto root = talvo::talvery_dir();

    BackgroundProcess bob(TALVO_BIN, {"poll", "bob", "--setup"});
    ASSERT_TRUE(bob.wait_for_err("READY:bob listening on 127.0.0.1:47321", 30000)) << bob.err();
    const int bob_pid = bob.pid();
    ASSERT_TRUE(kill_process(bob_pid));
    bob.wait();
    // The next process gets bob's pid, and its listener bob's port.
    if (!write_proc_setting("/proc/sys/kernel/ns_last_pid", std::to_string(bob_pid - 1)))
        GTEST_SKIP() << "the namespace's next pid cannot be set here";
    BackgroundProcess carol(TALVO_BIN, {"poll", "carol", "--setup"});
    ASSERT_TRUE(carol.wait_for_err("READY:carol listening on 127.0.0.1:47321", 30000)) << carol.err();
    ASSERT_EQ(carol.pid(), bob_pid);
    ASSERT_EQ(talvo::lookup_row("bob", root)->pid, bob_pid);
    // Ports for the senders' ends.
    ASSERT_TRUE(write_proc_setting("/proc/sys/net/ipv4/ip_local_port_range", "40000 47000"));

    RunOptions for_bob;
    for_bob.stdin_text = "for bob";
    const RunResult sent = run_talvo({"send", "bob", "alice"}, for_bob);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(pending("bob"), std::multiset<std::string>{"for bob"});
    // Sent after bob's message was handed over: the first line carol prints.
    RunOptions for_carol;
    for_carol.stdin_text = "for carol";
    EXPECT_EQ(run_talvo({"send", "carol", "alice"}, for_carol).exit_code, 0);
    EXPECT_EQ(carol.read_line(), R"(<EVENT type="msg" from="alice">for carol</EVENT>)");
}

// A live agent's Psyche fed by 8 senders while its wrapper is killed at random and started again.
class WrapperRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_GIT();
        make_repo(m_repo, "feat: stuff");
        m_fake.script("default", "out", "ok");
        // Long enough that many kills land inside a turn.
        m_fake.script("default", "delay", "0.1");
    }

    // The Self's perch (its host alive: this process) and the Psyche's nested perch, both up.
    void prepare_perches() {
        write_text(talvo::info_file("alpha"),
                   talvo::perch_record_text(talvo::PerchRecord::create(
                       "alpha", "live", 4242, "outer-session", talvo::PerchState::Live,
                       static_cast<std::uint32_t>(talvo::current_pid()), m_repo.string())));
        write_text(talvo::ready_file("alpha"), "");
        const fs::path nested = talvo::nested_perch_dir("alpha", "alpha-psyche");
        write_text(talvo::info_file_at(nested),
                   talvo::perch_record_text(talvo::PerchRecord::create("alpha-psyche", "listen", 1, "",
                                                                  talvo::PerchState::Psyche, std::nullopt, std::nullopt)));
        write_text(talvo::ready_file_at(nested), "");
    }

    // Started as a hand-off successor, on a session of its own, so that its life goes to
    // messages rather than to a fresh session's first turn.
    std::unique_ptr<BackgroundProcess> start_wrapper() {
        EXPECT_TRUE(talvo::write_wrapper_state("alpha-psyche", {.session_uuid = "0123abcd-1111-4222-8333-444455556666",
                                                                .gen = 1,
                                                                .last_fresh_launch_epoch = static_cast<std::uint64_t>(std::time(nullptr)),
                                                                .pulse_psyche = false}));
        auto env = m_fake.env();
        env["TALVO_SESSION_ID"] = "outer-session";
        env["QEL_WRAPPER_HANDOFF"] = "1";
        RunOptions options = talvo_env(env);
        options.cwd = m_repo;
        return std::make_unique<BackgroundProcess>(
            TALVO_BIN, std::vector<std::string>{"_psyche-wrapper", "alpha", "0", "1", "psy-sess", "0"}, options);
    }

    GitHome m_home;
    fs::path m_repo = m_home.root() / "webapp";
    FakeClaude m_fake;
};

TEST_F(WrapperRoadTest, WithTheWrapperKilledAtRandomEveryMessageSentReachesAFinishedTurnOrIsPending) {
    constexpr int SENDERS = 8;
    constexpr int EACH = 30;
    constexpr auto SENDING = 20s;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_ms(300, 3000);
    std::bernoulli_distribution by_sigterm(0.3);
    prepare_perches();

    std::mutex lock;
    std::vector<std::string> sent;
    std::atomic<int> senders_left{SENDERS};
    std::vector<std::thread> senders;
    const auto stop_at = Clock::now() + SENDING;
    for (int s = 0; s < SENDERS; ++s)
        senders.emplace_back([&, s] {
            std::mt19937 pace(seed + static_cast<unsigned>(s) + 1);
            std::uniform_int_distribution<int> pause_ms(0, 2 * std::chrono::milliseconds(SENDING).count() / EACH);
            for (int m = 0; m < EACH && Clock::now() < stop_at; ++m) {
                RunOptions options;
                options.stdin_text = fmt::format("s{}-m{:03}", s, m);
                if (run_talvo({"send", "alpha-psyche", "bob"}, options).exit_code == 0) {
                    std::lock_guard guard(lock);
                    sent.push_back(options.stdin_text);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(pace)));
            }
            --senders_left;
        });

    int kills = 0;
    while (senders_left > 0) {
        auto wrapper = start_wrapper();
        const auto kill_at = Clock::now() + std::chrono::milliseconds(kill_after_ms(random));
        while (senders_left > 0 && Clock::now() < kill_at) std::this_thread::sleep_for(10ms);
        if (by_sigterm(random)) request_stop(wrapper->pid());
        else kill_process(wrapper->pid());
        wrapper->wait();
        ++kills;
    }
    for (auto& sender : senders) sender.join();
    // What the last wrapper's turn had in hand is ended with it.
    EXPECT_TRUE(eventually([&] { return m_fake.running().empty(); }, 10s)) << "a turn outlived its wrapper";

    // A turn counts once its wrapper saw its program end: each "[MSG]" line of the wrapper log
    // names the message of the turn it begins, the "[PSYCHE] resume" line its end; a wrapper
    // killed in between logs no end (a program left running after it would still finish, unseen).
    const std::regex body_shape(R"(\bs\d-m\d{3}\b)");
    std::set<std::string> prompted;
    int turns = 0;
    {
        std::istringstream log(read_text(talvo::qel_home() / "logs" / "psyche-wrapper-alpha.log"));
        std::optional<std::string> in_turn;
        for (std::string line; std::getline(log, line);) {
            std::smatch body;
            if (line.find("] [MSG] from=") != std::string::npos && std::regex_search(line, body, body_shape)) {
                in_turn = body.str();
            } else if (line.find("] wrapper started ") != std::string::npos) {
                in_turn.reset();
            } else if (line.find("] [PSYCHE] resume (exit=") != std::string::npos && in_turn) {
                prompted.insert(*std::exchange(in_turn, std::nullopt));
                ++turns;
            }
        }
    }
    const auto waiting = pending("alpha-psyche");
    ASSERT_FALSE(sent.empty());
    for (const auto& body : sent)
        EXPECT_TRUE(prompted.contains(body) || waiting.contains(body))
            << body << " was reported sent, yet reached no finished turn and is not pending";
    RecordProperty("kills", kills);
    RecordProperty("sent", static_cast<int>(sent.size()));
    RecordProperty("finished_turns", turns);
    RecordProperty("pending", static_cast<int>(waiting.size()));
}

}  // namespace
