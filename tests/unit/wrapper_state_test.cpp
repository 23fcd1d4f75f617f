/*
 * Checks how a wrapper's state is created, how it runs turns of the command-line program, and what
 * it leaves on disk. State comes from the arguments, or from a saved hand-off file when the
 * environment says the wrapper is a successor. A test then calls a step on it and reads back the
 * log, ledger, spool or perch folders. Turns run against a scripted fake `claude` found through
 * PATH, which also records the arguments and environment it was called with. The temporary home
 * and the environment must be in place before the state is created, because creation already reads
 * them.
 */
#include "live/wrapper/wrapper_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "common/base/clock.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/psyche_status.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "platform/utf8.hpp"
#include "git_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Accepted as a session id from a hand-off file, in contrast to the "--dangerous" text in the
// malformed cases.
const std::string UUID = "0123abcd-1111-4222-8333-444455556666";

// Whether the point is a reading of the monotonic clock taken between `before` and `after`, moved
// back by `ago`.
bool read_between(Clock::time_point point, Clock::time_point before, Clock::time_point after,
                  Clock::duration ago = Clock::duration::zero()) {
    // Both bounds move back by the same amount, so the window keeps its width. They are inclusive
    // because two readings of the clock may be equal.
    return before - ago <= point && point <= after - ago;
}

// Whole seconds from `since` to now, rounded up.
std::int64_t seconds_since(Clock::time_point since) {
    // Rounding up leaves room for the fraction lost when a point becomes a whole epoch second: 0.2
    // seconds elapsed allows a difference of 1.
    return std::chrono::ceil<std::chrono::seconds>(Clock::now() - since).count();
}

// The wall clock is pinned: each conversion is then exact but for its own reading of the monotonic
// clock, which lies between the two the test takes around it, however long the machine keeps the
// test waiting.
TEST(WrapperClockTest, EpochsBecomeMonotonicPointsAndBack) {
    const ScopedClock wall(talvo::now());
    // Read while the wall clock is pinned, so the conversions below work from this same second.
    const std::int64_t now = unix_now_or_stop();
    // Now, the future and ages that do not fit all give the monotonic now.
    for (const std::int64_t epoch : {now, now + 10, std::int64_t{9999999999}, std::numeric_limits<std::int64_t>::min(),
                                     -(std::int64_t{1} << 62)}) {
        const auto before = Clock::now();
        const auto point = epoch_to_instant(epoch);
        // The smallest 64-bit epoch would overflow when subtracted from now, and an age of about
        // 2^62 seconds does not fit in a count of nanoseconds. Both must fall back to the present
        // instead of wrapping.
        EXPECT_TRUE(read_between(point, before, Clock::now())) << epoch;
    }
    // Where the monotonic clock counts from boot, two days ago can lie before its zero on a
    // recently started machine. The signed time point still has to represent it.
    for (const std::int64_t age : {std::int64_t{3600}, std::int64_t{2 * 86400}}) {
        const auto before = Clock::now();
        const auto point = epoch_to_instant(now - age);
        EXPECT_TRUE(read_between(point, before, Clock::now(), std::chrono::seconds(age))) << age;
        // Back to an epoch: older by the whole seconds the monotonic clock has moved on since.
        const std::int64_t back = instant_to_epoch(point);
        EXPECT_LE(back, now - age);
        // If 0.3 seconds have passed since `before`, the allowance is 1, so both now - age and now
        // - age - 1 are accepted.
        EXPECT_GE(back, now - age - seconds_since(before));
    }
    const auto at = Clock::now();
    const std::int64_t back = instant_to_epoch(at);
    EXPECT_LE(back, now);
    EXPECT_GE(back, now - seconds_since(at));
}

