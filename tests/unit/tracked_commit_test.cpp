#include "common/context/tracked_commit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/base/clock.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::count_of;
using test::git_in;

class TrackedCommitTest : public ::testing::Test {
protected:
    // Commits stamp the current directory: a repository, so every trailer is there.
    test::RepoHome home;
    fs::path repo = home.repo();
};

// A commit of alpha whose git is held at its ref update, with the locks of that update taken:
// the seed's reference-transaction hook (every worktree runs the seed's hooks), armed by `arm`,
// writes "GIT HOOK" (the two process ids) to `reached` on the next update it sees prepared, and
// then waits until it is ended.
class HeldRefUpdateTest : public TrackedCommitTest {
protected:
    fs::path worktree;
    fs::path admin = seed_path() / "worktrees" / "alpha";
    fs::path head_lock = admin / "HEAD.lock";
    fs::path branch_lock = seed_path() / "refs" / "heads" / "a-alpha.lock";
    fs::path arm = home.root() / "arm";
    fs::path reached = home.root() / "reached";

    void SetUp() override {
        const auto made = ensure_agent_worktree("alpha");
        ASSERT_TRUE(made) << made.error().message();
        worktree = *made;
        // Disarmed only once it has said it got there: a hook ended before that (the limit passed
        // first) holds the next commit as well.
        test::write_script(seed_path() / "hooks" / "reference-transaction",
                           "[ \"$1\" = prepared ] && [ -e '" + arm.string() + "' ] || exit 0\n" +
                               "echo \"$PPID $$\" > '" + reached.string() + ".new'\n" + "mv '" + reached.string() +
                               ".new' '" + reached.string() + "'\nrm '" + arm.string() + "'\nexec sleep 600\n");
        test::write_text(arm, "");
    }
    // The longest limit unless told: only the cases that are about a limit passing want one to.
    ContextResult<void> commit(const std::string& file, std::chrono::milliseconds limit = GIT_LIMIT_MAX) {
        return commit_payload(worktree, {file}, "signoff: alpha live_context", TrailerScope::Agent, limit);
    }
    // The process ids the hook wrote.
    std::pair<Pid, Pid> held_ids() const {
        std::istringstream in(test::read_text(reached));
        Pid git = 0, hook = 0;
        in >> git >> hook;
        return {git, hook};
    }
};

TEST_F(HeldRefUpdateTest, AGitEndedAtItsLimitTakesItsRefLocksAwayAndTheNextCommitGoesThrough) {
    test::write_text(worktree / "live_context.md", "the words\n");
    // The program's own limit. On a loaded machine it can pass before the commit's git got to
    // its ref update: the commit is then made again with longer limits until it got there.
    for (const std::optional<std::string>& scale : {std::optional<std::string>(), std::optional<std::string>("4"),
                                                    std::optional<std::string>("16"),
                                                    std::optional<std::string>("60")}) {
        const test::ScopedEnv limits(GIT_LIMIT_SCALE_VARIABLE, scale);
        const auto failed = commit("live_context.md", TRACKED_COMMIT_LIMIT);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), ContextError::git_failed("git timed out"));
        if (fs::exists(reached)) break;
    }
    ASSERT_TRUE(fs::exists(reached)) << "the commit's git never got to its ref update within its limit";
    fs::remove(arm);  // the hook may have been ended before it disarmed itself
    EXPECT_FALSE(fs::exists(head_lock));
    EXPECT_FALSE(fs::exists(branch_lock));
    const auto [git, hook] = held_ids();
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(git) && !is_process_alive(hook); }));

    const auto next = commit("live_context.md");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(git_in(worktree, {"show", "HEAD:live_context.md"}), "the words");
}

