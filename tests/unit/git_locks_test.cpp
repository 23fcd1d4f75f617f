#include "common/context/git_locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/base/clock.hpp"
#include "common/context/git_runner.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::count_of;

// A seed laid out as git lays one out (no git runs here): the worktree agents/alpha, whose record
// is seed/worktrees/alpha on the branch a-alpha, and the record of another worktree, beta.
class GitLocksTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path seed = seed_path();
    fs::path admin = seed / "worktrees" / "alpha";
    fs::path worktree = agent_worktree_path("alpha");
    // Pinned, so that the ages below are the ages the rules see.
    ScopedClock clock{now()};

    void SetUp() override {
        test::write_text(seed / "HEAD", "ref: refs/heads/main\n");
        test::write_text(admin / "HEAD", "ref: refs/heads/a-alpha\n");
        test::write_text(seed / "worktrees" / "beta" / "HEAD", "ref: refs/heads/a-beta\n");
        test::write_text(worktree / ".git", "gitdir: " + admin.string() + "\n");
    }
    // A lock at the path in the seed, holding `content`, last written `age` ago.
    fs::path place(const fs::path& relative, WallClock::duration age, const std::string& content = "0123abcd\n") {
        const fs::path path = seed / relative;
        test::write_text(path, content);
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(now() - age));
        return path;
    }
    static std::string removed_line(const fs::path& path, const std::string& why) {
        return "tracked: removed stale " + path.filename().string() + " at " + to_forward_slash(path) + " (" + why + ")\n";
    }
    static std::string aged_out() {
        return ">" + std::to_string(std::chrono::ceil<std::chrono::seconds>(longest_git_run()).count()) +
               "s old, longer than any git of this program runs";
    }
};

