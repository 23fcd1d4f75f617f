// `_psyche-wrapper` run as the built program in a temporary home, with the fake `claude` on PATH,
// real git (where it can run) and SQLite, and the agent's perches prepared by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/context/sessions_ledger.hpp"
#include "common/context/tracked.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The body that ends a wrapper in an orderly way: it gets one last turn, whose prompt still holds
// the words "Signoff initiated by Self", and then the wrapper exits with status 0.
const std::string SIGNOFF = R"(<EVENT type="init_signoff" timestamp="ts">Signoff initiated by Self<br><br>bye</EVENT>)";
// A session id the tests write into the saved wrapper state by hand. Finding it, or another id, in
// the arguments of a later call tells whether the wrapper resumed the saved session or opened a
// new one.
const std::string HYDRATED_UUID = "0123abcd-1111-4222-8333-444455556666";

// Runs one wrapper at a time against a scripted model program. SetUp prepares the folder, the
// perches and a default reply; a test then scripts calls by number, calls start(), waits for a log
// line or a call, sends the signoff and collects the status with finish(). Script numbers count
// from 1 while the list from fake.calls() counts from 0, so the script for "2" shapes calls[1].
class PsycheWrapperE2ETest : public ::testing::Test {
protected:
    // Has to stand before repo, whose initializer asks it for the root folder: members are
    // initialized in the order of their declaration.
    test::GitHome home;
    test::FakeClaude fake;
    fs::path repo = home.root() / "webapp";
    // Not constant, because one test swaps in a longer id. SetUp has made the perches for "alpha"
    // by then, so such a test has to call prepare_perches() again.
    std::string self = "alpha";
    std::string psyche = "alpha-psyche";
    // Empty while no wrapper is being tracked, which TearDown takes as nothing left to stop. As
    // the last member it is destroyed first, while the home and the fake it runs in still exist.
    std::optional<test::BackgroundProcess> wrapper;

    void SetUp() override {
        test::make_repo_if_git(repo, "feat: stuff");
        prepare_perches();
        // Calls without a script of their own answer with this text. It must not be blank, since
        // an empty reply to a pulse sets off the recovery tiers and adds calls that the tests
        // don't count on.
        fake.script("default", "out", "ok");
    }

    void TearDown() override {
        if (!wrapper) return;
        // A wrapper still running waits on its inner poll: take its perch down and wake the poll.
        std::error_code ec;
        // The ready file goes before the message is sent. The wrapper looks for that file before
        // it polls, so once the message has woken it, it finds the file gone and leaves its loop;
        // in the other order it could begin another poll first.
        fs::remove(ready_file_at(nested_perch_dir(self, psyche)), ec);
        (void)spool_message(psyche, "tester", "wake", talvery_dir());
        (void)wrapper->wait(60000);
    }

    // Sets up the two perches a wrapper expects, the Self's and the Psyche's nested in it. A
    // signoff removes both ready files, so a test that starts another wrapper after one has to
    // call this again.
    void prepare_perches() {
        test::write_text(info_file(self), perch_record_text(PerchRecord::create(self, "live", 4242, "outer-session",
                                                                           PerchState::Live,
                                                                           // The Self's host session: alive for the orphan check.
                                                                           static_cast<std::uint32_t>(current_pid()),
                                                                           repo.string())));
        // The file is empty because its presence is what counts: the tests check whether it exists
        // and don't read it.
        test::write_text(ready_file(self), "");
        const fs::path nested = nested_perch_dir(self, psyche);
        // The last two values, which hold the host process and the folder in the Self's record
        // above, are left unset for the Psyche.
        test::write_text(info_file_at(nested), perch_record_text(PerchRecord::create(psyche, "listen", 1, "", PerchState::Psyche,
                                                                                std::nullopt, std::nullopt)));
        test::write_text(ready_file_at(nested), "");
    }

    // The words follow the agent id on the command line: the period, the generation, the session
    // name and the pulse choice. The default therefore means no pulses, generation 3, session
    // "psy-sess" and the choice off, and shows up in the log as "gen=3 session=psy-sess".
    void start(const std::vector<std::string>& words = {"0", "3", "psy-sess", "0"},
               std::map<std::string, std::optional<std::string>> extra = {}) {
        auto env = fake.env();
        // Set on the wrapper on purpose, so that the first test can show that the model program it
        // starts doesn't inherit it.
        env["TALVO_SESSION_ID"] = "outer-session";
        // Applied last, so a test's own values win over those of the fake, for example a PATH
        // without git or the environment of a second fake.
        for (auto& [k, v] : extra) env[k] = v;
        test::RunOptions options = test::talvo_env(env);
        options.cwd = repo;
        std::vector<std::string> args{"_psyche-wrapper", self};
        args.insert(args.end(), words.begin(), words.end());
        wrapper.emplace(TALVO_BIN, args, options);
    }