// A git killed while it holds the ref locks (its program killed, whose children die with it)
// leaves them: young, they may be a git's at work, and the commits after it fail and keep their
// files for later; once older than any git of this program runs, the next commit removes them.
TEST_F(HeldRefUpdateTest, ALockOfAKilledGitIsRemovedOnceNoGitCouldHoldIt) {
    test::write_text(worktree / "live_context.md", "first words\n");
    ContextResult<void> killed;
    std::thread committing([&] { killed = commit("live_context.md"); });
    const bool got_there = test::wait_until([&] { return fs::exists(reached); });
    if (got_there) {
        // The whole group of the commit's git: it and its hook.
        const pid_t group = ::getpgid(static_cast<pid_t>(held_ids().second));
        if (group > 1 && group != ::getpgrp()) (void)::kill(-group, SIGKILL);
    }
    committing.join();
    ASSERT_TRUE(got_there) << "the commit's git never got to its ref update";
    fs::remove(arm);  // the hook may have been ended before it disarmed itself
    ASSERT_FALSE(killed);
    ASSERT_TRUE(fs::exists(head_lock));
    ASSERT_TRUE(fs::exists(branch_lock));

    // Pinned: the locks are as young as now, however long the next commits take.
    ScopedClock clock(now());
    test::write_text(worktree / "live_context.md", "second words\n");
    testing::internal::CaptureStderr();
    const auto blocked = commit("live_context.md");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().detail.find("File exists"), std::string::npos) << blocked.error().message();
    EXPECT_EQ(count_of(err, "removed stale"), 0u) << err;
    EXPECT_TRUE(fs::exists(head_lock));
    EXPECT_TRUE(fs::exists(branch_lock));

    clock.advance(longest_git_run() + std::chrono::seconds(1));
    test::write_text(worktree / "memformat.xml", "<memformat/>\n");
    testing::internal::CaptureStderr();
    const auto done = commit("memformat.xml");
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().message();
    const std::string why = fmt::format(
        ">{}s old, longer than any git of this program runs",
        std::chrono::ceil<std::chrono::seconds>(longest_git_run()).count());
    // Git writes nothing into the lock of a HEAD that names a branch: its line may give either rule.
    EXPECT_FALSE(fs::exists(head_lock));
    EXPECT_EQ(count_of(err, fmt::format("tracked: removed stale HEAD.lock at {} (", to_forward_slash(head_lock))), 1u)
        << err;
    EXPECT_FALSE(fs::exists(branch_lock));
    EXPECT_EQ(count_of(err, fmt::format("tracked: removed stale a-alpha.lock at {} ({})\n", to_forward_slash(branch_lock),
                                        why)),
              1u)
        << err;
    // The failed commit's file went along.
    EXPECT_EQ(git_in(worktree, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
    EXPECT_EQ(git_in(worktree, {"show", "HEAD:live_context.md"}), "second words");
}

TEST(CommitSubjectTest, ExcerptIsTheFirstLineCutToFiftyCharacters) {
    const std::string four_bytes = "\xF0\x9F\x90\x8D";
    std::string sixty, fifty;
    for (int i = 0; i < 60; ++i) sixty += four_bytes;
    for (int i = 0; i < 50; ++i) fifty += four_bytes;
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"short body", "short body"},
        {std::string(60, 'a'), std::string(50, 'a') + "…"},
        {std::string(50, 'a'), std::string(50, 'a')},
        {sixty, fifty + "…"},
        {"   \n  ", ""},
        {"\nlater text", ""},
        {"  first  \r\nsecond", "first"},
    };
    for (const auto& [body, excerpt] : cases) EXPECT_EQ(cap_short_50(body), excerpt) << body;
    EXPECT_EQ(utf8_length(cap_short_50(sixty)), 51u);
}

TEST(CommitSubjectTest, SubjectHasADashPartOnlyWithAnExcerpt) {
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"commune", "echo", "hello world", "commune: alpha echo — hello world"},
        {"commune", "echo", "first\nsecond", "commune: alpha echo — first"},
        {"signoff", "init_signoff", "   \n  ", "signoff: alpha init_signoff"},
        {"migrate", "live_context", "from migration", "migrate: alpha live_context — from migration"},
        {"commune", "echo", std::string(200, 'x'), "commune: alpha echo — " + std::string(50, 'x') + "…"},
    };
    for (const auto& [kind, what, body, subject] : cases)
        EXPECT_EQ(compose_commit_subject(kind, "alpha", what, body), subject);
    for (const std::string& kind :
         std::vector<std::string>{"commune", "signoff", "context-save", "amend-signoff", "sessions", "migrate"})
        EXPECT_TRUE(compose_commit_subject(kind, "alpha", "x", "").starts_with(kind + ": alpha x"));
}

