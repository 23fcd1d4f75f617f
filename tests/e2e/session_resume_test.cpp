// The resume step run as the built program inside a fake host session: which perches get blocks,
// the blocks' exact texts, the project list bump, and the orphan warning's own listen command.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context/tracked.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_host.hpp"
#include "platform/files.hpp"
#include "git_support.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// Puts prepared perch records into a temporary home, runs session-resume beneath a fake host and
// compares what it prints with whole block texts. The usual path is record() for the JSON,
// write_perch() for the folder, run_in_host() for the run, then checks on the output and on the
// project's id file. A perch counts as the session's own through its parent_pid, so a record has
// to be filled in for the very host process that runs the hook. The pid field then decides whether
// the orphan warning follows the live block.
const std::string LISTENER_BLOCK =
    "<talvo-active-perch id=\"lis\" live=\"false\">\n"
    "You have an active talvo listener running as \"lis\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <talvo_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $TALVO reply.\n"
    "- Send messages: $TALVO deliver <target> lis or $TALVO send <target> lis\n"
    "- List active agents: $TALVO list\n"
    "- Stop listening: /qel:force-stop lis\n"
    "\n"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</talvo-active-perch>\n";

// The id is part of the fixed text, so a test that compares with this block has to name its perch
// alpha. The comparison is byte for byte, the dashes in UTF-8 included.
const std::string LIVE_BLOCK =
    "<talvo-active-perch id=\"alpha\" live=\"true\">\n"
    "You have an active live agent session running as \"alpha\".\n"
    "\n"
    "You are Self. Your Psyche (alpha-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: /qel:commune (canonical — Write tool to .claude/alpha-commune.md per the skill)\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <talvo_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $TALVO reply.\n"
    "- Send messages: $TALVO deliver <target> alpha or $TALVO send <target> alpha\n"
    "- Schedule reminders: $TALVO new-alarm alpha <time> -- <message>\n"
    "- Stop session: /qel:force-stop alpha\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /qel:live or /qel:listen -- your session is already active.\n"
    "</talvo-active-perch>\n";

// Expected straight after LIVE_BLOCK when the record's pid reads "BUSY", and absent when the pid
// is that of a running process.
const std::string ORPHAN_BLOCK =
    "<talvo_orphan_warning id=\"alpha\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
    "you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description « qel "
    "event »:\n"
    "$TALVO poll alpha listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive alpha\n"
    "</talvo_orphan_warning>\n";

// A record whose parent_pid is the placeholder HOSTPID, which run_in_host fills in.
std::string record(const std::string& id, const std::string& state, const std::string& pid,
                   const std::string& parent_pid = "HOSTPID") {
    // pid and parent_pid are pasted in without quotes, so the caller passes finished JSON values:
    // 4321 for a number, "\"BUSY\"" for a string, null for no parent.
    return "{\"talvo_id\":\"" + id + "\",\"started\":\"2026-05-10T14:32:00+00:00\",\"mode\":\"listen\",\"pid\":" + pid +
           ",\"session_id\":\"s\",\"state\":\"" + state + "\",\"parent_pid\":" + parent_pid + "}";
}

void write_perch(const fs::path& folder, const std::string& text) {
    // With the bare word HOSTPID in it the text is not valid JSON yet, which is why it goes beside
    // info.json under another name until the host's pid is known.
    write_text(folder / "info.json.in", text);
    write_text(folder / "ready", "");
}

// The test process outlives the hook it starts, so its pid serves as that of a listener still
// running.
std::string own_pid() {
    return std::to_string(current_pid());
}

// The members are initialised in the order they stand: project is built from home.root(), so home
// has to stay above it.
class SessionResumeTest : public ::testing::Test {
protected:
    GitHome home;
    fs::path project = home.root() / "project";
    void SetUp() override { fs::create_directories(project); }
    // The program's working folder decides which project's list it bumps; ids_file() looks below
    // the same folder.
    RunOptions in_project(std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options = talvo_env(std::move(env));
        options.cwd = project;
        return options;
    }
    fs::path ids_file() const { return project / ".claude" / "LIVE_AGENT_IDS.json"; }
};

TEST_F(SessionResumeTest, ListenerPerchGetsItsBlockAlone) {
    write_perch(perch_dir("lis"), record("lis", "listener", own_pid()));
    const RunResult run = run_in_host({"session-resume"}, in_project());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, LISTENER_BLOCK);
    EXPECT_EQ(run.err, "");
    // A listener perch leaves the project's list of live agents alone, so the file is not even
    // created.
    EXPECT_FALSE(fs::exists(ids_file()));
}

TEST_F(SessionResumeTest, BusyLivePerchIsWarnedAndBumpedWithoutLastUsed) {
    // The inner quotes make pid the JSON string "BUSY" in place of a number: the perch is live but
    // no process listens for it.
    write_perch(perch_dir("alpha"), record("alpha", "live", "\"BUSY\""));
    const RunResult run = run_in_host({"session-resume"}, in_project());
    EXPECT_EQ(run.out, LIVE_BLOCK + ORPHAN_BLOCK);
    const auto ids = agent_ids::read_from(ids_file());
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "alpha");
    // The bump adds alpha to the list without naming it as the one last used.
    EXPECT_EQ(ids.last_used, "");
}