TEST_F(GitLocksTest, EachLockIsStaleByItsOwnRule) {
    const auto longest = longest_git_run();
    struct Case {
        fs::path relative;
        WallClock::duration age;
        std::string content;
        GitLockHold hold;
        bool stale;
    };
    const std::string ref = "0123abcd\n";
    const Case cases[] = {
        // Taken only for a ref update, or by this program's commit for its own index: stale once
        // older than any git of this program runs.
        {"HEAD.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"HEAD.lock", longest - 1s, ref, GitLockHold::brief, false},
        {"worktrees/alpha/HEAD.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"worktrees/alpha/HEAD.lock", longest - 1s, ref, GitLockHold::brief, false},
        {"refs/heads/a-alpha.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"refs/heads/a-alpha.lock", -1h, ref, GitLockHold::brief, false},  // dated ahead of the clock
        {"refs/heads/team/x.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"packed-refs.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"config.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"worktrees/alpha/talvo-index.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"worktrees/alpha/ORIG_HEAD.lock", longest + 1s, ref, GitLockHold::brief, true},
        {"worktrees/alpha/refs/bisect/bad.lock", longest + 1s, ref, GitLockHold::brief, true},
        // A git may hold these as long as it runs: stale only when empty and over a minute old.
        {"worktrees/alpha/index.lock", 1h, "DIRC", GitLockHold::open_ended, false},
        {"worktrees/alpha/index.lock", 61s, "", GitLockHold::open_ended, true},
        {"worktrees/alpha/index.lock", 60s, "", GitLockHold::open_ended, false},
        {"objects/info/commit-graph.lock", 1h, "CGPH", GitLockHold::open_ended, false},
        {"logs/refs/heads/a-alpha.lock", 1h, ref, GitLockHold::open_ended, false},
        {"worktrees/alpha/sequencer.lock", 1h, ref, GitLockHold::open_ended, false},
        // The empty rule holds for every lock.
        {"refs/heads/a-alpha.lock", 61s, "", GitLockHold::brief, true},
    };
    for (const Case& c : cases) {
        const fs::path path = place(c.relative, c.age, c.content);
        const auto lock = look_at_git_lock(seed, path);
        ASSERT_TRUE(lock) << c.relative;
        EXPECT_EQ(lock->hold, c.hold) << c.relative;
        EXPECT_EQ(lock->stale, c.stale) << c.relative << " " << c.age.count();
        EXPECT_EQ(lock->size, c.content.size()) << c.relative;
        const auto removed = remove_git_lock_if_stale(seed, path);
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(removed->has_value(), c.stale) << c.relative;
        EXPECT_EQ(fs::exists(path), !c.stale) << c.relative;
        fs::remove(path);
    }
    EXPECT_FALSE(look_at_git_lock(seed, seed / "refs" / "heads" / "gone.lock"));
    fs::create_directories(seed / "refs" / "heads" / "folder.lock");
    EXPECT_FALSE(look_at_git_lock(seed, seed / "refs" / "heads" / "folder.lock"));
}

TEST_F(GitLocksTest, TheListingNamesEveryLockOfTheSeedButItsLooseObjects) {
    const std::set<fs::path> planted = {
        place("config.lock", 1h),
        place("refs/heads/a-alpha.lock", 0s),
        place("worktrees/alpha/HEAD.lock", 1h),
        place("worktrees/beta/index.lock", 0s, ""),
        place("objects/info/commit-graph.lock", 1h),
    };
    place("objects/4b/825dc642cb6eb9a060e54bf8d69288fbee4904.lock", 1h);
    place("refs/heads/a-alpha", 1h);
    fs::create_directories(seed / "refs" / "heads" / "folder.lock");
    const auto locks = list_git_locks(seed);
    std::set<fs::path> listed;
    for (const GitLock& lock : locks) listed.insert(lock.path);
    EXPECT_EQ(listed, planted);
    EXPECT_TRUE(std::is_sorted(locks.begin(), locks.end(),
                               [](const GitLock& a, const GitLock& b) { return a.path < b.path; }));
    EXPECT_TRUE(list_git_locks(home.root() / "no-seed").empty());
}

// What a commit of alpha removes: the stale locks of alpha's own record and of its branch, said
// each, and nothing of the seed's own, of another worktree or of another branch.
TEST_F(GitLocksTest, ACommitRemovesTheStaleLocksOfItsWorktreeAndBranchOnly) {
    const fs::path stale_head = place("worktrees/alpha/HEAD.lock", longest_git_run() + 1s);
    const fs::path stale_branch = place("refs/heads/a-alpha.lock", 1h);
    const fs::path stale_index = place("worktrees/alpha/index.lock", 61s, "");
    const fs::path stale_staging = place("worktrees/alpha/talvo-index.lock", 1h);
    const std::set<fs::path> kept = {
        place("worktrees/alpha/HEAD.lock.young", 1h),  // not a lock's name
        place("worktrees/alpha/index.lock.old", 1h, ""),
        place("refs/heads/a-beta.lock", 1h),
        place("worktrees/beta/HEAD.lock", 1h),
        place("HEAD.lock", 1h),
        place("packed-refs.lock", 1h),
    };
    testing::internal::CaptureStderr();
    remove_stale_worktree_locks(worktree);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const fs::path& path : {stale_head, stale_branch, stale_staging}) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_EQ(count_of(err, removed_line(path, aged_out())), 1u) << err;
    }
    EXPECT_FALSE(fs::exists(stale_index));
    EXPECT_EQ(count_of(err, removed_line(stale_index, ">60s old, 0 bytes")), 1u) << err;
    EXPECT_EQ(count_of(err, "\n"), 4u) << err;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

    // Young locks stay: a git may be at work with them.
    const fs::path young_head = place("worktrees/alpha/HEAD.lock", 0s);
    const fs::path young_index = place("worktrees/alpha/index.lock", 1h, "DIRC");
    testing::internal::CaptureStderr();
    remove_stale_worktree_locks(worktree);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::exists(young_head));
    EXPECT_TRUE(fs::exists(young_index));
}

TEST_F(GitLocksTest, AWorktreeThatNamesNoRecordOfTheSeedNamesNoLock) {
    const fs::path elsewhere = home.root() / "elsewhere";
    test::write_text(elsewhere / "HEAD", "ref: refs/heads/a-alpha\n");
    const fs::path outside = elsewhere / "HEAD.lock";
    test::write_text(outside, "0123abcd\n");
    fs::last_write_time(outside, fs::file_time_type::clock::from_sys(now() - 1h));
    const fs::path branch = place("refs/heads/a-alpha.lock", 1h);
    test::write_text(worktree / ".git", "gitdir: " + elsewhere.string() + "\n");
    remove_stale_worktree_locks(worktree);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(branch));

    // A HEAD that names no plain branch names no branch lock.
    test::write_text(worktree / ".git", "gitdir: " + admin.string() + "\n");
    const fs::path beside = place("HEAD.lock", 1h);
    test::write_text(admin / "HEAD", "ref: refs/heads/../../HEAD\n");
    remove_stale_worktree_locks(worktree);
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(branch));
}

}  // namespace
}  // namespace talvo
