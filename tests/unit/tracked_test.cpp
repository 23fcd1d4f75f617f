/*
 * Runs the tracked store against real git: a bare seed repository with a main branch, and one
 * linked worktree per agent or project, on a branch of its own. The calls that ensure a seed or
 * worktree are made to be repeated, so many tests spoil the state between two calls and check what
 * the second one repairs, leaves alone or refuses. A worktree and its record in the seed name each
 * other by absolute paths, which is why copied and moved homes have their own fixtures. Captured
 * stderr shows whether a repair took place.
 */
#include "common/context/tracked.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/context/tracked_commit.hpp"

#include "common/base/clock.hpp"
#include "common/records/paths.hpp"
#include "platform/process.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::count_of;
using test::git_in;

class TrackedTest : public ::testing::Test {
protected:
    test::GitHome home;

    // Counts direct children only, hidden ones included. A folder that does not exist throws,
    // which fails the test.
    static std::size_t entries_in(const fs::path& dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
        return n;
    }
    // The worktrees of the agent "alpha" and of the project, the agent's live_context.md holding
    // the text committed on its branch.
    static void save_alpha(const std::string& project, const std::string& text) {
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        const auto agent = ensure_agent_worktree("alpha");
        ASSERT_TRUE(agent) << agent.error().message();
        ASSERT_TRUE(ensure_project_worktree(project));
        test::write_text(*agent / "live_context.md", text);
        // Committed with plain git, so the starting state does not depend on commit_agent_payload.
        // The branch then holds the bootstrap commit and "save".
        git_in(*agent, {"add", "live_context.md"});
        git_in(*agent, {"commit", "-q", "-m", "save"});
    }
    // An empty (or one-byte) index.lock of the given age in the admin folder.
    static fs::path place_lock(const fs::path& admin, std::chrono::seconds age, const std::string& content = "") {
        const fs::path lock = admin / "index.lock";
        test::write_text(lock, content);
        // Set after the write, which would otherwise reset the time. The age is counted back from
        // the project's own now(), so under a pinned clock it is exact. from_sys converts because
        // the file clock may have another epoch.
        fs::last_write_time(lock, fs::file_time_type::clock::from_sys(now() - age));
        return lock;
    }
};

TEST(ContextErrorTest, DisplayAndDebugForms) {
    // Each case gives the error, its message() and its debug(). The message of a nonzero exit
    // trims git's text, while that of a failed worktree keeps its line end. debug() keeps the
    // whole text and escapes it, so a line end appears as a backslash and an n. A default error is
    // GitUnavailable, which has no text to show.
    const std::tuple<ContextError, std::string, std::string> cases[] = {
        {ContextError{}, "git unavailable — tracked-dir not versioned", "GitUnavailable"},
        {ContextError::git_failed("git timed out"), "git failed: git timed out", "GitFailed(\"git timed out\")"},
        {ContextError{ContextError::Kind::Io, "disk full"}, "io error: disk full", "Io(\"disk full\")"},
        {ContextError::invalid_id("../etc"), "invalid id: ../etc (must match [A-Za-z0-9_-]+)", "InvalidId(\"../etc\")"},
        {ContextError::worktree_failed("fatal: x\n"), "worktree add failed: fatal: x\n",
         "WorktreeFailed(\"fatal: x\\n\")"},
        {ContextError::invalid_trigger("gibberish"),
         "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)", "InvalidTrigger(\"gibberish\")"},
        {ContextError::foreign_worktree("a/b is not linked"), "FOREIGN_WORKTREE: a/b is not linked",
         "ForeignWorktree(\"a/b is not linked\")"},
        {ContextError{ContextError::Kind::GitSpawnFailed, ""}, "git: spawn failed (binary missing?)", "GitSpawnFailed"},
        {ContextError{ContextError::Kind::GitTimedOut, ""}, "git: timed out", "GitTimedOut"},
        {ContextError{ContextError::Kind::GitNonzeroExit, " fatal: no\n"}, "git: nonzero exit: fatal: no",
         "GitNonzeroExit(\" fatal: no\\n\")"},
        {ContextError{ContextError::Kind::GitIo, "broken pipe"}, "git: io error: broken pipe", "GitIo(\"broken pipe\")"},
    };
    for (const auto& [error, display, debug] : cases) {
        EXPECT_EQ(error.message(), display);
        EXPECT_EQ(error.debug(), debug);
    }
}