    // Needs a wrapper from start(). The status is taken before the reset because the reset
    // destroys the process object; after it TearDown has nothing to do and start() can be called
    // again.
    int finish() {
        const int status = wrapper->wait(60000);
        wrapper.reset();
        return status;
    }

    std::string log_text() const { return test::read_text(wrapper_log_path(self)); }

    // Waits (with a bound that only catches hangs) until the log holds the text.
    bool wait_log(const std::string& needle) const {
        // The steady clock keeps the bound right when the system time is changed during the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (log_text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::size_t count_in_log(const std::string& needle) const {
        const std::string text = log_text();
        std::size_t n = 0;
        // The search goes on one character after the last hit, not after its end, so overlapping
        // hits count too: "aa" is found twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    // The assertion needs a function returning void, and when it fails it leaves this helper but
    // not the test that called it. The test then goes on with the failure recorded.
    void send_to_psyche(const std::string& from, const std::string& body) {
        ASSERT_TRUE(spool_message(psyche, from, body, talvery_dir()));
    }

    // Looks at the waiting rows without taking them, so a wrapper can still receive them
    // afterwards. If the spool can't be read the result is an empty list.
    std::vector<SpooledMessage> pending(const std::string& id) const {
        auto rows = peek_all(id, talvery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    }

    // Compares the whole body and looks in the Psyche's spool, not in that of the Self or of
    // another sender.
    bool is_pending(const std::string& body) const {
        const auto rows = pending(psyche);
        return std::ranges::any_of(rows, [&](const SpooledMessage& row) { return row.body == body; });
    }

    // Waits (bounded) until a call of the fake has read a prompt holding the text; its number.
    std::optional<std::size_t> wait_call_with(const std::string& text, bool finished = false) const {
        // Stays empty when the wait runs out, so comparing the result with an expected number
        // fails then as well.
        std::optional<std::size_t> found;
        test::wait_until([&] {
            const auto calls = fake.calls();
            // The loop doesn't stop at the first hit, so the latest matching call wins, and i + 1
            // turns the index into the number the scripts use: a hit in calls[1] gives 2. With
            // finished set, a call whose program was cut off doesn't match, which lets a test wait
            // for the repeat of a crashed turn.
            for (std::size_t i = 0; i < calls.size(); ++i)
                if (calls[i].stdin_text.find(text) != std::string::npos && (!finished || calls[i].done)) found = i + 1;
            return found.has_value();
        });
        return found;
    }

    std::vector<SessionEntry> ledger() const {
        return parse_session_lines(test::read_text(sessions_log_path(self)));
    }
};

// The full command line of a turn, 13 words long. Tests compare it as a whole, so an added,
// dropped or reordered argument fails them. A fresh session differs in the second word alone.
std::vector<std::string> expected_resume_args(const std::string& uuid) {
    return {"-p", "--resume", uuid, "--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
            "--dangerously-skip-permissions", "--disable-slash-commands", "--tools", "Read,Edit,Write"};
}

// Follows one wrapper through three calls: the fresh session, the turn on bob's message and the
// final turn on the signoff.
TEST_F(PsycheWrapperE2ETest, ColdStartMessageTurnMarkersAndSignoff) {
    // Spooled before the wrapper exists. A cold start throws away old signoffs but keeps ordinary
    // messages, so this one becomes the second call.
    send_to_psyche("bob", "hello there");
    // Holds two markers that are delivered and one of an unknown type. The line breaks around the
    // NOTIFY text are trimmed before it is counted and sent: "bob said hello" makes the 14
    // characters awaited below, "hi bob" the 6 of the REPLY.
    fake.script("2", "out", "[[REPLY]]hi bob[[/REPLY]] and [[NOTIFY]]\nbob said hello\n[[/NOTIFY]] [[FOO]]x[[/FOO]]");
    start();
    // The signoff must wait for this line. Sent before the cold start had cleared the spool, it
    // could be discarded as stale and the wrapper would not end.
    ASSERT_TRUE(wait_log("[MARKER] NOTIFY to alpha: 14 chars")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u) << log_text();
    // The cold start: a fresh session with its own id, published before the turn.
    const auto& init = calls[0];
    // Guards the indexing below: without three words there would be no argv[2] to read the new
    // session id from.
    ASSERT_GE(init.argv.size(), 3u);
    EXPECT_EQ(init.argv[0], "-p");
    EXPECT_EQ(init.argv[1], "--session-id");
    const std::string uuid = init.argv[2];
    std::vector<std::string> expected_init = expected_resume_args(uuid);
    // Turns the resume command line into that of a fresh session, where the same id is given to be
    // created and not resumed.
    expected_init[1] = "--session-id";
    EXPECT_EQ(init.argv, expected_init);
    const auto published = read_wrapper_state(psyche);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->session_uuid, uuid);
    // The generation comes from the second word that start() passes.
    EXPECT_EQ(published->gen, 3u);
    EXPECT_TRUE(init.stdin_text.find("alpha") != std::string::npos);

    // The message turn: 13 arguments, the tracked root as folder, no TALVO_SESSION_ID, the prompt.
    const auto& turn = calls[1];
    EXPECT_EQ(turn.name, "claude");
    EXPECT_EQ(turn.argv, expected_resume_args(uuid));
    EXPECT_EQ(fs::path(turn.cwd), fs::canonical(tracked_root()));
    // The wrapper itself was started with this variable, so it must have been taken out for the
    // child. The next check shows that another variable still gets through.
    EXPECT_FALSE(turn.env.contains("TALVO_SESSION_ID"));
    EXPECT_TRUE(turn.env.contains("FAKE_CLAUDE_DIR"));
    const std::string envelope = R"(<EVENT type="msg" from="bob">hello there</EVENT>)";
    // The first line carries the current time and can only be matched by its form; splitting it
    // off lets the rest of the prompt be compared exactly.
    const auto lf = turn.stdin_text.find('\n');
    ASSERT_NE(lf, std::string::npos);
    EXPECT_TRUE(std::regex_match(turn.stdin_text.substr(0, lf),
                                 std::regex(R"(\[Current time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\])")))
        << turn.stdin_text;
    EXPECT_EQ(turn.stdin_text.substr(lf + 1), compose_llm_prompt_from_envelope(envelope + "\n"));

    // REPLY to the sender, NOTIFY to the Self, both from the Psyche; the unknown type only logged.
    const auto to_bob = pending("bob");
    // Exactly one row: the text of the unknown FOO marker must not reach the sender as a second
    // message.
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].from_id, psyche);
    EXPECT_EQ(to_bob[0].body, "hi bob");
    const auto to_self = pending(self);
    ASSERT_EQ(to_self.size(), 1u);
    EXPECT_EQ(to_self[0].from_id, psyche);
    EXPECT_EQ(to_self[0].body, "bob said hello");
    const std::string log = log_text();
    EXPECT_NE(log.find("[MARKER] REPLY to bob: 6 chars"), std::string::npos);
    EXPECT_NE(log.find("[MARKER] unknown marker type: FOO"), std::string::npos);

    // One "pulse" row for the session; the final turn writes none. The ledger lives in the
    // versioned store, which needs git.
    if (test::can_run_git()) {
        const auto rows = ledger();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].session_uuid, uuid);
        EXPECT_EQ(rows[0].trigger, "pulse");
    }

    // The final turn resumes the same session; the Self is soft-stopped.
    EXPECT_EQ(calls[2].argv, expected_resume_args(uuid));
    EXPECT_NE(calls[2].stdin_text.find("Signoff initiated by Self"), std::string::npos);
    EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
    // Soft-stopped means that the ready files go while the Self's info record stays.
    EXPECT_FALSE(fs::exists(ready_file(self)));
    EXPECT_FALSE(fs::exists(ready_file_at(nested_perch_dir(self, psyche))));
    EXPECT_TRUE(fs::exists(info_file(self)));
    EXPECT_TRUE(log.ends_with("wrapper exiting status=0\n")) << log;
    EXPECT_NE(log.find("wrapper started gen=3 session=psy-sess handoff_hydrated=false"), std::string::npos);

    // The log holds prompts and replies: private file in a private folder (where modes exist).
    if (const auto mode = test::posix_mode(wrapper_log_path(self))) {
        // The mask keeps the nine permission bits, so 0600 means read and write for the owner and
        // nothing for group or others.
        EXPECT_EQ(*mode & 0777, 0600u);
    }
    if (const auto mode = test::posix_mode(wrapper_log_path(self).parent_path())) {
        EXPECT_EQ(*mode & 0777, 0700u);
    }
}

