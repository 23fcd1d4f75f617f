// The session hooks run as the built program: hook-idle, hook-subagent-start, hook-subagent-stop
// and hook-prompt, each fed its hook record on standard input, against perches written straight
// into a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/time_texts.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_host.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// The arguments are pasted in unescaped, so they must already be valid inside a JSON string. extra
// goes in after the state and must bring its own leading comma, as in ",\"parent_pid\":HOSTPID".
// That value is unquoted, so such a record isn't JSON until HOSTPID has been replaced by a number.
std::string record(const std::string& id, const std::string& state, const std::string& session,
                   const std::string& extra = "") {
    return "{\"talvo_id\":\"" + id + "\",\"started\":\"2026-05-10T14:32:00+00:00\",\"mode\":\"listen\","
           "\"pid\":\"BUSY\",\"session_id\":\"" + session + "\",\"state\":\"" + state + "\"" + extra + "}";
}

// The ready file is empty because only its presence counts here. Taking a folder instead of an id
// lets the same helper lay out both top-level and nested perches.
void write_perch(const fs::path& folder, const std::string& text) {
    write_text(info_file_at(folder), text);
    write_text(ready_file_at(folder), "");
}

RunOptions with_input(const std::string& input, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options = talvo_env(std::move(env));
    options.stdin_text = input;
    return options;
}

// Uses EXPECT, not ASSERT, so a failing row in a table of cases doesn't stop the later rows. The
// what text is the only thing that tells which row failed.
void expect_silent(const RunResult& run, const std::string& what) {
    EXPECT_EQ(run.exit_code, 0) << what;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(run.err, "") << what;
}

// ---- hook-idle ----

class IdleHookTest : public ::testing::Test {
protected:
    TempHome home;
    // The file lies in the folder of alpha-psyche, although the hook is run for the session of
    // alpha.
    fs::path sentinel() const { return perch_dir("alpha-psyche") / ".more-done"; }
    // Builds the state for one case from nothing. The whole tree is removed first, so a sentinel
    // left by an earlier case can't pass for a new one. The alpha ready file and the alpha-psyche
    // folder are made in every case, so a case without a record or without a ready psyche differs
    // in that one thing alone.
    void arm(const std::string& alpha_record, bool psyche_ready = true) {
        fs::remove_all(talvery_dir());
        // Written under the name info.json.in, not as the record itself, because the text may
        // still hold the HOSTPID placeholder.
        if (!alpha_record.empty()) write_text(perch_dir("alpha") / "info.json.in", alpha_record);
        write_text(ready_file("alpha"), "");
        fs::create_directories(perch_dir("alpha-psyche"));
        if (psyche_ready) write_text(ready_file("alpha-psyche"), "");
    }
};

TEST_F(IdleHookTest, GuardsInTheirOrder) {
    const std::string live = record("alpha", "live", "s1", ",\"parent_pid\":HOSTPID");
    const std::string idle = R"({"session_id":"s1","notification_type":"idle_prompt"})";
    struct Case {
        std::string name;
        std::string alpha;
        bool psyche_ready;
        std::string input;
        std::map<std::string, std::optional<std::string>> env;
        // Whether the sentinel must exist after the run. The hook has to exit with 0 and print
        // nothing either way, so this file is the only visible difference.
        bool armed;
    };
    // The first row meets every condition and the others vary it. Input without a session id, or
    // that isn't JSON at all, still arms, since the record also carries the host's process id. An
    // empty session in the record does not arm, even with that process id present. An empty
    // TALVO_ECHO_COMMUNE counts as not set, while "1" blocks the hook.
    const std::vector<Case> cases = {
        {"all hold", live, true, idle, {}, true},
        {"no notification type", live, true, R"({"session_id":"s1"})", {}, true},
        {"echo commune set empty", live, true, idle, {{"TALVO_ECHO_COMMUNE", ""}}, true},
        {"found by host process", live, true, R"({"notification_type":"idle_prompt"})", {}, true},
        {"other notification", live, true, R"({"session_id":"s1","notification_type":"permission"})", {}, false},
        {"echo commune turn", live, true, idle, {{"TALVO_ECHO_COMMUNE", "1"}}, false},
        {"no record", "", true, idle, {}, false},
        {"not live", record("alpha", "listener", "s1", ",\"parent_pid\":HOSTPID"), true, idle, {}, false},
        {"empty session", record("alpha", "live", "", ",\"parent_pid\":HOSTPID"), true,
         R"({"notification_type":"idle_prompt"})", {}, false},
        {"no flat psyche ready", live, false, idle, {}, false},
        {"not a record", live, true, "not json", {}, true},
    };
    for (const auto& c : cases) {
        arm(c.alpha, c.psyche_ready);
        expect_silent(run_in_host({"hook-idle"}, with_input(c.input, c.env)), c.name);
        EXPECT_EQ(fs::exists(sentinel()), c.armed) << c.name;
        if (c.armed) {
            // The sentinel carries no content; its existence and its time are the whole signal.
            EXPECT_EQ(fs::file_size(sentinel()), 0u) << c.name;
        }
    }
}