TEST(ContextErrorTest, IdCharacters) {
    // A leading dash is allowed and so is a length of 100, so code that passes an id on must not
    // take a leading dash to be impossible.
    for (const std::string& ok : std::vector<std::string>{"a1", "X-Y-Z-9", "agent_007", "-n", std::string(100, 'a')})
        EXPECT_TRUE(validate_id_chars(ok)) << ok;
    // The dot is refused everywhere, which rules out "..", and so are both slashes, shell
    // characters and line ends. The accented letter fails because its UTF-8 bytes lie outside the
    // ASCII ranges.
    for (const std::string& bad :
         std::vector<std::string>{"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b", "a\nb", "é"})
        EXPECT_FALSE(validate_id_chars(bad)) << bad;
}

TEST_F(TrackedTest, AFreshHomeGetsTheBootstrapSeed) {
    const auto seed = ensure_seed();
    ASSERT_TRUE(seed) << seed.error().message();
    EXPECT_EQ(*seed, seed_path());
    EXPECT_TRUE(fs::exists(*seed / "HEAD"));
    EXPECT_EQ(git_in(*seed, {"rev-list", "--count", "main"}), "1");
    EXPECT_EQ(git_in(*seed, {"log", "-1", "--format=%s|%an|%ae|%cn|%ce", "main"}),
              "init: tracked seed|qel-bootstrap|qel-bootstrap@localhost|qel-bootstrap|qel-bootstrap@localhost");
    EXPECT_EQ(git_in(*seed, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    // git gc also prunes worktree records whose folder is missing. With "never" it leaves them, so
    // a folder that is away for a while does not lose its record to a routine gc.
    EXPECT_EQ(git_in(*seed, {"config", "gc.worktreePruneExpire"}), "never");
    // Together with core.eol this keeps git from converting line ends, so a file comes back from
    // its branch with the bytes that were committed.
    EXPECT_EQ(git_in(*seed, {"config", "core.autocrlf"}), "false");
    EXPECT_EQ(git_in(*seed, {"config", "core.eol"}), "lf");

    // Kept so that the second call can be shown to leave main on the same commit, and not merely
    // on an equal-looking one.
    const std::string head = git_in(*seed, {"rev-parse", "main"});
    const auto again = ensure_seed();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *seed);
    EXPECT_EQ(git_in(*seed, {"rev-parse", "main"}), head);
    // Counts over all refs, so a second bootstrap commit would be seen even if main did not point
    // to it.
    EXPECT_EQ(git_in(*seed, {"rev-list", "--count", "--all"}), "1");
}

TEST_F(TrackedTest, AHalfFailedBootstrapHeals) {
    // HEAD exists (an init that got that far), but main was never written.
    git_in(home.root(), {"init", "-q", "--bare", seed_path().string()});
    ASSERT_TRUE(fs::exists(seed_path() / "HEAD"));
    // Called without ensure_seed, because the repair has to happen on the ordinary way to a
    // worktree.
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree) << worktree.error().message();
    EXPECT_EQ(git_in(seed_path(), {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
    EXPECT_EQ(git_in(*worktree, {"branch", "--show-current"}), "a-alpha");

    // A main that lives only in packed-refs counts as initialised: nothing is bootstrapped again.
    git_in(seed_path(), {"pack-refs", "--all"});
    // Confirms that packing removed the loose file. If it were still there, the call below would
    // pass without showing that packed-refs is taken into account.
    ASSERT_FALSE(fs::exists(seed_path() / "refs" / "heads" / "main"));
    const std::string head = git_in(seed_path(), {"rev-parse", "main"});
    ASSERT_TRUE(ensure_seed());
    EXPECT_EQ(git_in(seed_path(), {"rev-parse", "main"}), head);
}

// The bootstrap commit's empty tree is in the seed, so that a check of the repository passes; a
// seed made before it was written gets it from the next command, and one whose gc packed it asks
// git about it once.
TEST_F(TrackedTest, TheSeedHoldsTheEmptyTreeOfItsBootstrapCommit) {
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree) << worktree.error().message();
    const fs::path seed = seed_path();
    // git stores a loose object under the first two digits of its hash as folder and the other 38
    // as file name. The next check confirms that this is the tree of main.
    const fs::path loose = seed / "objects" / "4b" / "825dc642cb6eb9a060e54bf8d69288fbee4904";
    EXPECT_EQ(git_in(seed, {"rev-parse", "main^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    git_in(seed, {"fsck", "--strict", "--no-progress"});
    EXPECT_TRUE(fs::exists(loose));

    // As an earlier version left it.
    fs::remove(loose);
    ASSERT_TRUE(ensure_seed());
    EXPECT_TRUE(fs::exists(loose));
    git_in(seed, {"fsck", "--strict", "--no-progress"});

    // Moves the object into a pack and drops the loose copy, so its file is missing although the
    // repository is whole.
    git_in(seed, {"gc", "--quiet", "--prune=now"});
    ASSERT_FALSE(fs::exists(loose));
    const fs::path bin = home.root() / "bin";
    const fs::path calls = home.root() / "calls";
    // Looked up before the PATH changes. Afterwards the search would find the script, which would
    // then run itself without end.
    const auto real = find_program("git");
    ASSERT_TRUE(real);
    // Writes down the arguments of each call, then becomes the real git with the same arguments,
    // so output and exit status stay git's own.
    test::write_script(bin / "git", "echo \"$*\" >> '" + calls.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
    const test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(ensure_seed());
    ASSERT_TRUE(ensure_seed());
    // Two calls, one hash-object: the answer to the first has to be remembered, or each further
    // call on a packed seed would start git for it again. The log is printed on failure to show
    // which commands ran.
    EXPECT_EQ(count_of(test::read_text(calls), "hash-object"), 1u) << test::read_text(calls);
    git_in(seed, {"fsck", "--strict", "--no-progress"});
}

TEST_F(TrackedTest, WorktreesAreMadeOnceUnderTheirPlainNames) {
    const auto agent = ensure_agent_worktree("alpha");
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(*agent, tracked_root() / "agents" / "alpha");
    // A linked worktree has a .git file that names its record. A folder there would mean a
    // separate repository.
    EXPECT_TRUE(fs::is_regular_file(*agent / ".git"));
    EXPECT_EQ(git_in(*agent, {"branch", "--show-current"}), "a-alpha");
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    // The second call must find the existing worktree. A second record here would mean it had been
    // added again.
    EXPECT_EQ(entries_in(seed_path() / "worktrees"), 1u);

    const auto project = ensure_project_worktree("webapp");
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(*project, tracked_root() / "projects" / "webapp");
    EXPECT_EQ(git_in(*project, {"branch", "--show-current"}), "p-webapp");
}

TEST_F(TrackedTest, ADeletedFolderComesBackFromItsBranch) {
    const auto agent = ensure_agent_worktree("alpha");
    ASSERT_TRUE(agent);
    test::write_text(*agent / "live_context.md", "kept\n");
    git_in(*agent, {"add", "live_context.md"});
    git_in(*agent, {"commit", "-q", "-m", "save"});
    // The branch and the record stay in the seed. git refuses to add a worktree at a path that is
    // still registered, so the call below has to deal with the old record before it can check out
    // the branch again.
    fs::remove_all(*agent);

    const auto again = ensure_agent_worktree("alpha");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(fs::is_regular_file(*again / ".git"));
    EXPECT_EQ(test::read_text(*again / "live_context.md"), "kept\n");
}

TEST_F(TrackedTest, APlainFolderBecomesAWorktreeKeepingItsFiles) {
    ASSERT_TRUE(ensure_seed());
    // Written while git was unavailable: a folder without `.git`.
    const fs::path folder = tracked_root() / "agents" / "alpha";
    test::write_text(folder / "live_context.md", "written without git\n");
    test::write_text(folder / "notes" / "a.txt", "nested\n");

    // git will not add a worktree in a folder that has files in it. The call has to get round that
    // and still leave both files, the nested one included, with the text they had.
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree) << worktree.error().message();
    EXPECT_TRUE(fs::is_regular_file(folder / ".git"));
    EXPECT_EQ(test::read_text(folder / "live_context.md"), "written without git\n");
    EXPECT_EQ(test::read_text(folder / "notes" / "a.txt"), "nested\n");
    EXPECT_EQ(git_in(folder, {"branch", "--show-current"}), "a-alpha");
    // Nothing is left aside.
    EXPECT_EQ(entries_in(tracked_root() / "agents"), 1u);
}

TEST_F(TrackedTest, ARefusedIdTouchesNothing) {
    const auto out = ensure_agent_worktree("../etc");
    ASSERT_FALSE(out);
    // The id must be checked before any path is built from it. Joined to the agents folder,
    // "../etc" would name a folder beside it, outside the agents.
    EXPECT_EQ(out.error(), ContextError::invalid_id("../etc"));
    // The seed is missing too, so the refusal comes before the store is even set up.
    EXPECT_FALSE(fs::exists(seed_path()));
    EXPECT_FALSE(fs::exists(tracked_root() / "agents"));
    EXPECT_FALSE(ensure_project_worktree("a/b"));
}

TEST_F(TrackedTest, OnlyAnEmptyLockOlderThanAMinuteIsRemoved) {
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    const fs::path admin = seed_path() / "worktrees" / "alpha";
    struct Case {
        std::chrono::seconds age;
        std::string content;
        bool removed;
    };
    // Pinned, so that a slow git run cannot carry the one-minute lock over the limit.
    ScopedClock clock(now());
    // The limit is strict: at 61 seconds an empty lock goes, at exactly 60 it stays. A single byte
    // keeps a lock of any age tried here, since a lock with content may hold an index being
    // written.
    for (const Case& c : {Case{std::chrono::seconds(61), "", true}, Case{std::chrono::seconds(60), "", false},
                          Case{std::chrono::seconds(30), "", false}, Case{std::chrono::seconds(61), "x", false}}) {
        const fs::path lock = place_lock(admin, c.age, c.content);
        testing::internal::CaptureStderr();
        // Succeeds in all four cases: a lock that is left in place does not stop an existing
        // worktree from being returned.
        ASSERT_TRUE(ensure_agent_worktree("alpha"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::exists(lock), !c.removed) << c.age.count() << " " << c.content;
        // The line must appear once for a removal and not at all otherwise, so a lock that stays
        // is not reported as removed.
        EXPECT_EQ(
            count_of(err, "tracked: removed stale index.lock at " + to_forward_slash(lock) + " (>60s old, 0 bytes)\n"),
            c.removed ? 1u : 0u)
            << err;
        // Clears the way for the next case. Where the lock is already gone this does nothing and
        // raises no error.
        fs::remove(lock);
    }
}

TEST_F(TrackedTest, AgentAndProjectOfOneNameHaveTheirOwnLocks) {
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(ensure_project_worktree("alpha"));
    // git names the second admin folder "alpha1".
    ASSERT_TRUE(fs::is_directory(seed_path() / "worktrees" / "alpha1"));
    // Old and empty, so it qualifies for removal. What is tested is whose call removes it.
    const fs::path project_lock = place_lock(seed_path() / "worktrees" / "alpha1", std::chrono::seconds(120));

    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    EXPECT_TRUE(fs::exists(project_lock));
    // The project's record is not called after the project. Looking for the lock under
    // worktrees/alpha would search the agent's record and miss this one, so the record has to be
    // found through the worktree's own link.
    ASSERT_TRUE(ensure_project_worktree("alpha"));
    EXPECT_FALSE(fs::exists(project_lock));
}

TEST_F(TrackedTest, AGitFilePointingOutsideTheSeedNamesNoLock) {
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree);
    const fs::path elsewhere = home.root() / "elsewhere";
    // By age and size this lock would be removed. Only its place outside the seed protects it.
    const fs::path outside_lock = place_lock(elsewhere, std::chrono::seconds(120));
    const std::string real = test::read_text(*worktree / ".git");
    test::write_text(*worktree / ".git", "gitdir: " + elsewhere.string() + "\n");
    const auto refused = ensure_agent_worktree("alpha");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ContextError::Kind::ForeignWorktree);
    EXPECT_TRUE(fs::exists(outside_lock));
    // The refusal also leaves the foreign link as it was and does not redirect it to this seed.
    EXPECT_EQ(test::read_text(*worktree / ".git"), "gitdir: " + elsewhere.string() + "\n");
    test::write_text(*worktree / ".git", real);
}

// A home copied as `cp -a` copies it: the worktrees' `.git` files and the seed's `gitdir` files
// name the original's store by absolute paths.
class CopiedTrackedTest : public TrackedTest {
protected:
    // The home that save_alpha writes to. The base class, and with it home, is built before these
    // members, so its root can be used here.
    fs::path original = home.root() / "home";
    fs::path copy = home.root() / "copy";

    void SetUp() override {
        // The project of the agent's name has the record "alpha1".
        ASSERT_NO_FATAL_FAILURE(save_alpha("alpha", "original\n"));
        // Copied once both worktrees have been saved, so the copy starts with their links still
        // pointing into the original. The state is recorded last, as the mark that later checks
        // compare with.
        test::copy_home(original, copy);
        m_state = state_of(original);
    }
    // The refs and the link files of a home's store.
    static std::string state_of(const fs::path& home_dir) {
        // Joins the refs with the contents of the link files and the agent's index into one text,
        // so that a change to any of them shows in one comparison.
        const fs::path tracked = home_dir / "psyches" / "tracked";
        std::string state = git_in(tracked / "seed", {"for-each-ref"});
        // Whatever is missing or is no regular file is written as "-", so a spoiled home can be
        // described as well. Symbolic links are not followed and count as "-" too.
        for (const fs::path& file : {tracked / "agents" / "alpha" / ".git", tracked / "projects" / "alpha" / ".git",
                                     tracked / "seed" / "worktrees" / "alpha" / "gitdir",
                                     tracked / "seed" / "worktrees" / "alpha1" / "gitdir",
                                     tracked / "seed" / "worktrees" / "alpha" / "index"})
            state += "|" + (fs::is_regular_file(fs::symlink_status(file)) ? test::read_text(file) : std::string("-"));
        return state;
    }
    // To be called after the work in the copy: it shows that no ref, link or index of the original
    // changed through the old absolute paths.
    void expect_original_untouched() const { EXPECT_EQ(state_of(original), m_state); }

private:
    std::string m_state;
};

TEST_F(CopiedTrackedTest, TheCopysWorktreesAreLinkedBackToItsOwnSeed) {
    // Makes the copy the current home for the rest of the test.
    test::ScopedEnv in_copy("QEL_HOME", copy.string());
    testing::internal::CaptureStderr();
    const auto agent = ensure_agent_worktree("alpha");
    const auto project = ensure_project_worktree("alpha");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(project) << project.error().message();
    // One line for each worktree, counted over both calls, so it does not matter which call linked
    // which.
    EXPECT_EQ(count_of(err, "tracked: linked "), 2u) << err;
    const fs::path seed = copy / "psyches" / "tracked" / "seed";
    for (const auto& [worktree, record] : {std::pair{*agent, "alpha"}, std::pair{*project, "alpha1"}}) {
        // Follows the link forwards, from the worktree to the seed it uses. Both sides are made
        // canonical because the same folder may be spelt in different ways.
        EXPECT_EQ(fs::canonical(git_in(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"})),
                  fs::canonical(seed));
        // The other direction: the record must name this worktree's .git file. Checking one
        // direction alone would miss a worktree that works while its record still points to the
        // original.
        std::string back = test::read_text(seed / "worktrees" / record / "gitdir");
        if (back.ends_with('\n')) back.pop_back();
        EXPECT_EQ(fs::canonical(back), fs::canonical(worktree / ".git")) << record;
    }
    test::write_text(*agent / "live_context.md", "from the copy\n");
    const auto committed = commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha copy");
    ASSERT_TRUE(committed) << committed.error().message();
    // The commit has to arrive in the copy's branch. With the old link it would have gone to the
    // original's.
    EXPECT_EQ(git_in(seed, {"log", "-1", "--format=%s", "a-alpha"}), "commune: alpha copy");
    EXPECT_EQ(git_in(*agent, {"status", "--porcelain"}), "");
    expect_original_untouched();

    // Linked once: the next call finds nothing to do.
    testing::internal::CaptureStderr();
    // Silence on stderr is the sign that nothing was linked again.
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CopiedTrackedTest, AWorktreeThatCannotBeLinkedBackIsRefused) {
    test::ScopedEnv in_copy("QEL_HOME", copy.string());
    const fs::path tracked = copy / "psyches" / "tracked";
    const fs::path dot_git = tracked / "agents" / "alpha" / ".git";
    const fs::path original_seed = original / "psyches" / "tracked" / "seed";
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string reason;
    };
    // The lambdas hold references to the paths above and run later, inside the loop, after each
    // new copy is in place.
    const std::vector<Case> cases{
        {"no record", [&] { fs::remove_all(tracked / "seed" / "worktrees" / "alpha"); },
         "this seed holds no worktree record alpha"},
        {"another worktree's record",
         [&] {
             // Links the project first, so that alpha1 in the copy's seed really belongs to the
             // project. The agent's .git is then pointed at that name, and the record exists but
             // names another worktree.
             ASSERT_TRUE(ensure_project_worktree("alpha"));
             test::write_text(dot_git, "gitdir: " + (original_seed / "worktrees" / "alpha1").string() + "\n");
         },
         "its record alpha1 belongs to "},
        {"no gitdir line", [&] { test::write_text(dot_git, "not a link\n"); }, "its .git is no file with a \"gitdir: \" line"},
        {"a folder", [&] { fs::remove(dot_git); fs::create_directories(dot_git); }, "its .git is no file"},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copy, so damage done by one does not reach the next.
        fs::remove_all(copy);
        test::copy_home(original, copy);
        c.spoil();
        // Taken after the damage and before the call, so the comparison below shows what the
        // refusal itself changed, which must be nothing.
        const std::string spoiled = state_of(copy);
        const auto refused = ensure_agent_worktree("alpha");
        ASSERT_FALSE(refused) << c.name;
        EXPECT_TRUE(refused.error().message().starts_with("FOREIGN_WORKTREE: " + to_forward_slash(tracked / "agents" / "alpha") +
                                                        " is not linked to this home's seed"))
            << c.name << ": " << refused.error().message();
        EXPECT_NE(refused.error().message().find(c.reason), std::string::npos) << c.name << ": " << refused.error().message();
        // The commit has to refuse as well. In the first case the agent's .git still names the
        // original's store, so a commit made through it would land there.
        test::write_text(tracked / "agents" / "alpha" / "live_context.md", "from the copy\n");
        EXPECT_FALSE(commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha copy")) << c.name;
        EXPECT_EQ(state_of(copy), spoiled) << c.name;
        expect_original_untouched();
    }
}

// A home moved to another path (`mv`), or restored there from a backup while its old path is
// gone: the links hold the absolute paths of the old place, where nothing is any more, so that
// git's prune would drop every record of the store.
class MovedTrackedTest : public TrackedTest {
protected:
    fs::path original = home.root() / "home";
    fs::path backup = home.root() / "backup";
    fs::path moved = home.root() / "moved";
    fs::path restored = home.root() / "restored";

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(save_alpha("webapp", "before the move\n"));
        // The backup is taken while the home is at its old path and copied out only after the
        // rename. Both resulting homes therefore hold links to a path that no longer exists, one
        // by a move and one by a restore.
        test::copy_home(original, backup);
        fs::rename(original, moved);
        test::copy_home(backup, restored);
    }
};

TEST_F(MovedTrackedTest, EveryWorktreeKeepsItsRecordAndCommitsIntoTheHomesSeed) {
    // Inside the loop, now is the path of the home under test and hides the clock function of that
    // name.
    for (const fs::path& now : {moved, restored}) {
        SCOPED_TRACE(now.filename().string());
        test::ScopedEnv in_home("QEL_HOME", now.string());
        const fs::path seed = now / "psyches" / "tracked" / "seed";
        // Captures the agent's call alone, so both link lines must come from it, before anything
        // has asked for the project.
        testing::internal::CaptureStderr();
        const auto agent = ensure_agent_worktree("alpha");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(agent) << agent.error().message();
        // The project's record was at risk from the same prune: linked back as well.
        EXPECT_EQ(count_of(err, "tracked: linked "), 2u) << err;
        EXPECT_EQ(count_of(err, "back to this home's seed " + to_forward_slash(seed)), 2u) << err;
        test::write_text(*agent / "live_context.md", "after the move\n");
        const auto committed = commit_agent_payload("alpha", {"live_context.md"}, "commune: alpha moved");
        ASSERT_TRUE(committed) << committed.error().message();
        // The whole history is compared: the new commit stands on "save", so the branch was
        // carried on and not started again from main.
        EXPECT_EQ(git_in(seed, {"log", "--format=%s", "a-alpha"}), "commune: alpha moved\nsave\ninit: tracked seed");
        const auto project = ensure_project_worktree("webapp");
        ASSERT_TRUE(project) << project.error().message();
        EXPECT_EQ(fs::canonical(git_in(*project, {"rev-parse", "--path-format=absolute", "--git-common-dir"})),
                  fs::canonical(seed));
        // No record may name the old path any more, or a later prune would see its worktree as
        // missing.
        EXPECT_EQ(git_in(seed, {"worktree", "list", "--porcelain"}).find(original.string()), std::string::npos);
        // Nothing may be created again at the old place by following a stale link.
        EXPECT_FALSE(fs::exists(original));
    }
}

TEST_F(MovedTrackedTest, APruneKeepsARecordThatCouldNotBeLinkedBack) {
    test::ScopedEnv in_home("QEL_HOME", moved.string());
    // A `gitdir` that cannot be read nor replaced: git's prune would drop the record.
    const fs::path record = moved / "psyches" / "tracked" / "seed" / "worktrees" / "webapp";
    // A folder in place of the file can neither be read as a link nor overwritten by one, so
    // relinking this record has to fail.
    fs::remove(record / "gitdir");
    fs::create_directories(record / "gitdir");
    // Trouble with the project's record must not keep the agent from its own worktree.
    const auto agent = ensure_agent_worktree("alpha");
    ASSERT_TRUE(agent) << agent.error().message();
    // A prune deletes the whole record folder, so its HEAD still being there shows that none took
    // this record.
    EXPECT_TRUE(fs::is_regular_file(record / "HEAD"));
    EXPECT_TRUE(fs::is_directory(record / "gitdir"));
}

TEST_F(TrackedTest, WithoutGitEveryCallFailsAfterOneWarning) {
    const fs::path empty = home.root() / "empty";
    fs::create_directories(empty);
    // Run in a child process, because the warning comes once and an earlier test in this process
    // might already have used it up.
    const std::string err = test::stderr_of_child([&] {
        test::ScopedEnv path("PATH", empty.string());
        for (int i = 0; i < 3; ++i) {
            const auto out = ensure_agent_worktree("alpha");
            // Written to the same stream that is compared below, so a wrong result in the child
            // fails the test in the parent.
            if (out || out.error().kind != ContextError::Kind::GitUnavailable)
                std::fputs("unexpected result\n", stderr);
        }
    });
    // Equal to the whole output: three failed calls, one warning, nothing else.
    EXPECT_EQ(err, "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n");
    EXPECT_FALSE(fs::exists(tracked_root() / "agents" / "alpha"));
}

}  // namespace
}  // namespace talvo