TEST_F(TrackedCommitTest, AgentCommitCarriesTheAgentTrailers) {
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    test::write_text(*worktree / "live_context.md", "# live\n");
    test::write_text(*worktree / "memformat.xml", "<memformat/>\n");
    const auto done = commit_agent_payload("alpha", {"live_context.md", "memformat.xml"},
                                           compose_commit_subject("commune", "alpha", "live_context", "hello"));
    ASSERT_TRUE(done) << done.error().message();
    const std::string sha = git_in(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(git_in(*worktree, {"log", "-1", "--format=%B"}),
              "commune: alpha live_context — hello\n\nMachine: " + hostname() +
                  "\nProject: webapp\n"
                  "Branch: main\nHead-SHA: " +
                  sha + "\nHead-Subject: feat: stuff\n");
    EXPECT_EQ(git_in(*worktree, {"log", "-1", "--format=%an|%ae|%cn|%ce"}),
              "qel-bootstrap|qel-bootstrap@localhost|qel-bootstrap|qel-bootstrap@localhost");
    EXPECT_EQ(git_in(*worktree, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");

    // The same content again: nothing to commit.
    const auto again = commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ContextError::Kind::GitFailed);
}

TEST_F(TrackedCommitTest, ProjectCommitsShareTheBranchAndHaveNoProjectLine) {
    const fs::path worktree = tracked_root() / "projects" / "webapp";
    // The worktree is made by the first commit; the slot is written into it after.
    ASSERT_TRUE(ensure_project_worktree("webapp"));
    test::write_text(worktree / "alpha.md", "alpha slice\n");
    ASSERT_TRUE(commit_project_payload("webapp", {"alpha.md"}, "commune: alpha project_context"));
    // An agent whose id begins with "-": its slot must not be read as an option.
    test::write_text(worktree / "-n.md", "dash slice\n");
    const auto dash = commit_project_payload("webapp", {"-n.md"}, "commune: -n project_context");
    ASSERT_TRUE(dash) << dash.error().message();

    EXPECT_EQ(git_in(worktree, {"rev-list", "--count", "p-webapp"}), "3");
    EXPECT_EQ(git_in(worktree, {"show", "--name-only", "--format=", "HEAD"}), "-n.md");
    const std::string body = git_in(worktree, {"log", "-1", "--format=%B"});
    EXPECT_TRUE(body.starts_with("commune: -n project_context\n\nMachine: ")) << body;
    EXPECT_EQ(body.find("Project: "), std::string::npos);
}

TEST_F(TrackedCommitTest, WithTimeoutCommitsLikeTheUsualEntry) {
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    test::write_text(*worktree / "live_context.md", "x\n");
    ASSERT_TRUE(commit_agent_payload_with_timeout(
        "alpha", {"live_context.md"}, compose_commit_subject("migrate", "alpha", "live_context", "from migration"),
        std::chrono::milliseconds(2000)));
    EXPECT_EQ(git_in(*worktree, {"log", "-1", "--format=%s"}), "migrate: alpha live_context — from migration");
}

TEST_F(TrackedCommitTest, AMissingFileFailsAndARefusedIdStagesNothing) {
    const auto missing = commit_agent_payload("alpha", {"nope.md"}, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ContextError::Kind::GitFailed);
    EXPECT_EQ(commit_agent_payload("../x", {"a.md"}, "x").error(), ContextError::invalid_id("../x"));
}

// A commit that fails leaves its files to the next commit of the worktree, whatever that one
// commits; a scope hears of the failure, and not of a commit that had nothing to commit.
TEST_F(TrackedCommitTest, TheNextCommitTakesAlongWhatAFailedCommitLeft) {
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    const fs::path bin = home.root() / "bin";
    const fs::path refuse = home.root() / "refuse";
    test::write_refusing_git(bin, "live_context.md", refuse);
    const test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    test::write_text(refuse, "");
    test::write_text(*worktree / "live_context.md", "the words\n");
    {
        const CommitFailuresScope commits;
        const auto failed = commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ContextError::Kind::GitFailed);
        ASSERT_EQ(commits.failures().size(), 1u);
        EXPECT_EQ(commits.failures()[0].worktree, *worktree);
        EXPECT_EQ(commits.failures()[0].error, failed.error());
        EXPECT_NE(commit_failure_line(commits.failures()[0]).find("refused by the test"), std::string::npos)
            << commit_failure_line(commits.failures()[0]);
    }
    fs::remove(refuse);

    test::write_text(*worktree / "memformat.xml", "<memformat/>\n");
    ASSERT_TRUE(commit_agent_payload("alpha", {"memformat.xml"}, "context-save: alpha memformat"));
    EXPECT_EQ(git_in(*worktree, {"show", "--name-only", "--format=", "HEAD"}), "live_context.md\nmemformat.xml");
    EXPECT_EQ(git_in(*worktree, {"show", "HEAD:live_context.md"}), "the words");
    EXPECT_EQ(git_in(*worktree, {"--no-optional-locks", "status", "--porcelain"}), "");
    // Taken along once: the next commit is its own files alone.
    test::write_text(*worktree / "memformat.xml", "<memformat v=\"2\"/>\n");
    test::write_text(*worktree / "live_context.md", "newer words, not for this commit\n");
    ASSERT_TRUE(commit_agent_payload("alpha", {"memformat.xml"}, "context-save: alpha memformat"));
    EXPECT_EQ(git_in(*worktree, {"show", "--name-only", "--format=", "HEAD"}), "memformat.xml");

    const CommitFailuresScope commits;
    const auto unchanged = commit_agent_payload("alpha", {"memformat.xml"}, "context-save: alpha memformat");
    ASSERT_FALSE(unchanged);
    EXPECT_TRUE(is_nothing_to_commit(unchanged.error()));
    EXPECT_TRUE(commits.failures().empty());
}

}  // namespace
}  // namespace talvo
