#include "common/context/tracked_commit.hpp"

#include <gtest/gtest.h>

#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::git_in;

class TrackedCommitTest : public ::testing::Test {
protected:
    // Commits stamp the current directory: a repository, so every trailer is there.
    test::RepoHome home;
    fs::path repo = home.repo();
};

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
