// The Psyche wrapper's control steps run as the built program: `_psyche-wrapper` in a temporary
// home with the fake `claude` on PATH, real git (where it can run) and SQLite, perches prepared by
// hand, and the built binary as its own `_echo-commune`, inner poll and hand-off successor.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/base/json.hpp"
#include "common/context/context_router.hpp"
#include "common/context/git_runner.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the Psyche wrapper in the background, steers it with spooled messages, dropped files and
// ready files, and judges it by its log and by the calls the fake claude recorded. The base
// fixture prepares a Self and a nested Psyche perch; start() launches the wrapper, send() queues
// input, logged() and turns_reach() wait for effects. The derived fixtures add an aged sentinel, a
// running Self poll, a reader of signoffs or an installed successor. Since the wrapper works on
// its own time, tests wait for a log line or a finished turn before taking the next step.
constexpr std::string_view SELF_SESSION = "0123abcd-1111-4222-8333-444455556666";
constexpr std::string_view PRIOR_SESSION = "12345678-1234-1234-1234-123456789012";

// The condition is tried about every 20 ms and at least once, even with a limit of zero, so it
// must be harmless to repeat. The result is false once a check fails after the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class WrapperControlE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_repo_if_git(project, "feat: start");
        // The Self's record and ready file have to be there before the wrapper starts: with the
        // ready file missing it takes the Self for gone and begins to sign off.
        self_record(std::string(SELF_SESSION));
        test::write_text(ready_file("agent"), "");
        const fs::path nested = nested_perch_dir("agent", "agent-psyche");
        test::write_text(info_file_at(nested), perch_record_text(PerchRecord::create("agent-psyche", "psyche", 1, "",
                                                                                PerchState::Psyche, std::nullopt,
                                                                                std::nullopt)));
        test::write_text(ready_file_at(nested), "");
        // The Psyche's record lies in the folder nested below agent, but its sentinel is looked
        // for in this flat one, which the sentinel fixture also mounts over.
        fs::create_directories(perch_dir("agent-psyche"));
    }
    void TearDown() override {
        // Tests that saw the wrapper exit reset the pointer, so only one still running gets a
        // signoff here.
        if (wrapper && wrapper->pid() > 0) finish();
    }

    // The Self's flat record: alive through this test process as its host session.
    void self_record(const std::string& session) {
        test::write_text(info_file("agent"),
                         perch_record_text(PerchRecord::create("agent", "live", 1, session, PerchState::Live,
                                                          static_cast<std::uint32_t>(current_pid()), project.string())));
    }

    test::RunOptions options() const {
        auto options = test::talvo_env(fake.env());
        options.cwd = project;
        // Read at each call, so git_missing has to be set before start().
        if (git_missing) options.env["PATH"] = test::FakeClaude::path_with_fake_without_git();
        return options;
    }
    void start(const std::string& period = "0", const std::string& program = TALVO_BIN) {
        // The new process is started before the old object is destroyed. A test that starts a
        // second wrapper has to wait for the first and reset the pointer beforehand.
        wrapper = std::make_unique<test::BackgroundProcess>(
            program, std::vector<std::string>{"_psyche-wrapper", "agent", period, "1", "agent-psyche-1", "0"},
            options());
    }
    // Ends the wrapper through a signoff and gives its exit status.
    int finish() {
        send("agent-psyche", R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)");
        // If the signoff could not be sent, this still waits out its limit, because a failed
        // ASSERT in send() leaves only send().
        const int status = wrapper->wait(60000);
        wrapper.reset();
        return status;
    }
    // Returns void because ASSERT_EQ needs that. A failure is recorded, but the calling test goes
    // on to its next line.
    void send(const std::string& target, const std::string& body, const std::string& from = "agent") const {
        auto o = options();
        o.stdin_text = body;
        ASSERT_EQ(test::run_talvo({"send", target, from}, o).exit_code, 0);
    }

    static std::string log() {
        const fs::path path = wrapper_log_path("agent");
        // The wrapper may not have created its log yet; an empty text lets logged() keep waiting.
        return fs::exists(path) ? test::read_text(path) : std::string();
    }
    // Counts over the whole log, which a later wrapper in the same home continues, so a repeated
    // line needs its total number in times. The word "starting" in the awaited lines keeps
    // iteration 1 from matching 10.
    static bool logged(const std::string& text, std::size_t times = 1) {
        return eventually([&] { return test::count_of(log(), text) >= times; });
    }
    // The fake's calls that were Psyche turns (the fresh session's first call is not one).
    std::vector<test::FakeClaudeCall> resumed_turns() const {
        std::vector<test::FakeClaudeCall> turns;
        for (auto& call : fake.calls())
            if (std::find(call.argv.begin(), call.argv.end(), "--resume") != call.argv.end()) turns.push_back(call);
        return turns;
    }
    // n counts from 1, as turns[n - 1] is looked at; the size is tested first. Waiting for done
    // means that the turn has finished, not merely begun.
    bool turns_reach(std::size_t n) const {
        return eventually([&] {
            const auto turns = resumed_turns();
            return turns.size() >= n && turns[n - 1].done;
        });
    }

    test::GitHome home;
    test::FakeClaude fake;
    fs::path project = home.root() / "proj";
    // The programs run with git taken off their PATH.
    bool git_missing = false;
    // Declared last and so destroyed first, while the home and the fake that the process uses
    // still exist.
    std::unique_ptr<test::BackgroundProcess> wrapper;
};