// The same message is treated in two ways. On a cold start a waiting signoff is thrown away and a
// new one is needed to end the wrapper; in a hand-off it is kept and ends the successor after a
// single call.
TEST_F(PsycheWrapperE2ETest, StaleSignoffIsDiscardedColdAndKeptForASuccessor) {
    send_to_psyche("alpha", SIGNOFF);
    start();
    ASSERT_TRUE(wait_log("discarded 1 stale INIT_SIGNOFF(s) from spool for alpha-psyche")) << log_text();
    // The first poll begins after the old signoff has been discarded, so the one sent next is sure
    // to be received.
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    EXPECT_EQ(fake.calls().size(), 2u);  // the fresh session and the final turn

    // A successor keeps it: the signoff sent during the hand-off still gets its final turn.
    test::FakeClaude successor_fake;
    // The signoff of the first wrapper took the ready files down, and the successor would leave
    // its loop without them.
    prepare_perches();
    // The launch time is now, so the daily refresh isn't due and the saved session is kept.
    // Generation 4 differs from the 3 on the command line; the log line checked below shows gen=4,
    // so the saved value wins in a hand-off.
    ASSERT_TRUE(write_wrapper_state(psyche, {.session_uuid = HYDRATED_UUID, .gen = 4, .last_fresh_launch_epoch =
                                             static_cast<std::uint64_t>(std::time(nullptr)), .pulse_psyche = false}));
    send_to_psyche("alpha", SIGNOFF);
    auto env = successor_fake.env();
    // This variable is what makes the wrapper take up the saved state; without it the start is a
    // cold one.
    env["QEL_WRAPPER_HANDOFF"] = "1";
    start({"0", "3", "psy-sess", "0"}, env);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = successor_fake.calls();
    ASSERT_EQ(calls.size(), 1u) << log_text();
    EXPECT_EQ(calls[0].argv, expected_resume_args(HYDRATED_UUID));
    EXPECT_NE(log_text().find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"), std::string::npos);
    EXPECT_NE(log_text().find("wrapper started gen=4 session=psy-sess handoff_hydrated=true"), std::string::npos);
}

// The saved state differs from the command line in session, generation and pulse choice, so each
// published value shows where it came from. Without the hand-off variable none of the saved ones
// may survive.
TEST_F(PsycheWrapperE2ETest, ALeftOverStateIsIgnoredOnAColdStart) {
    ASSERT_TRUE(write_wrapper_state(psyche, {.session_uuid = HYDRATED_UUID, .gen = 4, .last_fresh_launch_epoch = 1,
                                             .pulse_psyche = true}));
    start();
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv[1], "--session-id");
    EXPECT_NE(calls[0].argv[2], HYDRATED_UUID);
    const auto published = read_wrapper_state(psyche);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->session_uuid, calls[0].argv[2]);
    // From the command line, not the 4 in the old state; likewise the pulse choice below is the
    // final "0" and not the saved true.
    EXPECT_EQ(published->gen, 3u);
    EXPECT_FALSE(published->pulse_psyche);
}