TEST_F(IdleHookTest, SecondCallMovesTheSentinelsTime) {
    arm(record("alpha", "live", "s1", ",\"parent_pid\":HOSTPID"));
    const std::string idle = R"({"session_id":"s1","notification_type":"idle_prompt"})";
    expect_silent(run_in_host({"hook-idle"}, with_input(idle)), "first");
    // The file is set back a full hour so that the check doesn't depend on how finely the file
    // system stores times. If the second call left the file alone, its time would stay at old_time
    // and miss the bound of old_time plus 30 minutes; a fresh time lies about 60 minutes past
    // old_time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(sentinel(), old_time);
    expect_silent(run_in_host({"hook-idle"}, with_input(idle)), "second");
    EXPECT_GT(fs::last_write_time(sentinel()), old_time + std::chrono::minutes(30));
    EXPECT_EQ(fs::file_size(sentinel()), 0u);
}

// ---- worker perches ----

class WorkerPerchTest : public ::testing::Test {
protected:
    TempHome home;
    // The session sess-1 is the one start_input sends, which is how the hook finds a as the
    // parent.
    void SetUp() override { write_perch(perch_dir("a"), record("a", "live", "sess-1")); }
    static std::string start_input(const std::string& agent_id = "agent-1") {
        return R"({"session_id":"sess-1","agent_id":")" + agent_id + R"("})";
    }
    // Holds the number of the last worker made, as decimal text: "1" after a-w1, "2" after a-w2.
    fs::path counter() const { return perch_dir("a") / ".working-counter"; }
    RunResult start(const std::string& input = start_input()) {
        return run_talvo({"hook-subagent-start"}, with_input(input));
    }
    // The expected output is a single line of JSON. Inside the raw strings \" and \n stay as two
    // characters each, which are JSON escapes; only the final "\n" is a real line break. $TALVO is
    // literal text too and must come out unexpanded.
    static std::string start_line(const std::string& worker) {
        return R"({"hookSpecificOutput":{"hookEventName":"SubagentStart","additionalContext":"<talvo-working-perch id=\")" +
               worker + R"(\" parent=\"a\">\nYour talvo id is )" + worker +
               R"( (a worker of a).\nSend messages: $TALVO send <target> )" + worker +
               R"(\n</talvo-working-perch>"}})" + "\n";
    }
};