TEST_F(WrapperControlE2ETest, ServesWithGitMissingAndWarnsOnce) {
    git_missing = true;
    start();
    // Each turn is awaited before the next message goes out, so message 2 has to arrive in the
    // second turn.
    for (int i = 1; i <= 2; ++i) {
        send("agent-psyche", fmt::format("message {}", i));
        ASSERT_TRUE(turns_reach(static_cast<std::size_t>(i))) << log();
    }
    EXPECT_NE(resumed_turns()[1].stdin_text.find("message 2"), std::string::npos);
    std::string_view warning = WARN_TRACKED_STORE_WITHOUT_GIT;
    warning.remove_suffix(1);  // the line feed
    // Two turns were served, so a warning given for each turn would be counted twice.
    EXPECT_EQ(test::count_of(wrapper->err(), std::string(warning)), 1u) << wrapper->err();
    EXPECT_FALSE(fs::exists(tracked_root() / ".git"));
}

TEST_F(WrapperControlE2ETest, ForcedEchoCommuneRunsNoTurn) {
    start();
    ASSERT_TRUE(logged("poll iteration 1 starting")) << log();
    send("agent-psyche", fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear",
                                     PRIOR_SESSION));
    // The second iteration begins after the first message has been dealt with, so the lines about
    // it can be read from one copy of the log.
    ASSERT_TRUE(logged("poll iteration 2 starting")) << log();
    const std::string text = log();
    EXPECT_NE(text.find("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self=true source=clear",
                                    PRIOR_SESSION)),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format(
                  "[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self=true source=clear",
                  PRIOR_SESSION)),
              std::string::npos);
    EXPECT_NE(text.find("[ECHO-FIRE] spawned _echo-commune pid="), std::string::npos);
    // The echo commune ran: it takes the agent's lock before anything else.
    EXPECT_TRUE(eventually([] { return fs::exists(perch_dir("agent") / ".echo-commune.lock"); }));
    // The control message was handled by the wrapper itself and did not reach the Psyche as a
    // prompt.
    EXPECT_TRUE(resumed_turns().empty());

    // Looks like the control message, but its session is no UUID. It is counted as received, fails
    // to parse and is then passed on as an ordinary message, which gives the first turn.
    const std::string bad = "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
    send("agent-psyche", bad);
    ASSERT_TRUE(turns_reach(1)) << log();
    EXPECT_NE(resumed_turns()[0].stdin_text.find(bad), std::string::npos);
    EXPECT_EQ(test::count_of(log(), "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"), 2u);
    EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\[FIRE-EC\] payload parse failed \(body_len=\d+\); falling through to MSG dispatch)")));
    // Still the one from the valid message; the malformed one started no echo commune.
    EXPECT_EQ(test::count_of(log(), "[ECHO-FIRE] spawned"), 1u);
}

