/*
 * Checks what doctor_status reports about a home's tracked store, and how the text parsers read
 * what git prints. The fixture tests change real worktrees through ensure_agent_worktree,
 * commit_agent_payload or plain file removal, then take a new status, because a status is a
 * snapshot that does not follow later changes. The parse tests need neither git nor a home: they
 * feed literal text to the parsers and compare whole values, so a field that changes unexpectedly
 * shows up too.
 */
#include "common/context/tracked_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/context/tracked.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class TrackedStatusTest : public ::testing::Test {
protected:
    test::GitHome home;

    // Compares the scope as well as the name, because an agent and a project may share one.
    // Returns a copy of the first match, or nothing when the agent has no row.
    static std::optional<WorktreeRow> agent_row(const TrackedStatus& status, const std::string& name) {
        for (const auto& row : status.rows)
            if (row.scope == WorktreeScope::Agent && row.name == name) return row;
        return std::nullopt;
    }
};

TEST_F(TrackedStatusTest, AFreshHomeHasNoSeed) {
    SKIP_WITHOUT_GIT();
    EXPECT_EQ(doctor_status(), TrackedStatus{});
}

TEST_F(TrackedStatusTest, RowsFollowTheWorktreesState) {
    SKIP_WITHOUT_GIT();
    // No ensure_seed is needed first: making a worktree also makes the seed, as the
    // seed_initialized check below confirms.
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree) << worktree.error().message();
    ASSERT_TRUE(ensure_project_worktree("webapp"));

    auto status = doctor_status();
    EXPECT_TRUE(status.seed_initialized);
    EXPECT_FALSE(status.git_missing);
    EXPECT_TRUE(status.orphans.empty());
    ASSERT_FALSE(status.rows.empty());
    // git lists the main worktree first, which here is the bare seed. It has neither a name nor a
    // branch.
    EXPECT_EQ(status.rows.front(), (WorktreeRow{WorktreeScope::Bare, "", "", WorktreeState::clean()}));
    EXPECT_EQ(agent_row(status, "alpha"), (WorktreeRow{WorktreeScope::Agent, "alpha", "a-alpha", WorktreeState::clean()}));
    // Searched for anywhere in the rows, so the test does not depend on the order of the linked
    // worktrees.
    EXPECT_NE(std::find(status.rows.begin(), status.rows.end(),
                        WorktreeRow{WorktreeScope::Project, "webapp", "p-webapp", WorktreeState::clean()}),
              status.rows.end());

    // The file is new and was never added to git, yet it counts as one modification.
    test::write_text(*worktree / "live_context.md", "new\n");
    EXPECT_EQ(agent_row(doctor_status(), "alpha")->state, WorktreeState::dirty(1));

    // The commit cleans the worktree and leaves the branch one ahead. The count is 1 although the
    // branch holds two commits, so the bootstrap commit it shares with main is not counted.
    ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha live_context"));
    EXPECT_EQ(agent_row(doctor_status(), "alpha")->state, WorktreeState::local_only(1));
}

TEST_F(TrackedStatusTest, AFolderDeletedByHandIsOneOrphan) {
    SKIP_WITHOUT_GIT();
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    // Only the folder goes. The seed keeps its record of the worktree, and that leftover record is
    // what makes an orphan.
    fs::remove_all(*worktree);
    const auto status = doctor_status();
    // Comparing with a list of exactly one name also catches the same orphan being reported twice.
    EXPECT_EQ(status.orphans, std::vector<std::string>{"alpha"});
    EXPECT_FALSE(agent_row(status, "alpha"));
}

TEST_F(TrackedStatusTest, TheDryRunsOwnOrphansAreReadFromBothStreams) {
    SKIP_WITHOUT_GIT();
    // A record without its gitdir file is not listed at all; only the prune dry run names it, and
    // git writes that line on standard error. (Its worktree is gone too: one still there would
    // be linked back to it, no orphan.)
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    // Only beta is damaged below. alpha stays whole and must keep its row.
    ASSERT_TRUE(ensure_agent_worktree("beta"));
    fs::remove(seed_path() / "worktrees" / "beta" / "gitdir");
    fs::remove_all(agent_worktree_path("beta"));
    const auto status = doctor_status();
    EXPECT_EQ(status.orphans, std::vector<std::string>{"beta"});
    EXPECT_TRUE(agent_row(status, "alpha"));
}

TEST_F(TrackedStatusTest, NoGitOnThePath) {
    SKIP_WITHOUT_GIT();
    // Made while git can still be found, so that a seed exists when the PATH is replaced.
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    // The fields are rows, orphans, seed_initialized and git_missing. Without git even the
    // existing seed counts as not initialised, so git_missing has to be read before the other
    // fields mean anything.
    EXPECT_EQ(doctor_status(), (TrackedStatus{{}, {}, false, true}));
}

TEST_F(TrackedStatusTest, WithGitMissingAFreshHomeHasNoSeedAndSaysSo) {
    // Takes git away itself, so unlike its neighbours it also runs on a machine that has none.
    test::ScopedEnv path("PATH", test::path_without_git());
    EXPECT_EQ(doctor_status(), (TrackedStatus{{}, {}, false, true}));
}

