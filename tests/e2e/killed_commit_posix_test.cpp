// A memory commit killed at each of its steps, through the built program with a real git: the
// program and its git are killed together at a point that a git hook of the store holds them at,
// and the next commit of the worktree, of another file, must find the store sound: the killed
// command's words on the branch, no older text put back, no lock left, the worktree's index as its
// branch. POSIX: the hooks are shell scripts, and the kill is SIGKILL.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "common/context/git_runner.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/paths.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// Where git is held: the hook that holds it (none: a git placed first on PATH), and the condition,
// in the hook's shell, under which this run is the one (the others go on at once).
struct KillPoint {
    std::string name;
    std::string hook;
    std::string when;
};

class KilledCommitTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    fs::path repo = home.root() / "webapp";
    fs::path held = home.root() / "held";

    void SetUp() override {
        SKIP_WITHOUT_GIT();
        make_repo(repo, "feat: stuff");
    }

    RunOptions options() {
        RunOptions options = talvo_env(fake.env());
        options.cwd = repo;
        // The hook holds git far past its usual limit: what ends it here is the kill alone.
        options.env[GIT_LIMIT_SCALE_VARIABLE] = std::to_string(GIT_LIMIT_SCALE_MAX);
        return options;
    }

    fs::path bin = home.root() / "bin";

    // A hook (or a git first on PATH) that, when `when` holds, says which git runs it and waits to
    // be killed with it.
    void hold_at(const KillPoint& point) {
        const std::string hold = "if " + point.when + "; then echo " + (point.hook.empty() ? "$$" : "$PPID") +
                                 " > '" + held.string() + ".tmp'; mv '" + held.string() + ".tmp' '" + held.string() +
                                 "'; while :; do sleep 1; done; fi\n";
        if (point.hook.empty())
            write_script(bin / "git", hold + "exec '" + find_program("git")->string() + "' \"$@\"\n");
        else
            write_script(seed_path() / "hooks" / point.hook, hold + "exit 0\n");
    }
    void let_go(const KillPoint& point) {
        fs::remove(point.hook.empty() ? bin / "git" : seed_path() / "hooks" / point.hook);
    }
};

TEST_F(KilledCommitTest, TheNextCommitAfterAKillAtAnyStepFindsTheStoreSound) {
    const fs::path worktree = agent_worktree_path("alpha");
    const std::string private_index = "case \"$GIT_INDEX_FILE\" in *talvo-index) true;; *) false;; esac";
    const KillPoint points[] = {
        // The stamp of the current folder, the commit's first git, once the words are written.
        {"the file written, before the commit began", "",
         "[ \"$1\" = -C ] && case \"$2\" in *webapp) true;; *) false;; esac && grep -q \"$NEWER\" '" +
             (worktree / "live_context.md").string() + "'"},
        {"the branch read into the private index", "post-index-change", private_index},
        {"the files staged, before the commit", "pre-commit", "true"},
        {"just after the branch moved", "reference-transaction", "[ \"$1\" = committed ]"},
        {"after the commit", "post-commit", "true"},
        {"the worktree's index brought up to date", "post-index-change", "! " + private_index},
    };
    int round = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        ++round;
        const std::string older = "words S" + std::to_string(round) + "a";
        const std::string newer = "words S" + std::to_string(round) + "b";
        ASSERT_EQ(run_talvo({"live", "signoff", "alpha", "false", "-m", older}, options()).exit_code, 0);
        const fs::path admin = *worktree_git_dir(worktree);

        hold_at(point);
        fs::remove(held);
        RunOptions held_options = options();
        held_options.env["NEWER"] = newer;
        held_options.env["PATH"] = bin.string() + ":" + FakeClaude::path_with_fake();
        auto signoff = start_talvo({"live", "signoff", "alpha", "false", "-m", newer}, held_options);
        ASSERT_TRUE(wait_until([&] { return fs::exists(held) || !process_alive(signoff.pid()); })) << signoff.err();
        ASSERT_TRUE(fs::exists(held)) << signoff.err();
        const int git = std::stoi(read_text(held));
        // The program first, so that it cannot go on once its git is gone.
        ASSERT_TRUE(kill_process(signoff.pid()));
        (void)::kill(-git, SIGKILL);
        (void)signoff.wait();
        let_go(point);

        // The user's git is not kept out by a lock this program left.
        EXPECT_FALSE(fs::exists(admin / "index.lock"));
        write_text(worktree / "by-hand.txt", "the user's own file\n");
        EXPECT_NO_THROW(git_in(worktree, {"add", "by-hand.txt"}));

        // The next commit names another file only.
        write_text(worktree / "memformat.xml", "<memformat round=\"" + std::to_string(round) + "\"/>\n");
        const auto next = commit_agent_payload("alpha", {"memformat.xml"}, "context-save: alpha memformat");
        ASSERT_TRUE(next) << next.error().message();
        const std::string live = git_in(worktree, {"show", "HEAD:live_context.md"});
        EXPECT_NE(live.find(newer), std::string::npos) << live;
        EXPECT_EQ(live.find(older), std::string::npos) << live;
        EXPECT_EQ(git_in(worktree, {"show", "HEAD:memformat.xml"}), "<memformat round=\"" + std::to_string(round) + "\"/>");
        // What the user staged stays staged, out of the memory commit; nothing else differs.
        EXPECT_EQ(git_in(worktree, {"--no-optional-locks", "status", "--porcelain"}), "A  by-hand.txt");
        EXPECT_NE(git_in(worktree, {"show", "--name-only", "--format=", "HEAD"}).find("memformat.xml"),
                  std::string::npos);
        EXPECT_EQ(git_in(worktree, {"ls-tree", "--name-only", "HEAD", "by-hand.txt"}), "");
        for (const auto& entry : fs::directory_iterator(admin))
            EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
        EXPECT_FALSE(fs::exists(admin / "talvo-uncommitted"));
        EXPECT_FALSE(fs::exists(admin / "talvo-index"));
        git_in(worktree, {"rm", "-q", "--cached", "by-hand.txt"});
        fs::remove(worktree / "by-hand.txt");
    }
}

}  // namespace