class WrapperSentinelE2ETest : public WrapperControlE2ETest {
protected:
    void SetUp() override {
        WrapperControlE2ETest::SetUp();
        // The base SetUp has created the folder, and the mount covers it; the sentinel has to be
        // written afterwards to lie on the mounted file system.
        mount = std::make_unique<test::NoBirthTimeMount>(perch_dir("agent-psyche"));
        // A skip in SetUp keeps the test body from running, but TearDown still runs, here with no
        // wrapper started.
        if (!mount->mounted()) GTEST_SKIP() << "cannot mount a file system without creation times here";
        test::write_text(sentinel, "");
        // Only the modification time can be set back. A file system that keeps creation times
        // would still show the file as new, hence the mount.
        fs::last_write_time(sentinel, fs::file_time_type::clock::now() - 1000s);
    }
    void TearDown() override {
        // The wrapper is ended first, because it works in the mounted folder; only then is the
        // mount taken away.
        WrapperControlE2ETest::TearDown();
        mount.reset();
    }
    fs::path sentinel = perch_dir("agent-psyche") / ".more-done";
    std::unique_ptr<test::NoBirthTimeMount> mount;
};

TEST_F(WrapperSentinelE2ETest, OldSentinelFiresOnceAndIsGone) {
    start();
    ASSERT_TRUE(logged(fmt::format("[ECHO-FIRE] spawned _echo-commune pid="))) << log();
    // The session comes from the Self's record as SetUp wrote it.
    EXPECT_NE(log().find(fmt::format(" session={}", SELF_SESSION)), std::string::npos);
    // Checked right after the spawn line was seen, so the sentinel has to be gone by the time that
    // line is written.
    EXPECT_FALSE(fs::exists(sentinel));
    send("agent-psyche", "hello");
    ASSERT_TRUE(turns_reach(1));
    ASSERT_TRUE(logged("poll iteration 2 starting")) << log();
    // The second iteration has looked at the ready file too, so the single spawn counted next is
    // not just a matter of reading the log too early.
    EXPECT_TRUE(logged("ready file exists: true", 2)) << log();
    EXPECT_EQ(test::count_of(log(), "[ECHO-FIRE] spawned"), 1u);
}

TEST_F(WrapperSentinelE2ETest, SessionIdReadAsAnOptionStartsNone) {
    // Written over the record before the start. As an argument of _echo-commune this id would read
    // as an option, so the wrapper is to start nothing, yet still remove the sentinel.
    self_record("--forward-to-self");
    start();
    ASSERT_TRUE(logged("[ECHO-FIRE] cadence: no usable Self session id; sentinel dropped")) << log();
    EXPECT_FALSE(fs::exists(sentinel));
    EXPECT_EQ(test::count_of(log(), "[ECHO-FIRE] spawned"), 0u);
}