TEST_F(PsycheWrapperE2ETest, PulseWithTheChoiceOffRunsNoTurn) {
    // The period of 1 makes pulses come due, while the last word turns the choice off.
    start({"1", "3", "psy-sess", "0"});
    ASSERT_TRUE(wait_log("[PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration"))
        << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    EXPECT_EQ(fake.calls().size(), 2u);  // the fresh session and the final turn
    EXPECT_EQ(count_in_log("[PULSE] recovery"), 0u);
}

// Call 2 is the pulse and answers nothing, call 3 is the first recovery tier with the same program
// and answers blanks, which count as empty too. Call 4 is the second tier, run through ccs, and
// gets the default "ok".
TEST_F(PsycheWrapperE2ETest, PulseWithTheChoiceOnRunsATurnAndAnEmptyReplyBothRecoveryTiers) {
    fake.script("2", "out", "");
    fake.script("3", "out", "  \n");
    start({"1", "3", "psy-sess", "1"});
    ASSERT_TRUE(wait_log("[PULSE] recovery tier 2 ok (ccs)")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = fake.calls();
    // A lower bound, not an exact count: fresh session, pulse, two recovery tiers and final turn
    // make five, and with a period of 1 further pulses may run before the signoff arrives.
    ASSERT_GE(calls.size(), 5u) << log_text();
    EXPECT_NE(calls[1].stdin_text.find("PULSE_TRIGGER"), std::string::npos);
    EXPECT_EQ(calls[1].name, "claude");
    EXPECT_EQ(calls[2].name, "claude");
    EXPECT_EQ(calls[3].name, "ccs");
    EXPECT_EQ(calls[3].argv, calls[1].argv);
    EXPECT_EQ(calls.back().name, "ccs");  // kept for the rest of the process, the final turn included
    EXPECT_NE(log_text().find("[PULSE] recovery tier 1 failed (claude)"), std::string::npos);
}

TEST_F(PsycheWrapperE2ETest, ATwoDayOldLaunchGivesTheDailyRefreshAndItsBootRow) {
    // The launch lies 2 * 86400 = 172800 seconds back, twice the 24 hours after which a refresh is
    // due.
    ASSERT_TRUE(write_wrapper_state(psyche, {.session_uuid = HYDRATED_UUID, .gen = 4, .last_fresh_launch_epoch =
                                             static_cast<std::uint64_t>(std::time(nullptr) - 2 * 86400),
                                             .pulse_psyche = false}));
    // The hand-off variable is needed here: a cold start would ignore the saved state and with it
    // the old launch time.
    start({"0", "3", "psy-sess", "0"}, {{"QEL_WRAPPER_HANDOFF", "1"}});
    ASSERT_TRUE(wait_log("24h daily refresh: starting fresh session (re-injecting psyche.md)")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u) << log_text();
    EXPECT_EQ(calls[0].argv[1], "--session-id");
    const std::string fresh = calls[0].argv[2];
    EXPECT_NE(fresh, HYDRATED_UUID);
    // The final turn resumes the session opened by the refresh, not the saved one.
    EXPECT_EQ(calls[1].argv, expected_resume_args(fresh));
    if (test::can_run_git()) {  // the ledger is versioned
        const auto rows = ledger();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].session_uuid, fresh);
        EXPECT_EQ(rows[0].trigger, "boot");
    }
}