TEST(WrapperLoopPiecesTest, PulseTriggerIsALineThatBeginsWithTheWordOnceTrimmed) {
    // The word may start any line, after spaces or tabs, and is matched with its case. The
    // envelope row matters most: a message that merely quotes the word starts with "<EVENT", so
    // another agent mentioning it does not set off a pulse.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"PULSE_TRIGGER (2026-01-01T00:00:00Z)\n", true},
        {"first line\n   PULSE_TRIGGER and more\n", true},
        {"\tPULSE_TRIGGER", true},
        {"x PULSE_TRIGGER\n", false},
        {R"(<EVENT type="msg" from="b">see PULSE_TRIGGER here</EVENT>)", false},
        {"pulse_trigger\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_pulse_trigger(text), expected) << text;
}

TEST(WrapperLoopPiecesTest, InnerPollArgumentsAndTheOneShotOverride) {
    using Args = std::vector<std::string>;
    // A period of zero leaves the interval option out altogether instead of passing 0.
    EXPECT_EQ(inner_poll_args("a-psyche", 0), (Args{"poll", "a-psyche", "listen", "--psyche", "--once"}));
    EXPECT_EQ(inner_poll_args("a-psyche", 1200),
              (Args{"poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}));

    test::TempHome home;
    WrapperState state = WrapperState::create({.self_id = "a", .period = 1200, .gen = 1, .session_name = "s"});
    // The override serves one selection and is then cleared: 120 comes first, then the regular
    // 1200.
    state.next_pulse_override = 120;
    EXPECT_EQ(state.select_pulse_period(), 120u);
    EXPECT_FALSE(state.next_pulse_override);
    EXPECT_EQ(state.select_pulse_period(), 1200u);
    state.period = 0;
    state.next_pulse_override = 90;
    // A period of zero does not suppress an override: 90 is used once, and the next selection is
    // back to 0.
    EXPECT_EQ(state.select_pulse_period(), 90u);
    EXPECT_EQ(state.select_pulse_period(), 0u);
}

// The state is not a member here, because several tests must write a file or set a variable before
// it is created.
class WrapperStateTest : public ::testing::Test {
protected:
    test::TempHome home;

    // The generations passed in differ from those in the saved files, so a test can tell which
    // source won.
    static WrapperState make(bool pulse = false, std::uint32_t gen = 5) {
        return WrapperState::create({.self_id = "alpha", .period = 60, .gen = gen, .session_name = "s", .pulse_psyche = pulse});
    }
    static void write_state_file(const WrapperHandoffState& state) {
        // A failed assertion in this helper returns from the helper only, so the calling test goes
        // on.
        ASSERT_TRUE(write_wrapper_state("alpha-psyche", state));
    }
};

TEST_F(WrapperStateTest, ColdStateFromTheCommandLine) {
    const WrapperState s = make(true);
    EXPECT_EQ(s.psyche_id, "alpha-psyche");
    // An empty session id is what a cold start looks like, and the malformed hand-off cases check
    // for it too.
    EXPECT_EQ(s.session_uuid, "");
    EXPECT_EQ(s.gen, 5u);
    EXPECT_TRUE(s.pulse_psyche);
    EXPECT_EQ(s.cli_binary, "claude");
    EXPECT_EQ(s.iteration, 0u);
    EXPECT_FALSE(s.hydrated_from_handoff);
    EXPECT_FALSE(s.live_ctx_route_in_flight);
    EXPECT_EQ(s.log_path, qel_home() / "logs" / "psyche-wrapper-alpha.log");
    // Creating the state also creates the log folder, which later log calls depend on.
    EXPECT_TRUE(fs::is_directory(s.log_path.parent_path()));
}

TEST_F(WrapperStateTest, HandOffStateLoadsOnlyForASuccessor) {
    // The saved generation and pulse both differ from the arguments used below (9 against 2, on
    // against off), so the hydrated values can only have come from the file.
    const WrapperHandoffState saved{.session_uuid = UUID, .gen = 9, .last_fresh_launch_epoch = 1000, .pulse_psyche = true};
    write_state_file(saved);
    {
        // A cold start leaves a previous wrapper's file alone and takes nothing from it.
        const WrapperState cold = make(false);
        EXPECT_FALSE(cold.hydrated_from_handoff);
        EXPECT_EQ(cold.session_uuid, "");
        EXPECT_EQ(read_wrapper_state("alpha-psyche"), saved);
    }
    // Set only after the cold check. From here to the end of the test, a new state counts as a
    // successor.
    test::ScopedEnv handoff("QEL_WRAPPER_HANDOFF", "1");
    const WrapperState hydrated = make(false, 2);
    EXPECT_TRUE(hydrated.hydrated_from_handoff);
    EXPECT_EQ(hydrated.session_uuid, UUID);
    EXPECT_EQ(hydrated.gen, 9u);
    EXPECT_TRUE(hydrated.pulse_psyche);
    // Republished for the readers that never delete it.
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), saved);
}

TEST_F(WrapperStateTest, MalformedHandOffStatesStartCold) {
    test::ScopedEnv handoff("QEL_WRAPPER_HANDOFF", "1");
    // The three texts are no JSON at all, a session id that could be read as an option once it is
    // placed on a command line, and an empty session id.
    for (const std::string& text :
         {std::string("{not json"),
          std::string(R"({"session_uuid":"--dangerous","gen":1,"last_fresh_launch_epoch":1,"pulse_psyche":true})"),
          std::string(R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":1})")}) {
        test::write_text(wrapper_state_path("alpha-psyche"), text);
        const WrapperState s = make();
        EXPECT_FALSE(s.hydrated_from_handoff) << text;
        EXPECT_EQ(s.session_uuid, "") << text;
        // A successor removes a state it cannot use, whereas a cold start leaves the file
        // untouched.
        EXPECT_FALSE(fs::exists(wrapper_state_path("alpha-psyche"))) << text;
    }
    // A state without the pulse member counts as off whatever the argument says.
    test::write_text(wrapper_state_path("alpha-psyche"),
                     R"({"session_uuid":")" + UUID + R"(","gen":1,"last_fresh_launch_epoch":9999999999})");
    const auto before = Clock::now();
    const WrapperState s = make(true);
    EXPECT_TRUE(s.hydrated_from_handoff);
    EXPECT_FALSE(s.pulse_psyche);
    // The saved epoch lies far in the future and is therefore taken as the present, by the same
    // rule as in the clock test.
    EXPECT_TRUE(read_between(s.last_fresh_launch, before, Clock::now()));
}

TEST_F(WrapperStateTest, LogLinesAndStreamBlocks) {
    const WrapperState s = make();
    s.log("hello");
    // This body makes three lines: the blank one in the middle is kept, but the final newline does
    // not add a fourth.
    s.log_stdio_block("[H] header:", "a\n\nb\n");
    s.log_stdio_block("[H] blank:", "  \n ");
    const std::string text = test::read_text(s.log_path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Collects only lines that end in a newline. The step moves `start` past the newline before
    // searching again, in that order, because the search begins at the new `start`.
    for (auto lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start))
        lines.push_back(text.substr(start, lf - start));
    // Seven lines: one for the message, a header with three body lines, and a header with the
    // single "(empty)" line.
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_TRUE(lines[0].ends_with("] hello"));
    // The time itself is unknown, so only the width of its stamp is compared.
    EXPECT_EQ(lines[0].size(), std::string("[00:00:00] hello").size());
    EXPECT_TRUE(lines[1].ends_with("] [H] header:"));
    EXPECT_EQ(lines[2], ">>>  a");
    EXPECT_EQ(lines[3], ">>>  ");
    EXPECT_EQ(lines[4], ">>>  b");
    EXPECT_TRUE(lines[5].ends_with("] [H] blank:"));
    EXPECT_EQ(lines[6], ">>>  (empty)");

    // A log whose folder is gone loses its lines quietly.
    WrapperState lost = make();
    lost.log_path = qel_home() / "missing" / "x.log";
    lost.log("dropped");
    lost.log_stdio_block("h", "b");
    EXPECT_FALSE(fs::exists(lost.log_path));
}

TEST_F(WrapperStateTest, ALongStreamLogsItsEndsAndTheLogRollsOverWhenFull) {
    const WrapperState s = make();
    // Fifty thousand numbered lines, a multi-byte character across the cut of the head.
    std::string body(LOG_BLOCK_HEAD_BYTES - 1, 'h');
    // The character takes two bytes, and the first is the last byte that fits in the head. Cutting
    // at exactly LOG_BLOCK_HEAD_BYTES would split it, so the head must stop one byte earlier.
    body += "\u00e9\n";
    for (int i = 0; i < 50000; ++i) body += "line " + std::to_string(i) + "\n";
    body += "the end";
    s.log_stdio_block("[PSYCHE] resume (exit=0):", body);
    const std::string text = test::read_text(s.log_path);
    // The numbered lines alone come to 538,890 bytes. The factor of three leaves room for the
    // prefix that is put before each short line.
    EXPECT_LT(text.size(), 3 * (LOG_BLOCK_HEAD_BYTES + LOG_BLOCK_TAIL_BYTES)) << text.size();
    EXPECT_NE(text.find(">>>  " + std::string(LOG_BLOCK_HEAD_BYTES - 1, 'h') + "\n"), std::string::npos);
    EXPECT_EQ(text.find("line 100\n"), std::string::npos);
    EXPECT_NE(text.find("line 49999\n>>>  the end\n"), std::string::npos);
    EXPECT_NE(text.find(fmt::format(" bytes left out, {} bytes in all ...]\n", body.size())), std::string::npos) << text;
    EXPECT_TRUE(is_valid_utf8(text));

    // A full log becomes the one older file and a new one begins; the older file before it goes.
    fs::path older = s.log_path;
    // += appends to the file name itself, where /= would have added a path component.
    older += ".1";
    test::write_text(older, "oldest");
    // A log of exactly this size already counts as full.
    test::write_text(s.log_path, std::string(WRAPPER_LOG_ROLL_BYTES, 'x'));
    s.log("after the roll");
    // The size shows that the full log took this name and that the six bytes of "oldest" are gone.
    EXPECT_EQ(fs::file_size(older), WRAPPER_LOG_ROLL_BYTES);
    EXPECT_TRUE(test::read_text(s.log_path).ends_with("] after the roll\n"));
    EXPECT_LT(fs::file_size(s.log_path), 100u);
}

TEST_F(WrapperStateTest, DrainDiscardsOnlyRawSignoffEnvelopes) {
    const WrapperState s = make();
    const fs::path root = talvery_dir();
    const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">x</EVENT>)";
    s.drain_stale_init_signoffs();
    EXPECT_FALSE(fs::exists(s.log_path));  // an empty spool logs nothing
    // Two of the five messages are raw sign-offs. The third only quotes one, escaped inside a
    // "msg" envelope, so a plain search for the type name would discard too much.
    for (const std::string& body : {std::string(R"(<EVENT type="echo_commune" from="a">e</EVENT>)"), signoff,
                                    std::string(R"(<EVENT type="msg" from="b">&lt;EVENT type="init_signoff"&gt;</EVENT>)"),
                                    signoff, std::string("plain")})
        ASSERT_TRUE(spool_message("alpha-psyche", "alpha", body, root));
    s.drain_stale_init_signoffs();
    auto rows = peek_all("alpha-psyche", root);
    ASSERT_TRUE(rows);
    // Five spooled minus two discarded. The echo, the quoting message and the plain text remain.
    ASSERT_EQ(rows->size(), 3u);
    for (const auto& row : *rows) EXPECT_NE(row.body, signoff);
    EXPECT_NE(test::read_text(s.log_path).find("discarded 2 stale INIT_SIGNOFF(s) from spool for alpha-psyche"),
              std::string::npos);
}

TEST_F(WrapperStateTest, CleanupTakesThePerchesDownAndItsOwnPidFileOnly) {
    const WrapperState s = make();
    const fs::path nested = nested_perch_dir("alpha", "alpha-psyche");
    // Covers the agent's own perch, the psyche's perch nested in it and the psyche's top-level
    // one. Cleanup takes away the "ready" marker in each but keeps info.json.
    for (const fs::path& perch : {perch_dir("alpha"), nested, perch_dir("alpha-psyche")}) {
        test::write_text(perch / "info.json", "{}");
        test::write_text(perch / "ready", "");
    }
    const fs::path pid_file = talvery_dir() / ".psyche-wrapper-alpha.pid";
    test::write_text(pid_file, "1\n");
    s.cleanup();
    for (const fs::path& perch : {perch_dir("alpha"), nested, perch_dir("alpha-psyche")}) {
        EXPECT_FALSE(fs::exists(perch / "ready")) << perch;
        EXPECT_TRUE(fs::exists(perch / "info.json")) << perch;
    }
    EXPECT_TRUE(fs::exists(pid_file));  // another process's
    // Now the file names this process, so the same call may remove it. The trailing newline does
    // not hinder the comparison, and the "ready" files being gone already does no harm.
    test::write_text(pid_file, std::to_string(::getpid()) + "\n");
    s.cleanup();
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(WrapperStateTest, StartMarksTheNestedPsycheOnlineKeepingOtherMembers) {
    const WrapperState s = make();
    const fs::path info = info_file_at(nested_perch_dir("alpha", "alpha-psyche"));
    // The pid starts out as a string and becomes a number in place. Comparing the whole text also
    // pins the order of the members and the unknown "extra" one.
    test::write_text(info, R"({"id":"alpha-psyche","pid":"BUSY","extra":[1]})");
    s.mark_psyche_online();
    EXPECT_EQ(test::read_text(info), R"({"id":"alpha-psyche","pid":)" + std::to_string(::getpid()) + R"(,"extra":[1]})");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// The order of the members matters: the home and the fake program must exist before the variables
// that refer to them, and all of these before the state. Destruction runs in reverse, so the
// environment is restored before the folders go.
class PsycheTurnTest : public ::testing::Test {
protected:
    test::GitHome home;
    test::FakeClaude fake;
    test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", fake.dir().string()};
    test::ScopedEnv path{"PATH", test::FakeClaude::path_with_fake()};
    // Stands for a session the wrapper itself was started from. The first turn test checks that
    // the child does not inherit it.
    test::ScopedEnv session{"TALVO_SESSION_ID", "outer"};
    WrapperState state = WrapperState::create({.self_id = "alpha", .period = 0, .gen = 1, .session_name = "s"});

    // A newly created state has an empty session id, and a turn needs one to resume.
    void SetUp() override { state.session_uuid = UUID; }
    std::vector<SessionEntry> ledger() const { return parse_session_lines(test::read_text(sessions_log_path("alpha"))); }
    std::string log() const { return test::read_text(state.log_path); }
};

TEST_F(PsycheTurnTest, AReplyCountsWhateverTheExitCodeAndEmptyOutputIsNone) {
    // Scripts are keyed by call number, so the turns below must run in this order.
    fake.script("1", "out", "hello");
    fake.script("1", "exit", "3");
    fake.script("2", "out", "");
    fake.script("3", "out", "  \n\n");
    fake.script("3", "err", "   \n");
    const auto first = state.resume_session_with_exit("msg one");
    EXPECT_EQ(first, (TurnResult{"hello", 3}));

    // No output at all gives no reply, which is distinct from the empty reply that blanks give
    // below.
    EXPECT_EQ(state.resume_session_with_exit("msg two"), (TurnResult{std::nullopt, 0}));
    EXPECT_NE(log().find("[PSYCHE] resume (exit=0): (no output)"), std::string::npos);

    // Blanks are a reply (empty), logged as such, with its row; the checked turn makes it none.
    EXPECT_EQ(state.resume_session_with_exit("msg three"), (TurnResult{"", 0}));
    EXPECT_NE(log().find("[PSYCHE] resume (exit=0):\n>>>  (empty)\n"), std::string::npos);
    EXPECT_EQ(log().find("[PSYCHE] resume stderr:"), std::string::npos);
    fake.script("4", "out", " \n");
    // The checked turn treats a blank reply as none, so its callers need not test for an empty
    // string.
    EXPECT_EQ(state.resume_session_checked("msg four"), std::nullopt);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The session variable is removed from the child's environment while others pass through, so
    // the environment is filtered rather than emptied.
    EXPECT_FALSE(calls[0].env.contains("TALVO_SESSION_ID"));
    EXPECT_TRUE(calls[0].env.contains("FAKE_CLAUDE_DIR"));
    // The arguments follow from the session id alone, so the message text does not appear among
    // them.
    EXPECT_EQ(calls[0].argv, resume_args(UUID));
    EXPECT_EQ(calls[0].argv.size(), 13u);
}

TEST_F(PsycheTurnTest, AReplyTurnGivesOnePulseRowPerSessionWhateverTheExitCode) {
    SKIP_WITHOUT_GIT();
    fake.script("1", "out", "hello");
    fake.script("1", "exit", "3");
    fake.script("2", "out", "");
    fake.script("3", "out", "  \n\n");
    EXPECT_EQ(state.resume_session_with_exit("msg one"), (TurnResult{"hello", 3}));
    EXPECT_EQ(ledger().size(), 1u);  // the "pulse" row follows a non-zero exit too
    (void)state.resume_session_with_exit("msg two");
    EXPECT_EQ(state.resume_session_with_exit("msg three"), (TurnResult{"", 0}));
    const auto rows = ledger();
    ASSERT_EQ(rows.size(), 1u);  // one row per session and trigger
    // The timestamp is compared with itself because its value is unknown. Only the session id and
    // the trigger are really checked.
    EXPECT_EQ(rows[0], (SessionEntry{rows[0].ts, UUID, "pulse"}));
}

TEST_F(PsycheTurnTest, AProgramThatCannotStartGivesMinusOneAndTheFinalTurnStillEnds) {
    state.cli_binary = "no-such-program-here";
    // -1 cannot be mistaken for an exit code, as a POSIX exit status runs from 0 to 255.
    EXPECT_EQ(state.resume_session_with_exit("msg"), (TurnResult{std::nullopt, -1}));
    EXPECT_EQ(log().find("[PSYCHE]"), std::string::npos);
    // The final turn reports success even though the program did not start, so a missing program
    // cannot keep the wrapper from exiting.
    EXPECT_TRUE(state.final_session("<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"));
    const std::string text = log();
    EXPECT_NE(text.find("auto-commit: git_commit_context after final_session"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Final psyche invocation complete, wrapper exiting\n")) << text;
}

TEST_F(PsycheTurnTest, TheMessageLineCutsByCharacters) {
    fake.script("default", "out", "ok");
    (void)state.resume_session_with_exit("one line only");
    // With a single line, all of it becomes the sender part and the quoted body stays empty.
    EXPECT_NE(log().find("[MSG] from=one line only: \"\""), std::string::npos);
    const std::string first(60, 'x');
    std::string second;
    for (int i = 0; i < 60; ++i) second += "\xC3\xA9";  // 60 characters, 120 bytes
    (void)state.resume_session_with_exit(first + "\r\n" + second + "\n" + second);
    // The sender is cut to 40 of its 60 characters. The remaining lines are joined by a space and
    // cut to 100 characters: 60, the space and 39 more, which are the 78 bytes taken here. The
    // carriage return is dropped.
    EXPECT_NE(log().find("[MSG] from=" + std::string(40, 'x') + ": \"" + second + " " + second.substr(0, 78) + "\""),
              std::string::npos)
        << log();
}

TEST_F(PsycheTurnTest, TheBootRowSealsTheLedgerUnderTheStatusGeneration) {
    SKIP_WITHOUT_GIT();
    // The first boot runs without a status file, so a missing generation must not stop it.
    WrapperState::emit_inwrapper_boot("alpha", "uuid-a");
    ASSERT_TRUE(write_psyche_status("alpha", {.generation = 3, .session_name = "s", .last_started = "t"}));
    WrapperState::emit_inwrapper_boot("alpha", "uuid-b");
    const auto rows = ledger();
    // The second boot starts the ledger afresh: the row for uuid-a is no longer in it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "uuid-b");
    EXPECT_EQ(rows[0].trigger, "boot");
    // The generation in the commit subject comes from the status file written between the two
    // boots, as the call itself receives only the agent and the session id.
    EXPECT_EQ(test::git_in(agent_worktree_path("alpha"), {"log", "-1", "--format=%s"}), "sessions: alpha seal gen 3");
}

}  // namespace
}  // namespace talvo