class WrapperDropE2ETest : public WrapperControlE2ETest {
protected:
    void SetUp() override {
        WrapperControlE2ETest::SetUp();
        auto o = options();
        // The Self's own poll notices files dropped into the project and announces them to the
        // Psyche, so the tests need only write the file.
        self_poll = std::make_unique<test::BackgroundProcess>(
            TALVO_BIN, std::vector<std::string>{"poll", "agent", "listen", "--live"}, o);
        ASSERT_TRUE(self_poll->wait_for_err("READY:agent")) << self_poll->err();
    }
    void TearDown() override {
        // The wrapper goes first and the poll after it. The poll may be null if SetUp stopped
        // early.
        WrapperControlE2ETest::TearDown();
        if (self_poll) self_poll->stop();
    }
    fs::path drop(const std::string& kind) const {
        // The links in the project's path are resolved because the log is searched for the exact
        // path. For commune the name is agent-commune.md.
        return fs::canonical(project) / ".claude" / fmt::format("agent-{}.md", kind);
    }
    std::string drop_path_text(const std::string& kind) const { return to_forward_slash(drop(kind)); }

    std::unique_ptr<test::BackgroundProcess> self_poll;
};

TEST_F(WrapperDropE2ETest, CommuneDropIsTurnedAndConsumed) {
    start();
    ASSERT_TRUE(logged("poll iteration 1 starting")) << log();
    test::write_text(drop("commune"), "<live-context>drop-live-marker</live-context>\nplus a note");
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] consumed kind=commune path={} (deleted)", drop_path_text("commune"))))
        << log();
    EXPECT_FALSE(fs::exists(drop("commune")));
    const auto turns = resumed_turns();
    // The deletion is logged after the turn, so the turn is already among the recorded calls.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_NE(turns[0].stdin_text.find("\nInbound commune envelope at "), std::string::npos) << turns[0].stdin_text;
    // The prompt holds the drop whole, the tagged part as well as the note after it.
    EXPECT_NE(turns[0].stdin_text.find("<live-context>drop-live-marker</live-context>\nplus a note"),
              std::string::npos);

    // A second announcement of the consumed drop finds nothing to do.
    send("agent-psyche", compose_file_drop_event("commune", drop_path_text("commune"), "agent"));
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] dropped kind=commune path={} (file gone)", drop_path_text("commune"))));
    EXPECT_EQ(resumed_turns().size(), 1u);
}

TEST_F(WrapperDropE2ETest, CommuneDropWritesItsLiveSliceDirectly) {
    SKIP_WITHOUT_GIT();
    start();
    ASSERT_TRUE(logged("poll iteration 1 starting")) << log();
    test::write_text(drop("commune"), "<live-context>drop-live-marker</live-context>\nplus a note");
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] consumed kind=commune path={} (deleted)", drop_path_text("commune"))))
        << log();
    // The consumed line has been seen, so the live part must already be stored in the agent's
    // worktree by then.
    const std::string live = test::read_text(agent_worktree_path("agent") / "live_context.md");
    const auto marker = parse_precedence_marker(live);
    ASSERT_TRUE(marker) << live;
    // The marker at the head of the stored text records where it came from; here that is the drop
    // itself.
    EXPECT_EQ(marker->source, "direct");
    EXPECT_NE(live.find("drop-live-marker"), std::string::npos);
}