// Call 1 writes the live slice without the project slice, call 2 is the corrective turn and writes
// both, call 3 is the final turn.
TEST_F(PsycheWrapperE2ETest, AnInitTurnThatWroteOnlyTheLiveSliceGetsOneCorrectiveTurn) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree(self));
    fake.files_into("1", "agents/alpha/live_context.md", "<live-context>only live</live-context>\n");
    fake.files_into("2", "agents/alpha/live_context.md",
                    "<live-context>live again</live-context>\n<project-context>webapp notes</project-context>\n");
    start();
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u) << log_text();
    EXPECT_NE(calls[0].stdin_text.find("CURRENT_PROJECT_CONTEXT"), std::string::npos);
    EXPECT_NE(calls[1].stdin_text.find("did not honor the two-slice envelope contract"), std::string::npos);
    const std::string log = log_text();
    EXPECT_NE(log.find("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alpha"), std::string::npos);
    EXPECT_NE(log.find("[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alpha live=Written project=Written"),
              std::string::npos)
        << log;
    // The check after a write is skipped for the corrective turn itself, so that one correction
    // can't call for another; the three calls counted above agree with that.
    EXPECT_NE(log.find("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alpha"), std::string::npos);
    // The project slice ends up in the worktree of the project, named after the repo folder, in a
    // file named after the agent.
    EXPECT_NE(test::read_text(project_worktree_path("webapp") / "alpha.md").find("webapp notes"), std::string::npos);
}

