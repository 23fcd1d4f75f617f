// A command that is stopped (Ctrl-Z, a debugger) while it waits in line at one of the program's
// lock files keeps no other command from that lock once it is free: a send spools beside a
// stopped send, a poll sets its perch up beside a stopped setup, and an agent commits beside
// another agent's stopped commit. The stopped command finishes its own work once it goes on.
#include <gtest/gtest.h>

#include <memory>

#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "platform/files.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

class LockLineTest : public ::testing::Test {
protected:
    // Starts the command while the test holds the lock file, waits until the command is in line
    // for it, stops it there and lets the lock go: the lock is free, and the one next in line for
    // it makes no progress.
    std::unique_ptr<BackgroundProcess> stopped_in_line(const fs::path& lock_file, const std::vector<std::string>& args,
                                                       const RunOptions& options = {}) {
        auto held = FileLock::acquire(lock_file, std::chrono::milliseconds(0));
        EXPECT_TRUE(held) << held.error().message;
        auto waiter = std::make_unique<BackgroundProcess>(TALVO_BIN, args, options);
        EXPECT_TRUE(wait_until([&] { return lock_line_taken(lock_file, LockLineOf::file_lock); }, 30000))
            << waiter->err();
        EXPECT_TRUE(pause_process(waiter->pid()));
        return waiter;
    }

    // Lets the stopped command go on and waits for its end: its exit status.
    static int go_on(BackgroundProcess& waiter) {
        EXPECT_TRUE(continue_process(waiter.pid()));
        return waiter.wait(60000);
    }
};

TEST_F(LockLineTest, ASendSpoolsWhileAnotherSendIsStoppedInLineAtTheSpool) {
    TempHome home;
    const auto send = [](const std::string& from, const std::string& body) {
        RunOptions options;
        options.stdin_text = body;
        return run_talvo({"send", "bob", from}, options);
    };
    ASSERT_EQ(send("alice", "first").exit_code, 0);
    RunOptions stopped_body;
    stopped_body.stdin_text = "stopped";
    auto stopped = stopped_in_line(perch_dir("bob") / ".spool.lock", {"send", "bob", "carol"}, stopped_body);
    if (HasFailure()) return;

    const auto passed = send("dave", "passed");
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_EQ(go_on(*stopped), 0) << stopped->err();
    for (const char* line :
         {R"(<EVENT type="msg" from="alice">first</EVENT>)", R"(<EVENT type="msg" from="dave">passed</EVENT>)",
          R"(<EVENT type="msg" from="carol">stopped</EVENT>)"})
        EXPECT_EQ(run_talvo({"poll", "bob", "--once"}).out, std::string(line) + "\n");
}

TEST_F(LockLineTest, APollSetsItsPerchUpWhileASetupIsStoppedInLineAtItsRecord) {
    TempHome home;
    ASSERT_EQ(run_talvo({"setup", "bob"}).exit_code, 0);
    auto stopped = stopped_in_line(perch_dir("bob") / ".info.lock", {"setup", "bob"});
    if (HasFailure()) return;

    BackgroundProcess poll(TALVO_BIN, {"poll", "bob", "--setup"});
    ASSERT_TRUE(poll.wait_for_err("READY:", 30000)) << poll.err();
    const auto record = read_text(perch_dir("bob") / "info.json");
    EXPECT_NE(record.find("\"pid\":" + std::to_string(poll.pid())), std::string::npos) << record;
    EXPECT_EQ(go_on(*stopped), 0) << stopped->err();
    ASSERT_TRUE(kill_process(poll.pid()));
    poll.wait();
}

TEST_F(LockLineTest, AnAgentCommitsWhileAnotherAgentsCommitIsStoppedInLineAtTheSeed) {
    SKIP_WITHOUT_GIT();
    GitHome home;
    const fs::path repo = home.root() / "webapp";
    make_repo_if_git(repo);
    RunOptions options;
    options.cwd = repo;
    for (const char* agent : {"alpha", "beta"}) {
        write_text(agent_worktree_path(agent) / "live_context.md", "## Status\nrunning\n");
        ASSERT_EQ(run_talvo({"live", "amend-signoff", agent, "set", "up"}, options).exit_code, 0);
    }
    auto stopped =
        stopped_in_line(tracked_root() / "seed.lock", {"live", "amend-signoff", "alpha", "stopped"}, options);
    if (HasFailure()) return;

    const auto passed = run_talvo({"live", "amend-signoff", "beta", "passed"}, options);
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_EQ(passed.err, "\x1b[36m✎ AMENDED:beta\x1b[0m\n");
    EXPECT_EQ(git_in(agent_worktree_path("beta"), {"log", "-1", "--format=%s"}),
              "amend-signoff: beta live_context — passed");
    EXPECT_EQ(go_on(*stopped), 0) << stopped->err();
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"log", "-1", "--format=%s"}),
              "amend-signoff: alpha live_context — stopped");
}

}  // namespace