TEST_F(WrapperDropE2ETest, CommuneDropStaysAfterAFailedOrOvertakenTurn) {
    start();
    ASSERT_TRUE(logged("poll iteration 1 starting")) << log();
    // Call 1 is the fresh session; call 2 the first turn, call 3 the second.
    fake.script("2", "exit", "1");
    test::write_text(drop("commune"), "first");
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] retained kind=commune path={} exit=1 (will retry on next consume)",
                                   drop_path_text("commune"))))
        << log();
    // A failed turn must not cost the Self its text, so the drop stays for a later attempt.
    EXPECT_EQ(test::read_text(drop("commune")), "first");

    // Announced again (the Self's poll does so once per appearance), the drop is written anew while
    // its turn runs.
    fake.script("3", "hold", "");
    send("agent-psyche", compose_file_drop_event("commune", drop_path_text("commune"), "agent"));
    // The recorded stdin shows that the turn already has the old text. Writing the file any
    // earlier could put the new text into this turn, and there would be no rewrite to detect.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake.dir() / "calls" / "3" / "stdin"); })) << log();
    test::write_text(drop("commune"), "third");
    // Only now may the held call end; the wrapper then finds a file other than the one it gave to
    // the turn and must not delete it.
    ASSERT_TRUE(fake.release(3));
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] retained kind=commune path={} (rewritten during the turn)",
                                   drop_path_text("commune"))))
        << log();
    // Index 1 is the held turn: it was given the old text, so deleting the file would have lost
    // the new one unread.
    EXPECT_NE(resumed_turns().at(1).stdin_text.find("first"), std::string::npos);
    // Kept, the rewritten drop is the next announcement's turn (the Self's poll may announce it as
    // well, and that turn takes it at once; a later announcement then finds it gone).
    send("agent-psyche", compose_file_drop_event("commune", drop_path_text("commune"), "agent"));
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] consumed kind=commune path={} (deleted)", drop_path_text("commune"))))
        << log();
    const auto turns = resumed_turns();
    // At least three and not exactly three, as the drop may be announced from two sides.
    ASSERT_GE(turns.size(), 3u) << log();
    EXPECT_NE(turns[2].stdin_text.find("third"), std::string::npos) << turns[2].stdin_text;
}

TEST_F(WrapperDropE2ETest, ForgedDropIsRefusedAndSignoffDropEndsTheLoop) {
    start();
    ASSERT_TRUE(logged("poll iteration 1 starting")) << log();
    // Lies in the right folder but carries another agent's name, so the folder alone does not make
    // a file the agent's own drop.
    const fs::path other = fs::canonical(project) / ".claude" / "other-commune.md";
    test::write_text(other, "not ours");
    send("agent-psyche", compose_file_drop_event("commune", to_forward_slash(other), "agent"), "intruder");
    ASSERT_TRUE(logged(fmt::format("[FILE-DROP] refused kind=commune path={} (not this agent's drop file)",
                                   to_forward_slash(other))))
        << log();
    // A refusal leaves the file as it was and, as the next check shows, puts none of it before the
    // Psyche.
    EXPECT_EQ(test::read_text(other), "not ours");
    EXPECT_TRUE(resumed_turns().empty());

    test::write_text(drop("signoff"), "last words");
    // No signoff message is sent here: the drop alone has to end the wrapper, with status 0.
    ASSERT_EQ(wrapper->wait(60000), 0) << log();
    wrapper.reset();
    EXPECT_FALSE(fs::exists(drop("signoff")));
    EXPECT_NE(log().find(fmt::format("[FILE-DROP] consumed kind=signoff path={} (deleted)", drop_path_text("signoff"))),
              std::string::npos);
    EXPECT_NE(log().find("file_drop signoff teardown — breaking inner-poll loop"), std::string::npos);
    const auto calls = fake.calls();
    // The last words have to reach the Psyche once, not again during the teardown.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const test::FakeClaudeCall& call) {
                                return call.stdin_text.find("FINAL COMMUNE:\nlast words") != std::string::npos;
                            }),
              1);
}

class WrapperOrphanE2ETest : public WrapperControlE2ETest {
protected:
    // Peeking leaves the messages in the spool, so this can be called repeatedly without changing
    // what a wrapper finds later. A spool that cannot be read gives an empty list.
    static std::vector<SpooledMessage> signoffs() {
        std::vector<SpooledMessage> found;
        if (auto rows = peek_all("agent-psyche", talvery_dir()))
            for (auto& row : *rows)
                if (row.body.starts_with(R"(<EVENT type="init_signoff")")) found.push_back(row);
        return found;
    }
};

