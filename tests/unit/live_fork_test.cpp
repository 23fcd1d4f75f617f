/*
 * Checks `fork_files_only`, which starts a new agent from another agent's context files. The tests
 * run in a repository home, put files into the source's worktree and then read the copies and the
 * commit on the new agent's branch. Refusals are compared by their full message, which also fixes
 * the order of the checks.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class LiveForkTest : public ::testing::Test {
protected:
    test::RepoHome home;

    // An empty string means that the fork succeeded, so one comparison covers both outcomes and a
    // failure prints its message.
    static std::string error_of(std::string_view src, std::string_view new_id) {
        const auto forked = fork_files_only(src, new_id);
        return forked ? "" : forked.error().message;
    }
};

TEST_F(LiveForkTest, ChecksComeInOrderAndTheFirstFailingOneSpeaks) {
    const std::string why = "must match [A-Za-z0-9_-]{1,64}";
    EXPECT_EQ(error_of("../etc/passwd", "b"), "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': " + why + ")");
    EXPECT_EQ(error_of("a", "x/.."), "INVALID_NEW_ID:x/.. (invalid agent_id 'x/..': " + why + ")");
    EXPECT_EQ(error_of("a", "a"), "INVALID_FORK:a src and new_id must differ");
    // The collision is found before the missing context.
    test::write_text(info_file("taken"), "{}");
    // `ghost` has no context either, so this input breaks two rules and shows which one is
    // reported.
    EXPECT_EQ(error_of("ghost", "taken"), "COLLISION:taken already has a perch (use a different new_id)");
    EXPECT_EQ(error_of("ghost", "b"), "NO_CONTEXT:ghost (no agents/ghost/live_context.md — nothing to fork)");
    // The missing context is noticed late: by then both agents have a worktree, and the refusal
    // leaves them in place.
    EXPECT_TRUE(fs::exists(agent_worktree_path("ghost") / ".git"));
    EXPECT_TRUE(fs::exists(agent_worktree_path("b") / ".git"));
}

TEST_F(LiveForkTest, CopiesBothFilesAndCommitsThemOnTheNewBranch) {
    // The worktree comes first, so that the files are written into a checkout that exists.
    ASSERT_TRUE(ensure_agent_worktree("src").has_value());
    test::write_text(agent_worktree_path("src") / "live_context.md", "ctx body\n");
    test::write_text(agent_worktree_path("src") / "memformat.xml", "<m/>");
    ASSERT_EQ(error_of("src", "dst"), "");
    EXPECT_EQ(test::read_text(agent_worktree_path("dst") / "live_context.md"), "ctx body\n");
    EXPECT_EQ(test::read_text(agent_worktree_path("dst") / "memformat.xml"), "<m/>");
    // Two files are committed but the subject names one; memformat takes precedence when it was
    // copied.
    EXPECT_EQ(test::git_in(seed_path(), {"log", "-1", "--format=%s", "a-dst"}), "context-save: dst memformat — fork");
    // The empty format drops the commit header, leaving the file names to search.
    const std::string files = test::git_in(seed_path(), {"show", "--name-only", "--format=", "a-dst"});
    EXPECT_NE(files.find("live_context.md"), std::string::npos);
    EXPECT_NE(files.find("memformat.xml"), std::string::npos);
}

TEST_F(LiveForkTest, WithoutMemformatTheSubjectNamesTheLiveContext) {
    ASSERT_TRUE(ensure_agent_worktree("src").has_value());
    test::write_text(agent_worktree_path("src") / "live_context.md", "only");
    ASSERT_EQ(error_of("src", "dst"), "");
    // A source without the optional file is no error, and no empty copy is made.
    EXPECT_FALSE(fs::exists(agent_worktree_path("dst") / "memformat.xml"));
    EXPECT_EQ(test::git_in(seed_path(), {"log", "-1", "--format=%s", "a-dst"}), "context-save: dst live_context — fork");
}

}  // namespace
}  // namespace talvo