TEST_F(WorkerPerchTest, WorkersAreNumberedRecordedAndAnnounced) {
    RunResult run = start();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, start_line("a-w1"));
    EXPECT_EQ(run.err, "");
    const fs::path w1 = nested_perch_dir("a", "a-w1");
    EXPECT_TRUE(fs::is_directory(inbox_dir_at(w1)));
    EXPECT_TRUE(fs::exists(ready_file_at(w1)));
    // The worker must exist only under its parent, so no record may appear at the top-level path
    // for the same id.
    EXPECT_FALSE(fs::exists(perch_dir("a-w1") / "info.json"));
    EXPECT_EQ(read_text(counter()), "1");
    std::string text = read_text(info_file_at(w1));
    const auto started = text.find(R"("started":")");
    ASSERT_NE(started, std::string::npos) << text;
    // The start time changes with each run, so it is cut out before the exact comparison. The
    // searched text "started":" is 11 characters long, so started + 11 is the first character of
    // the value, and the erase runs up to its closing quote. The rest is compared as text, which
    // also fixes the order of the keys.
    text.erase(started + 11, text.find('"', started + 11) - (started + 11));
    EXPECT_EQ(text, R"({"talvo_id":"a-w1","started":"","mode":"working","pid":0,"session_id":"sess-1",)"
                    R"("state":"working","parent_id":"a","agent_id":"agent-1"})");

    // Without an agent id a worker is still made. The id is then absent from the record, not
    // empty, and the notice shows "?" in its place.
    run = start(R"({"session_id":"sess-1"})");
    EXPECT_EQ(run.out, start_line("a-w2"));
    EXPECT_EQ(read_text(counter()), "2");
    const auto second = parse_perch_record(read_text(info_file_at(nested_perch_dir("a", "a-w2"))));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->agent_id, std::nullopt);

    // The notices, from the agent to itself (nobody listens: they wait in its spool).
    const auto rows = peek_all("a", talvery_dir());
    ASSERT_TRUE(rows);
    // Stops the test here if the count is wrong, because the lines below index both rows.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].from_id, "a");
    EXPECT_EQ((*rows)[0].body, "[WORKING_PERCH_NOTICE] worker perch a-w1 opened for subagent agent-1");
    EXPECT_EQ((*rows)[1].body, "[WORKING_PERCH_NOTICE] worker perch a-w2 opened for subagent ?");
}

TEST_F(WorkerPerchTest, StartedIsLocalTimeWithItsOffset) {
    struct Case {
        std::string tz;
        std::string offset;
    };
    // POSIX TZ values count westward, so their sign is the reverse of the ISO offset: XST-05:30
    // lies east of Greenwich and gives +05:30, and PST8 gives -08:00.
    for (const Case& c : {Case{"UTC0", "+00:00"}, Case{"XST-05:30", "+05:30"}, Case{"PST8", "-08:00"}}) {
        // Removing both the workers and the counter makes every round produce a-w1 again, which is
        // the path read below.
        fs::remove_all(perch_dir("a") / "nested");
        fs::remove(counter());
        const std::int64_t before = unix_now().value_or(0);
        ASSERT_EQ(run_talvo({"hook-subagent-start"}, with_input(start_input(), {{"TZ", c.tz}})).exit_code, 0) << c.tz;
        const auto info = parse_perch_record(read_text(info_file_at(nested_perch_dir("a", "a-w1"))));
        ASSERT_TRUE(info) << c.tz;
        // "%Y-%m-%dT%H:%M:%S" and the offset as "+HH:MM".
        EXPECT_EQ(info->started.size(), 25u) << info->started;
        // The date takes 10 characters, so index 10 is the separator. Date and time make 19
        // characters and the offset 6, hence the 25 above.
        EXPECT_EQ(info->started.substr(10, 1), "T") << info->started;
        EXPECT_TRUE(info->started.ends_with(c.offset)) << c.tz << " " << info->started;
        const std::int64_t at = iso_to_epoch(info->started);
        // Clock time and offset must agree, not just look right. UTC time labelled +05:30 would
        // read back 19800 seconds too early and fall below before; labelled -08:00 it would land 8
        // hours ahead and fail the upper bound.
        EXPECT_GE(at, before) << info->started;
        EXPECT_LE(at, unix_now().value_or(0)) << info->started;
    }
}