TEST_F(WrapperOrphanE2ETest, GoneSelfIsDistilledThenSignedOff) {
    start("1");
    ASSERT_TRUE(logged("poll iteration 2 starting")) << log();
    // The record stays and still names a living process; the missing ready file alone makes the
    // Self count as gone.
    fs::remove(ready_file("agent"));
    ASSERT_EQ(wrapper->wait(60000), 0) << log();
    wrapper.reset();
    const std::string text = log();
    // Places in the log stand for order in time: the echo commune runs to its end, then the grace
    // period begins, then the signoff is delivered and the loop ends.
    const auto echo = text.find("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    const auto exit_line = text.find("[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=");
    const auto grace = text.find("entering grace period before INIT_SIGNOFF");
    const auto confirmed = text.find("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    const auto end = text.find("orphan confirmed, breaking inner-poll loop");
    ASSERT_NE(echo, std::string::npos) << text;
    EXPECT_LT(echo, exit_line);
    EXPECT_LT(exit_line, grace);
    EXPECT_LT(grace, confirmed);
    EXPECT_LT(confirmed, end);
    EXPECT_EQ(text.find("[FIRE-EC]"), std::string::npos);
    const auto rows = signoffs();
    // The wrapper left its loop without reading its own signoff, so the message is still in the
    // spool for the next wrapper to find.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        rows[0].body, std::regex(R"(^<EVENT type="init_signoff" timestamp="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" machine=")")))
        << rows[0].body;

    // A wrapper started afterwards does not sign off at once.
    test::write_text(ready_file("agent"), "");
    test::write_text(ready_file_at(nested_perch_dir("agent", "agent-psyche")), "");
    start();
    ASSERT_TRUE(logged("discarded 1 stale INIT_SIGNOFF(s) from spool for agent-psyche")) << log();
    // The log still holds the first wrapper's iteration 1, so the second one's start shows as the
    // second match.
    ASSERT_TRUE(logged("poll iteration 1 starting", 2)) << log();
    EXPECT_TRUE(signoffs().empty());
}

TEST_F(WrapperOrphanE2ETest, SelfBackWithinTheGraceStays) {
    start("1");
    ASSERT_TRUE(logged("poll iteration 2 starting")) << log();
    fs::remove(ready_file("agent"));
    ASSERT_TRUE(logged("entering grace period before INIT_SIGNOFF")) << log();
    // Written once the grace period has been logged, so the Self was seen as gone and comes back
    // before the final check.
    test::write_text(ready_file("agent"), "");
    ASSERT_TRUE(logged("Self parent recovered during grace period, continuing normally")) << log();
    const std::string text = log();
    // Waits for an iteration later than those in the copy: with three such lines in it, iteration
    // 4 has to start. That shows the loop going on after the recovery.
    ASSERT_TRUE(logged(fmt::format("poll iteration {} starting", test::count_of(text, "poll iteration") + 1)));
    EXPECT_TRUE(signoffs().empty());
    EXPECT_EQ(log().find("orphan confirmed"), std::string::npos);
}

class WrapperHandoffE2ETest : public WrapperControlE2ETest {
protected:
    void SetUp() override {
        WrapperControlE2ETest::SetUp();
        // Written as JSON, so that a Windows path's backslashes are escaped.
        const Json registry = {{"plugins", {{"qel@orrin", Json::array({{{"installPath", path_to_utf8(install)}}})}}}};
        // Names the install folder before anything lies in it. Each test puts its own file there
        // before start(), so the wrapper finds it from the beginning.
        test::write_text(fs::path(env_var("CLAUDE_CONFIG_DIR").value()) / "plugins" / "installed_plugins.json",
                         registry.dump());
    }
    void TearDown() override {
        WrapperControlE2ETest::TearDown();
        // A successor left by a failed check is no child of ours: end it by its recorded id.
        if (fs::exists(wrapper_pid_path("agent")))
            if (const auto pid = std::stoll("0" + test::read_text(wrapper_pid_path("agent"))); pid > 0) {
                const auto args = process_arguments(pid);
                // The pid may belong to an unrelated process by now, so its arguments have to show
                // a wrapper before it is killed.
                if (args && args->size() > 1 && (*args)[1] == "_psyche-wrapper") (void)kill_pid(pid);
            }
    }
    fs::path install = home.root() / "install";
    // The wrapper looks for its successor under the built program's own file name, which differs
    // between platforms.
    fs::path target = install / fs::path(TALVO_BIN).filename();
};

TEST_F(WrapperHandoffE2ETest, SuccessorTakesTheSessionOver) {
    fs::create_directories(install);
    fs::copy_file(TALVO_BIN, target);
    start();
    // No signoff was sent; the old wrapper leaves with status 0 because the successor has taken
    // over.
    ASSERT_EQ(wrapper->wait(60000), 0) << log();
    wrapper.reset();
    const std::string text = log();
    EXPECT_NE(text.find(fmt::format("HANDOFF wrapper: new target={}", path_to_utf8(target))), std::string::npos) << text;
    ASSERT_TRUE(logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json")) << log();

    const std::string pid_text = test::read_text(wrapper_pid_path("agent"));
    const auto successor = static_cast<std::int64_t>(std::stoll(pid_text));
    // stoll would accept a line feed or other text after the digits; turning the number back into
    // text shows that the file holds nothing else.
    EXPECT_EQ(pid_text, std::to_string(successor));
    EXPECT_TRUE(is_process_alive(successor));
    EXPECT_NE(text.find(fmt::format("HANDOFF wrapper: new pid={}, exiting", successor)), std::string::npos);
    // The leaving wrapper must not clear the ready files as it would at a real end, since the
    // successor goes on using both perches.
    EXPECT_TRUE(fs::exists(ready_file("agent")));
    EXPECT_TRUE(fs::exists(ready_file_at(nested_perch_dir("agent", "agent-psyche"))));

    send("agent-psyche", "after the hand-off");
    ASSERT_TRUE(turns_reach(1)) << log();
    const auto calls = fake.calls();
    // A third call would mean that the successor had opened a session of its own. The size also
    // guards the access to calls[1] below.
    ASSERT_EQ(calls.size(), 2u) << "a fresh session, then one resumed turn";
    const auto& fresh = calls[0].argv;
    const auto id = std::find(fresh.begin(), fresh.end(), "--session-id");
    ASSERT_NE(id, fresh.end());
    const auto resumed = std::find(calls[1].argv.begin(), calls[1].argv.end(), "--resume");
    ASSERT_NE(resumed, calls[1].argv.end());
    // The argument after --resume has to be the one that followed --session-id, so the
    // conversation begun by the old wrapper goes on.
    EXPECT_EQ(*(resumed + 1), *(id + 1));

    // The successor is not held in the fixture's wrapper pointer, so it gets its signoff here and
    // its end is watched through its pid.
    send("agent-psyche", R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)");
    EXPECT_TRUE(eventually([&] { return !is_process_alive(successor); }));
}

TEST_F(WrapperHandoffE2ETest, TargetThatIsNoProgramLeavesTheWrapperServing) {
    test::write_text(target, "this is no program\n");
    // The file has to be executable to be taken as a target at all; the attempt to run it is what
    // fails.
    fs::permissions(target, fs::perms::owner_all);
    start();
    // Four served messages give the wrapper several further chances to try the bad target again,
    // while the count below allows one attempt.
    for (int i = 1; i <= 4; ++i) {
        send("agent-psyche", fmt::format("message {}", i));
        ASSERT_TRUE(turns_reach(static_cast<std::size_t>(i))) << log();
    }
    const std::string text = log();
    EXPECT_EQ(test::count_of(text, "HANDOFF wrapper: new target="), 1u) << text;
    // Either outcome is accepted: the start itself may fail, or a process may be started and end
    // at once.
    EXPECT_TRUE(text.find("HANDOFF wrapper: spawn_detached returned err: ") != std::string::npos ||
                text.find(" exited at once") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("HANDOFF_DEFER"), std::string::npos);
}

}  // namespace
}  // namespace talvo