TEST(TrackedStatusParseTest, PorcelainBlocks) {
    const std::string text =
        "worktree /t/seed\nbare\n\n"
        "worktree /t/agents/alpha\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch refs/heads/a-alpha\n\n"
        "worktree /t/agents/beta\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch refs/heads/a-beta\n"
        "prunable gitdir file points to non-existent location\n\n"
        "worktree /t/x\nHEAD 0123456789abcdef0123456789abcdef01234567\ndetached\nlocked\n\n"
        "HEAD 0123\n";
    // The fields are path, branch, bare and prunable. A detached worktree has no branch, "locked"
    // leaves no trace, "prunable" counts with a reason after it, and the last block yields no
    // entry because it has no worktree line.
    const std::vector<RawWorktreeEntry> expected{
        {"/t/seed", std::nullopt, true, false},
        {"/t/agents/alpha", "refs/heads/a-alpha", false, false},
        {"/t/agents/beta", "refs/heads/a-beta", false, true},
        {"/t/x", std::nullopt, false, false},
    };
    EXPECT_EQ(parse_worktree_porcelain(text), expected);
    std::string crlf;
    // With these line ends a blank line still holds a carriage return, and it must end a block all
    // the same.
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_worktree_porcelain(crlf), expected);
    // Only a blank line or the end of the text closes a block. The second worktree line therefore
    // replaces the path /a with /b while the prunable flag already set stays, giving one entry.
    // The blanks after /b are cut.
    EXPECT_EQ(parse_worktree_porcelain("worktree /a\nprunable\nworktree /b  \n"),
              (std::vector<RawWorktreeEntry>{{"/b", std::nullopt, false, true}}));
    EXPECT_TRUE(parse_worktree_porcelain("").empty());
}

TEST(TrackedStatusParseTest, PruneOrphans) {
    // The name runs from "worktrees/" to the next colon or blank, so "gamma gitdir file" gives
    // gamma. Text before "worktrees/" does no harm, but a line that does not start with "Removing"
    // once indentation is skipped, or whose name is empty, gives nothing.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Removing worktrees/alpha: gitdir file points to non-existent location\n"
         "  Removing worktrees/beta: gitdir file points to non-existent location\n",
         {"alpha", "beta"}},
        {"Removing worktrees/gamma gitdir file does not exist", {"gamma"}},
        {"Removing stale/worktrees/delta:x\nRemoving nothing\nSkipping worktrees/eps: x\nRemoving worktrees/: x", {"delta"}},
        {"", {}},
        {"\n", {}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(parse_prune_orphans(text), names) << text;
}

TEST(TrackedStatusParseTest, BranchesOfAgentsAndProjects) {
    using Mapped = std::optional<std::pair<WorktreeScope, std::string>>;
    // Only the first prefix is cut, so a-a-b belongs to the agent a-b. A bare prefix has no name
    // to give, and a short branch name without refs/heads/ is not accepted.
    const std::pair<std::string, Mapped> cases[] = {
        {"refs/heads/a-alpha", std::pair{WorktreeScope::Agent, std::string("alpha")}},
        {"refs/heads/p-webapp", std::pair{WorktreeScope::Project, std::string("webapp")}},
        {"refs/heads/a-a-b", std::pair{WorktreeScope::Agent, std::string("a-b")}},
        {"refs/heads/main", std::nullopt},
        {"refs/heads/x-foo", std::nullopt},
        {"refs/heads/a-", std::nullopt},
        {"refs/heads/p-", std::nullopt},
        {"a-alpha", std::nullopt},
    };
    for (const auto& [ref, mapped] : cases) EXPECT_EQ(reverse_map_branch(ref), mapped) << ref;
}

TEST(TrackedStatusParseTest, DebugForms) {
    EXPECT_EQ(debug_string(WorktreeRow{WorktreeScope::Agent, "alpha", "a-alpha", WorktreeState::dirty(1)}),
              "WorktreeRow { scope: Agent, name: \"alpha\", branch: \"a-alpha\", state: Dirty { modified: 1 } }");
    EXPECT_EQ(debug_string(WorktreeState::local_only(2)), "LocalOnly { commits: 2 }");
    EXPECT_EQ(debug_string(RawWorktreeEntry{"/s", std::nullopt, true, false}),
              "RawWorktreeEntry { path: \"/s\", branch: None, bare: true, prunable: false }");
    // A default row prints as the clean bare seed, the same values that doctor_status puts first
    // in its rows.
    EXPECT_EQ(debug_string(TrackedStatus{{WorktreeRow{}}, {"alpha"}, true, false}),
              "TrackedStatus { rows: [WorktreeRow { scope: Bare, name: \"\", branch: \"\", state: Clean }], "
              "orphans: [\"alpha\"], seed_initialized: true, git_missing: false }");
}

}  // namespace
}  // namespace talvo