TEST_F(WorkerPerchTest, CounterTexts) {
    struct Case {
        std::string counter;
        std::string worker;  // empty: none made
        std::string after;
    };
    // White space around the number is ignored, so " 7\n" leads to 8. Text that isn't a number, an
    // empty file, a negative number and 4294967296, one past the 32-bit unsigned range, all start
    // again at 1. The largest value in range, 4294967295, is different: it is kept, and no further
    // worker is made, so numbering never wraps round to ids already used.
    const std::vector<Case> cases = {
        {" 7\n", "a-w8", "8"},
        {"abc", "a-w1", "1"},
        {"", "a-w1", "1"},
        {"-3", "a-w1", "1"},
        {"4294967296", "a-w1", "1"},
        {"4294967294", "a-w4294967295", "4294967295"},
        {"4294967295", "", "4294967295"},
    };
    for (const auto& c : cases) {
        fs::remove_all(perch_dir("a") / "nested");
        write_text(counter(), c.counter);
        const RunResult run = start();
        EXPECT_EQ(run.exit_code, 0) << c.counter;
        EXPECT_EQ(run.out, c.worker.empty() ? "" : start_line(c.worker)) << c.counter;
        EXPECT_EQ(read_text(counter()), c.after) << c.counter;
        // With the numbers used up the hook still exits with 0, but must not leave even an empty
        // nested folder behind.
        if (c.worker.empty()) {
            EXPECT_FALSE(fs::exists(perch_dir("a") / "nested")) << c.counter;
        }
    }
}

TEST_F(WorkerPerchTest, HooksStartedTogetherMakeDistinctWorkers) {
    std::vector<std::unique_ptr<BackgroundProcess>> hooks;
    for (int i = 1; i <= 8; ++i)
        hooks.push_back(std::make_unique<BackgroundProcess>(
            TALVO_BIN, std::vector<std::string>{"hook-subagent-start"},
            with_input(start_input("agent-" + std::to_string(i)))));
    // All eight hooks must have ended before the records are read, since any of them may be the
    // one that writes a given number.
    for (auto& hook : hooks) EXPECT_EQ(hook->wait(), 0);
    // Which agent gets which number depends on timing, so the ids are gathered in a set instead of
    // being matched to n. Two hooks taking the same number would leave one of a-w1 to a-w8
    // missing, and a skipped number would show up as a gap or as a-w9.
    std::set<std::string> agents;
    for (int n = 1; n <= 8; ++n) {
        const auto info = parse_perch_record(read_text(info_file_at(nested_perch_dir("a", "a-w" + std::to_string(n)))));
        ASSERT_TRUE(info) << n;
        agents.insert(info->agent_id.value_or(""));
    }
    EXPECT_EQ(agents.size(), 8u);
    EXPECT_FALSE(fs::exists(nested_perch_dir("a", "a-w9")));
}

TEST_F(WorkerPerchTest, AWorkersOwnHookMakesNothing) {
    // The subagent's session is found as the worker's own perch.
    write_perch(nested_perch_dir("a", "a-w1"),
                R"({"talvo_id":"a-w1","started":"","mode":"working","pid":0,"session_id":"wsess",)"
                R"("state":"working","parent_id":"a"})");
    // Silence matters as much as the missing files below: an announcement would give the subagent
    // a second id.
    expect_silent(start(R"({"session_id":"wsess","agent_id":"agent-9"})"), "worker hook");
    EXPECT_FALSE(fs::exists(perch_dir("a-w1") / "nested"));
    EXPECT_FALSE(fs::exists(perch_dir("a-w1") / ".working-counter"));
    EXPECT_FALSE(fs::exists(nested_perch_dir("a", "a-w2")));
}