TEST_F(PsycheWrapperE2ETest, AHugePromptToAProgramThatNeverReadsEndsWithoutAHang) {
    // 2u << 20 is 2 MiB, more than a pipe commonly buffers, so with a program that doesn't read it
    // the write can't simply complete. The 1 MiB reply set below tests the other direction in the
    // same turn.
    send_to_psyche("bob", std::string(2u << 20, 'p'));
    fake.script("2", "nostdin", "");
    fake.script("2", "out", std::string(1u << 20, 'r'));
    start();
    ASSERT_TRUE(wait_log("poll iteration 2 starting")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    EXPECT_EQ(fake.calls().size(), 3u);
    // The failed write of the prompt is logged but doesn't fail the turn, which still counts with
    // the program's own exit code 0.
    EXPECT_NE(log_text().find("[STDIN] resume_session_with_exit write failed: "), std::string::npos);
    EXPECT_NE(log_text().find("[PSYCHE] resume (exit=0):"), std::string::npos);
    // Of the 3 MiB that went in and out, the log keeps the ends and the counts.
    EXPECT_LT(fs::file_size(wrapper_log_path(self)), 256u << 10);
    EXPECT_NE(log_text().find(fmt::format("bytes left out, {} bytes in all ...]", 1u << 20)), std::string::npos);
}

// The Psyche's id is longer than the agent's: 64 characters and the 7 of "-psyche" make 71, and
// the spool and the inner poll have to accept that length as well.
TEST_F(PsycheWrapperE2ETest, ASixtyFourCharacterAgentIdIsServed) {
    self = std::string(64, 'a');
    psyche = self + "-psyche";
    prepare_perches();
    send_to_psyche("bob", "long id");
    start();
    ASSERT_TRUE(wait_log("poll iteration 2 starting")) << log_text();
    send_to_psyche(self, SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u) << log_text();
    EXPECT_NE(calls[1].stdin_text.find("long id"), std::string::npos);
    // The inner poll listens under the 71-character id; if it refused that id, failed polls would
    // show up here.
    EXPECT_EQ(count_in_log("poll exited code=1"), 0u);
}

// The cold start still runs, hence one call. The missing file is noticed before the first poll,
// and the wrapper ends with status 0 without a signoff.
TEST_F(PsycheWrapperE2ETest, AMissingNestedReadyEndsTheLoop) {
    fs::remove(ready_file_at(nested_perch_dir(self, psyche)));
    start();
    EXPECT_EQ(finish(), 0) << log_text();
    EXPECT_EQ(fake.calls().size(), 1u);
    const std::string log = log_text();
    EXPECT_NE(log.find("ready file exists: false"), std::string::npos);
    EXPECT_NE(log.find("ready file gone before poll, exiting"), std::string::npos);
    EXPECT_TRUE(log.ends_with("wrapper exiting status=0\n"));
}

TEST_F(PsycheWrapperE2ETest, WithPeriodZeroAndNoMessageTheInnerPollWaits) {
    start();
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log_text();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // If the poll returned at once instead of waiting, three seconds would fill the log with
    // iterations; the small bound tells the two apart without depending on exact timing.
    EXPECT_LE(count_in_log("poll iteration"), 3u) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
}

TEST_F(PsycheWrapperE2ETest, AHandOffTargetThatFailsIsTriedAgainOnTheNextTurn) {
    // An installed executable that ends at once, unchanged between the turns: a copy of the fake,
    // whose calls under the program's name count the starts.
    const fs::path install = home.root() / "plugin" / "9.9.9";
    // The copy carries the file name of the built program, since that is what the wrapper starts
    // from an install folder. The fake records the name it was called by, so these starts can be
    // told from model calls.
    const fs::path target = install / fs::path(TALVO_BIN).filename();
    fs::create_directories(install);
    fs::copy_file(test::FakeClaude::bin_dir() / test::exe_name("claude"), target);
    const std::string target_name = fs::path(TALVO_BIN).stem().string();
    const auto runs = [&] {
        const auto calls = fake.calls();
        return std::ranges::count_if(calls, [&](const test::FakeClaudeCall& call) { return call.name == target_name; });
    };
    nlohmann::ordered_json plugins;
    // The inner braces make an object and the outer ones its array, so the entry reads
    // [{"installPath": "..."}].
    plugins["plugins"]["qel@orrin"] = nlohmann::ordered_json::array({{{"installPath", install.string()}}});
    test::write_text(home.root() / "user" / ".claude" / "plugins" / "installed_plugins.json", plugins.dump());
    start();
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log_text();
    ASSERT_TRUE(wait_log("HANDOFF wrapper: spawn failed, continuing as self")) << log_text();
    send_to_psyche("bob", "next turn");
    ASSERT_TRUE(wait_log("poll iteration 2 starting")) << log_text();
    // One start for each of the two turns. The fake may record its call a little after the wrapper
    // has logged the poll, so the count is awaited.
    EXPECT_TRUE(test::wait_until([&] { return runs() == 2; })) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    // The message got its turn; the same failure is logged once.
    EXPECT_NE(log_text().find("next turn"), std::string::npos);
    // Two attempts but one line: the unchanged target fails in the same way, and the repeat isn't
    // logged again.
    EXPECT_EQ(count_in_log(" exited at once"), 1u) << log_text();
    EXPECT_EQ(count_in_log("HANDOFF wrapper: spawn failed, continuing as self"), 1u) << log_text();
    EXPECT_EQ(count_in_log("HANDOFF_DEFER"), 0u) << log_text();
}

// Without a program a cold start ends with status 1, as there is no session to go on with, while a
// successor due for its refresh keeps the session it has and goes on.
TEST_F(PsycheWrapperE2ETest, WithoutTheModelProgramNoSessionIsAnnounced) {
    // A PATH on which no program is found.
    const test::TempDir empty;
    const std::map<std::string, std::optional<std::string>> no_model{{"PATH", empty.path().string()}};
    // Cold: nothing published, the wrapper ends at once and leaves the Self's perch alone.
    start({"0", "3", "psy-sess", "0"}, no_model);
    EXPECT_EQ(finish(), 1) << log_text();
    EXPECT_NE(log_text().find("Psyche start failed: claude: not found on PATH"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("no Psyche session could be started, wrapper exiting"), std::string::npos);
    EXPECT_FALSE(read_wrapper_state(psyche));
    // Unlike a signoff, a failed start must not take the Self down.
    EXPECT_TRUE(fs::exists(ready_file(self)));

    // The daily refresh: the running session is kept and no boot row is written for a new one.
    ASSERT_TRUE(write_wrapper_state(psyche, {.session_uuid = HYDRATED_UUID, .gen = 4, .last_fresh_launch_epoch =
                                             static_cast<std::uint64_t>(std::time(nullptr) - 2 * 86400),
                                             .pulse_psyche = false}));
    auto env = no_model;
    env["QEL_WRAPPER_HANDOFF"] = "1";
    start({"0", "3", "psy-sess", "0"}, env);
    ASSERT_TRUE(wait_log("24h daily refresh failed, keeping session " + HYDRATED_UUID)) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    // The final turn finds no program either, yet the signoff still ends the wrapper with status
    // 0.
    EXPECT_EQ(finish(), 0) << log_text();
    const auto published = read_wrapper_state(psyche);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->session_uuid, HYDRATED_UUID);
    EXPECT_TRUE(ledger().empty());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PsycheWrapperE2ETest, AKilledWrapperTakesItsChildrenAlong) {
    // Idle, killed outright: its inner poll, which holds the Psyche's listener, ends with it.
    start();
    std::optional<std::uint32_t> poll_pid;
    ASSERT_TRUE(test::wait_until([&] {
        poll_pid = lookup_pid(psyche, talvery_dir());
        return poll_pid && is_process_alive(*poll_pid);
    })) << log_text();
    ASSERT_TRUE(test::kill_process(wrapper->pid()));
    wrapper->wait();
    // Clears the tracked process, so TearDown doesn't try to wake and await a wrapper that is
    // already gone.
    wrapper.reset();
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(*poll_pid); }, 10000)) << "the inner poll ran on";
}