TEST_F(SessionResumeTest, StoredContextClosesOnItsLastVisibleCharacter) {
    SKIP_WITHOUT_GIT();
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    // The text ends in a space and two line feeds. All three are expected to go, so the closing
    // tag follows abc directly, while the line feed after the heading stays.
    write_text(*worktree / "live_context.md", "## Status\nabc \n\n");
    write_perch(perch_dir("alpha"), record("alpha", "live", own_pid()));
    const RunResult run = run_in_host({"session-resume"}, in_project());
    ASSERT_TRUE(run.out.starts_with(LIVE_BLOCK + "<psyche-context id=\"alpha\">\n<current ")) << run.out;
    // A running listener: no orphan warning after the context.
    EXPECT_TRUE(run.out.ends_with("/>\n## Status\nabc</psyche-context>\n")) << run.out;
}

TEST_F(SessionResumeTest, PerchesThatAreNotTheSessionsOwnGetNothing) {
    const int dead = ended_pid();
    struct Case {
        std::string name;
        fs::path folder;
        std::string text;
        std::map<std::string, std::optional<std::string>> env;
    };
    // Each row spoils one thing. The flat worker has a listener's state and a living pid, so only
    // its id can rule it out; the dead pid sits under the right host; the other host's perch names
    // process 1 as its parent. The last row is a good listener perch, kept quiet by a variable
    // that is set but empty.
    const std::vector<Case> cases = {
        {"psyche", perch_dir("p-psyche"), record("p-psyche", "psyche", own_pid()), {}},
        {"nested worker", nested_perch_dir("a", "a-w1"), record("a-w1", "working", own_pid()), {}},
        {"flat worker id", perch_dir("b-w2"), record("b-w2", "listener", own_pid()), {}},
        {"dead pid", perch_dir("dead"), record("dead", "listener", std::to_string(dead)), {}},
        {"other host", perch_dir("other"), record("other", "live", "\"BUSY\"", "1"), {}},
        {"no parent", perch_dir("orphan"), record("orphan", "live", "\"BUSY\"", "null"), {}},
        {"invalid id", perch_dir("bad id"), record("bad id", "listener", own_pid()), {}},
        {"skip set empty", perch_dir("lis"), record("lis", "listener", own_pid()), {{"TALVO_SKIP_RESUME", ""}}},
    };
    for (const auto& c : cases) {
        // Perches of the row before would still be there and could hide which one printed a block.
        fs::remove_all(talvery_dir());
        write_perch(c.folder, c.text);
        const RunResult run = run_in_host({"session-resume"}, in_project(c.env));
        EXPECT_EQ(run.exit_code, 0) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_FALSE(fs::exists(ids_file())) << c.name;
    }
}

// The orphan warning's own command, run for real: while it listens the record names it and the
// warning is gone; once it stops the record reads "BUSY" again.
TEST_F(SessionResumeTest, TheOrphanWarningsListenCommandEndsTheWarning) {
    write_perch(perch_dir("alpha"), record("alpha", "live", "\"BUSY\""));
    EXPECT_EQ(run_in_host({"session-resume"}, in_project()).out, LIVE_BLOCK + ORPHAN_BLOCK);

    auto poll = start_talvo({"poll", "alpha", "listen", "--live"}, in_project());
    // The record is read next, so the poll must have announced itself first; before that it may
    // still read "BUSY".
    ASSERT_TRUE(poll.wait_for_err("READY:alpha")) << poll.err();
    const auto info = parse_perch_record(read_text(info_file("alpha")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, PidValue::number(static_cast<std::uint32_t>(poll.pid())));
    EXPECT_EQ(info->state, PerchState::Live);
    EXPECT_TRUE(info->parent_pid.has_value());
    // The record as the poll wrote it, its parent_pid pointed at the next host process.
    const std::string written = read_text(info_file("alpha"));
    const std::string parent = "\"parent_pid\":" + std::to_string(*info->parent_pid);
    // The cut below uses this position twice, so a record without the expected text has to end the
    // test here.
    ASSERT_NE(written.find(parent), std::string::npos) << written;
    // Each run_in_host starts another host with another pid, and a perch of a different parent
    // gets no block. Only the parent is exchanged, for example "parent_pid":4321 for
    // "parent_pid":HOSTPID; the poll's own pid and state stay as it wrote them.
    write_text(perch_dir("alpha") / "info.json.in",
               written.substr(0, written.find(parent)) + "\"parent_pid\":HOSTPID" +
                   written.substr(written.find(parent) + parent.size()));
    EXPECT_EQ(run_in_host({"session-resume"}, in_project()).out, LIVE_BLOCK);

    // What comes before holds on every platform; only the closing record depends on the poll
    // receiving the request to stop.
    SKIP_UNLESS_STOP_REQUESTS_REACH();
    // The record is read right afterwards, which relies on the poll having ended and written it by
    // the time stop() returns.
    poll.stop();
    const auto closed = parse_perch_record(read_text(info_file("alpha")));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->pid, PidValue::busy());
}

}  // namespace