TEST_F(WorkerPerchTest, StopSoftStopsOnlyTheMatchingWorker) {
    ASSERT_EQ(start(start_input("agent-1")).exit_code, 0);
    ASSERT_EQ(start(start_input("agent-2")).exit_code, 0);
    EXPECT_EQ(run_talvo({"list-working"}).out, "WORKING:a-w1\nWORKING:a-w2\n");
    // The first three inputs name no existing worker: no agent id, an unknown one, and JSON that
    // isn't an object. The last names agent-2, so a-w1 still being listed afterwards shows that
    // none of them fell back to stopping every worker of the session.
    for (const std::string input : {R"({"session_id":"sess-1"})", R"({"session_id":"sess-1","agent_id":"agent-7"})",
                                    "[]", R"({"session_id":"sess-1","agent_id":"agent-2"})"})
        expect_silent(run_talvo({"hook-subagent-stop"}, with_input(input)), input);
    EXPECT_EQ(run_talvo({"list-working"}).out, "WORKING:a-w1\n");
    // A soft stop takes the worker off the working list but keeps its record on disk.
    EXPECT_TRUE(fs::exists(info_file_at(nested_perch_dir("a", "a-w2"))));
}

// ---- hook-prompt ----

const std::vector<std::string> PRIMER_LINES = {
    "<qel-primer>",
    "  <version>9.8.7</version>",
    "  <instructions>",
    "The QEL plugin was just installed on this machine. This is a one-time primer prompt.",
    "",
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):",
    "  1. \"Yes\" — show the primer",
    "  2. \"Skip\" — skip the primer",
    "",
    "Question wording (verbatim): \"The QEL plugin is installed! Do you want a brief primer?\"",
    "",
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code block to "
    "preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the "
    "steps, do NOT change the slash command names:",
    "",
    "--- QEL Getting Started ---",
    "1. Start a live agent: Call `/live` in any session",
    "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.",
    "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens "
    "routinely in the background, too",
    "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have "
    "your live agent do it!",
    "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, "
    "the live agent's background \"psyche\" will capture everything from before the session ended",
    "",
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and continue with "
    "whatever the user does next.",
    "",
    "Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever "
    "after this invocation.",
    "  </instructions>",
    "</qel-primer>",
};

// Every line gets a newline, the last one included, so whatever the hook prints next starts on a
// line of its own.
std::string primer_output() {
    std::string text;
    for (const auto& line : PRIMER_LINES) text += line + "\n";
    return text;
}

class PromptHookTest : public ::testing::Test {
protected:
    TempHome home;
    // The version is set after the caller's variables and so wins over them. It must equal the
    // version line in PRIMER_LINES, or the exact comparison fails.
    RunOptions prompt(std::map<std::string, std::optional<std::string>> env = {}) {
        env["QEL_OVERRIDE_PKG_VERSION"] = "9.8.7";
        return with_input(R"({"session_id":"sess-1","prompt":"hi"})", std::move(env));
    }
};

TEST_F(PromptHookTest, PrimerIsShownOnceThenTheWaitingMessages) {
    // Adjacent string literals join silently, so a lost comma in PRIMER_LINES would merge two
    // lines. The count catches that before any output is compared.
    ASSERT_EQ(PRIMER_LINES.size(), 25u);
    write_perch(perch_dir("a"), record("a", "live", "sess-1"));
    ASSERT_TRUE(spool_message("a", "b", "hello", talvery_dir()));
    const RunResult first = run_talvo({"hook-prompt"}, prompt());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // This has to be an ASSERT: the next line cuts off the primer's length, and substr throws if
    // the output is shorter than that.
    ASSERT_TRUE(first.out.starts_with(primer_output())) << first.out;
    EXPECT_TRUE(first.out.substr(primer_output().size()).starts_with("<talvo_messages")) << first.out;
    EXPECT_NE(first.out.find("hello"), std::string::npos);
    EXPECT_TRUE(fs::exists(qel_home() / ".primer-shown"));

    // Nothing at all may come out now, which shows both that the primer isn't repeated and that
    // the waiting message was handed over by the first call.
    expect_silent(run_talvo({"hook-prompt"}, prompt()), "second prompt");
}