// The message is sent once, before the loop. The second wrapper can get it in hand only because
// the first one, ended in the middle of the turn, left it pending.
TEST_F(PsycheWrapperE2ETest, AWrapperEndedDuringATurnLeavesTheMessageInHandPending) {
    // Killed outright, and asked to stop where a stop request can reach it: the turn's program ends
    // with the wrapper and the message stays pending for the next one.
    std::vector<std::pair<std::string, std::function<bool(int)>>> ends{{"killed", test::kill_process}};
    if (test::stop_requests_reach_children()) ends.emplace_back("asked to stop", test::request_stop);
    send_to_psyche("bob", "in hand");
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto& [how, end] = ends[i];
        // Calls are counted across both wrappers: the first makes calls 1 and 2, the second 3 and
        // 4, so the turns to hold are 2 and 4.
        const std::size_t turn = 2 * (i + 1);  // each wrapper's cold start, then its turn
        // Held until the wrapper has been ended, however slow the machine.
        fake.script(std::to_string(turn), "hold", "");
        prepare_perches();
        start();
        ASSERT_TRUE(test::wait_until([&] {
            const auto calls = fake.calls();
            // The size is tested first, so the index stays within the list while the call hasn't
            // been made yet.
            return calls.size() >= turn && calls[turn - 1].stdin_text.find("in hand") != std::string::npos;
        })) << how
            << "\n"
            << log_text();
        // The fake's shell forks before each of its waits, so for a moment it shows twice.
        ASSERT_TRUE(test::wait_until([&] { return fake.running().size() == 1u; })) << how << fake.running().size();
        ASSERT_TRUE(end(wrapper->pid())) << how;
        wrapper->wait();
        wrapper.reset();
        EXPECT_TRUE(test::wait_until([&] { return fake.running().empty(); }, 10000))
            << how << ": the turn's program ran on";
        EXPECT_TRUE(is_pending("in hand")) << how;
    }
}