TEST_F(PromptHookTest, OneOfTwoStartedTogetherShowsIt) {
    BackgroundProcess one(TALVO_BIN, {"hook-prompt"}, prompt());
    BackgroundProcess two(TALVO_BIN, {"hook-prompt"}, prompt());
    std::string out;
    // Either hook may win, so the two outputs are joined and must add up to exactly one primer.
    // Two copies, none, or a primer split between them with lines out of place would all differ.
    // No perch is written here, so no messages mix in.
    for (auto* hook : {&one, &two}) {
        while (auto line = hook->read_line()) out += *line + "\n";
        EXPECT_EQ(hook->wait(), 0);
    }
    EXPECT_EQ(out, primer_output());
}

TEST_F(PromptHookTest, NoPrimerOutsideAUsersOwnSession) {
    // Each variable is set to an empty string, and its mere presence must hold the primer back;
    // hook-idle, by contrast, treats an empty TALVO_ECHO_COMMUNE as not set. The marker must stay
    // absent too, or such a session would use up the one showing meant for the user.
    for (const char* name : {"TALVO_HANDOFF_CHILD", "QEL_TRAMPOLINE_GUARD", "TALVO_ECHO_COMMUNE", "TALVO_SKIP_RESUME",
                             "CLAUDE_CODE_TEAM_NAME"}) {
        expect_silent(run_talvo({"hook-prompt"}, prompt({{name, ""}})), name);
        EXPECT_FALSE(fs::exists(qel_home() / ".primer-shown")) << name;
    }
}

}  // namespace

namespace talvo::test {
namespace {

TEST_F(PromptHookTest, AChangedVersionIsRemindedOnceInTheSameBlock) {
    // Marks the primer as already shown. Otherwise it would be printed first and the output
    // couldn't start with the message block.
    write_text(qel_home() / ".primer-shown", "");
    TempDir plugin;
    // The older entry supplies the date 2026-05-15 expected below. That date appears nowhere else
    // in the setup, so the hook can only get it by reading this file through CLAUDE_PLUGIN_ROOT.
    // Compared as plain text, 1.10.10 would sort before 1.10.9 although it is the newer version.
    write_text(plugin.path() / "CHANGELOG.md", "## [1.10.10] - 2026-05-16\n\n- Ten\n\n## [1.10.9] - 2026-05-15\n");
    const fs::path sentinel = qel_home() / "last-seen-version.json";
    // Builds its own environment because prompt() would force the version to 9.8.7.
    const auto run = [&] {
        return run_talvo({"hook-prompt"}, with_input(R"({"session_id":"sess-1","prompt":"hi"})",
                                                     {{"QEL_OVERRIDE_PKG_VERSION", "1.10.10"},
                                                      {"CLAUDE_PLUGIN_ROOT", plugin.path().string()}}));
    };

    // No own perch: nothing shown, the sentinel stays.
    write_text(sentinel, R"({"version":"1.10.9"})");
    expect_silent(run(), "no perch");
    EXPECT_EQ(read_text(sentinel), R"({"version":"1.10.9"})");

    // The earlier run left the old version in the sentinel, so the reminder is still due once the
    // session has a perch. Had that run updated the file, this one would print nothing.
    write_perch(perch_dir("a"), record("a", "live", "sess-1"));
    const RunResult first = run();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // No message was spooled, so the block is opened for the reminder alone.
    EXPECT_TRUE(first.out.starts_with("<talvo_messages")) << first.out;
    EXPECT_NE(first.out.find(R"(<talvo_message from="version-change" priority="high">)"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("1.10.9"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("2026-05-15"), std::string::npos) << first.out;
    // The sentinel now equals the running version, which is what keeps the next prompt silent.
    EXPECT_EQ(read_text(sentinel), R"({"version":"1.10.10"})");
    expect_silent(run(), "second prompt");
}

}  // namespace
}  // namespace talvo::test