// A turn whose program crashes doesn't use up its message, but the same wrapper doesn't try it
// again either, so a message that crashes the program can't hold up those after it.
TEST_F(PsycheWrapperE2ETest, AMessageWhoseProgramCrashedWaitsForTheNextWrapper) {
    send_to_psyche("bob", "crash on me");
    // Held until it crashes, however slow the machine.
    fake.script("2", "hold", "");
    start();
    ASSERT_EQ(wait_call_with("crash on me"), 2u) << log_text();
    // The fake's shell forks for its steps, so for a moment it shows twice.
    std::vector<int> running;
    // The list is kept from the very look that found one process, so the process crashed below is
    // the one that was seen.
    ASSERT_TRUE(test::wait_until([&] {
        running = fake.running();
        return running.size() == 1u;
    })) << running.size();
    ASSERT_TRUE(test::crash_process(running[0]));
    ASSERT_TRUE(wait_log("[SPOOL] turn cut short: 1 row(s) left pending for the next wrapper")) << log_text();
    EXPECT_TRUE(is_pending("crash on me"));

    // This wrapper goes on with later messages and does not retry that one.
    send_to_psyche("bob", "later");
    // Waits for the finished call, not just for its prompt: the row is to be gone from the spool
    // afterwards. Number 3 shows that the crashed message wasn't retried in between.
    ASSERT_EQ(wait_call_with("later", true), 3u) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    // The fresh session, the crashed turn, the later message and the final turn.
    EXPECT_EQ(fake.calls().size(), 4u);
    EXPECT_TRUE(is_pending("crash on me"));
    EXPECT_FALSE(is_pending("later"));

    prepare_perches();
    start();
    // Asking for a finished call matters here: call 2 holds the same text but was cut short, so
    // this waits for the new wrapper's turn.
    EXPECT_TRUE(wait_call_with("crash on me", true)) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    EXPECT_EQ(finish(), 0) << log_text();
    EXPECT_FALSE(is_pending("crash on me"));
}

// Four calls: the fresh session, bob's message, the commune and the final turn.
TEST_F(PsycheWrapperE2ETest, WithGitMissingMessagesCommunesAndTheSignoffStillWork) {
    // A message and a commune each become a turn; the Psyche's own write of the context stays,
    // unversioned, and the next download shows it.
    send_to_psyche("bob", "hello there");
    fake.script("2", "out", "[[REPLY]]hi bob[[/REPLY]]");
    const std::string commune =
        R"(<EVENT type="commune" timestamp="ts" machine="m" project="webapp">the port is 8080</EVENT>)";
    fake.files_into("3", "agents/alpha/live_context.md", "<live-context>port 8080</live-context>\n");
    start({"0", "3", "psy-sess", "0"}, {{"PATH", test::FakeClaude::path_with_fake_without_git()}});
    ASSERT_TRUE(wait_log("[MARKER] REPLY to bob: 6 chars")) << log_text();
    send_to_psyche("", commune);
    ASSERT_TRUE(wait_call_with("the port is 8080", true)) << log_text();
    // The third poll starts once the commune's turn has been dealt with, so the signoff gets a
    // turn of its own.
    ASSERT_TRUE(wait_log("poll iteration 3 starting")) << log_text();
    send_to_psyche("alpha", SIGNOFF);
    // Waits directly and not through finish(), which would destroy the process object before its
    // error output can be read below.
    EXPECT_EQ(wrapper->wait(60000), 0) << log_text();
    const std::string err = wrapper->err();
    wrapper.reset();

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u) << log_text();
    EXPECT_NE(calls[1].stdin_text.find("hello there"), std::string::npos);
    EXPECT_NE(calls[3].stdin_text.find("Signoff initiated by Self"), std::string::npos);
    const auto to_bob = pending("bob");
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].body, "hi bob");
    EXPECT_TRUE(pending(psyche).empty());
    EXPECT_TRUE(log_text().ends_with("wrapper exiting status=0\n")) << log_text();

    // The warning comes once for the whole wrapper; nothing is versioned and no row is written.
    const std::string log_and_err = log_text() + err;
    const std::string warning =
        "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n";
    EXPECT_EQ(test::count_of(log_and_err, warning), 1u) << log_and_err;
    // No HEAD in the store and no .git in the agent's folder mean that no repository was set up,
    // while the context file itself is still written as plain text.
    EXPECT_FALSE(fs::exists(seed_path() / "HEAD"));
    EXPECT_FALSE(fs::exists(agent_worktree_path(self) / ".git"));
    EXPECT_TRUE(ledger().empty());
    EXPECT_NE(test::read_text(agent_worktree_path(self) / "live_context.md").find("port 8080"), std::string::npos);

    // The download is a separate program run, so it needs its own PATH without git.
    test::RunOptions options = test::talvo_env({{"PATH", test::path_without_git()}});
    options.cwd = repo;
    const auto download = test::run_talvo({"live", "psyche-download", self}, options);
    EXPECT_EQ(download.exit_code, 0) << download.err;
    EXPECT_NE(download.out.find("port 8080"), std::string::npos) << download.out;
}

// An id becomes part of file paths, and "../x" would point out of its folder. It has to be refused
// before the model program is called. The process ends by itself, so it is run to completion here
// and not through start().
TEST_F(PsycheWrapperE2ETest, AnInvalidSelfIdIsRefused) {
    auto result = test::run_talvo({"_psyche-wrapper", "../x", "0", "1", "s", "0"}, test::talvo_env(fake.env()));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("INVALID_ID: ")) << result.err;
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace talvo
