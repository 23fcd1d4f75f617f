#include "common/context/git_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::count_of;
using test::write_script;

class GitRunnerTest : public ::testing::Test {
protected:
    test::GitHome home;
    fs::path bin = home.root() / "bin";

    // A fake `git` first on PATH, with the system's tools behind it.
    void fake_git(const std::string& body) {
        write_script(bin / "git", body);
        path_env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    }
    std::optional<test::ScopedEnv> path_env;
};

TEST_F(GitRunnerTest, RunGitAnswersNothingOutsideARepositoryAndTheHeadInsideOne) {
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    EXPECT_EQ(run_git(loose, {"rev-parse", "HEAD"}), std::nullopt);
    EXPECT_EQ(run_git(home.root() / "missing", {"rev-parse", "HEAD"}), std::nullopt);

    const fs::path repo = home.root() / "repo";
    test::make_repo(repo);
    const auto head = run_git(repo, {"rev-parse", "HEAD"});
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, test::git_in(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(head->size(), 40u);
}

TEST_F(GitRunnerTest, OutputIsTrimmedAndIllFormedOutputIsNoAnswer) {
    fake_git(R"(case "$3" in
  blanks) printf '  abc\r\n' ;;
  bad) printf 'a\377b\n' ;;
  fail) echo oops >&2; exit 3 ;;
esac
)");
    EXPECT_EQ(run_git("/", {"blanks"}), "abc");
    EXPECT_EQ(run_git("/", {"bad"}), std::nullopt);
    EXPECT_EQ(run_git("/", {"fail"}), std::nullopt);
    // The bounded runner decodes ill-formed bytes instead of refusing them.
    EXPECT_EQ(run_git_with_timeout({"-C", "/", "bad"}, std::nullopt, 2s),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(GitRunnerTest, AChildPastItsLimitIsKilledWithItsHelpers) {
    const test::ScopedEnv limits(GIT_LIMIT_SCALE_VARIABLE, std::nullopt);  // the program's own
    const fs::path pid_file = home.root() / "sleep.pid";
    fake_git("sleep 30 &\necho $! > '" + pid_file.string() + "'.new\nmv '" + pid_file.string() + "'.new '" +
             pid_file.string() + "'\nwait\n");
    // On a loaded machine the limit can pass before the script has started its helper; the run is
    // then made again with a longer one, until a helper was there to be killed.
    std::optional<int> sleeper;
    for (auto limit = 100ms; !sleeper && limit <= 6400ms; limit *= 2) {
        fs::remove(pid_file);
        const auto start = std::chrono::steady_clock::now();
        const auto out = run_git_with_timeout({"status"}, std::nullopt, limit);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ContextError::Kind::GitTimedOut);
        EXPECT_EQ(out.error().message(), "git: timed out");
        EXPECT_LT(took, limit + 10s);  // only catches a hang: the sleep would hold the pipes for 30 s
        if (fs::exists(pid_file)) sleeper = std::stoi(test::read_text(pid_file));
    }
    ASSERT_TRUE(sleeper) << "the fake git never started its helper within its limit";

    // The helper went with its group, so nothing holds the pipes any more.
    for (int i = 0; i < 1000 && is_process_alive(*sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_process_alive(*sleeper));

    EXPECT_EQ(run_git("/", {"status"}), std::nullopt);
}

// Why a quick query has no answer. Git speaks the user's language; asked in the C locale it says
// "not a git repository" in its own words, which tell that case from the others.
TEST_F(GitRunnerTest, AQuickQueryTellsARefusalOutsideARepositoryFromOtherFailures) {
    fake_git(R"(case "$3" in
  top) if [ "$LC_ALL" = C ]; then echo 'fatal: not a git repository (or any of the parent directories): .git' >&2;
       else echo 'fatal: kein Git-Repository' >&2; fi; exit 128 ;;
  head) echo "fatal: ambiguous argument 'HEAD': unknown revision" >&2; exit 128 ;;
  bad) printf 'a\377b\n' ;;
  slow) sleep 30 ;;
  fine) echo ' abc ' ;;
esac
)");
    struct Case {
        std::string query;
        GitReply reply;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"top", GitReply::not_a_repository, std::nullopt},
        {"head", GitReply::refused, std::nullopt},
        {"bad", GitReply::refused, std::nullopt},
        {"slow", GitReply::timed_out, std::nullopt},
        {"fine", GitReply::answered, "abc"},
    };
    test::ScopedEnv german("LC_ALL", "de_DE.UTF-8");
    for (const auto& c : cases) {
        // The limit as the program keeps it for the case about it; the others answer at leisure.
        std::optional<test::ScopedEnv> limits;
        if (c.reply == GitReply::timed_out) limits.emplace(GIT_LIMIT_SCALE_VARIABLE, std::nullopt);
        const GitAnswer answer = ask_git("/", {c.query});
        EXPECT_EQ(answer.reply, c.reply) << c.query;
        EXPECT_EQ(answer.text, c.text) << c.query;
    }
    path_env.reset();
    test::ScopedEnv no_git("PATH", (home.root() / "empty").string());
    EXPECT_EQ(ask_git("/", {"status"}).reply, GitReply::not_found);
}

TEST_F(GitRunnerTest, NonzeroExitCarriesStandardErrorAndPrintsNothing) {
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto out = run_git_with_timeout({"-C", loose.string(), "rev-parse", "HEAD"}, std::nullopt, 2s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ContextError::Kind::GitNonzeroExit);
    EXPECT_TRUE(out.error().detail.starts_with("fatal: not a git repository")) << out.error().detail;
    EXPECT_TRUE(out.error().detail.ends_with("\n"));
    EXPECT_EQ(out.error().message(),
              "git: nonzero exit: " + out.error().detail.substr(0, out.error().detail.size() - 1));
}

TEST_F(GitRunnerTest, StandardInputBytesReachTheChildAndItsEnd) {
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    const std::string text = "hello\n";
    EXPECT_EQ(run_git_with_timeout({"-C", loose.string(), "hash-object", "--stdin"}, text, 2s),
              "ce013625030ba8dba906f756967f9e9ca394464a");
    // More than a pipe holds, to a child that reads all of it.
    const std::string big(1 << 20, 'x');
    const auto hashed = run_git_with_timeout({"-C", loose.string(), "hash-object", "--stdin"}, big, 10s);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->size(), 40u);
}

TEST_F(GitRunnerTest, WithoutGitTheStartFails) {
    const fs::path empty = home.root() / "empty";
    fs::create_directories(empty);
    test::ScopedEnv path("PATH", empty.string());
    const auto out = run_git_with_timeout({"--version"}, std::nullopt, 2s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ContextError::Kind::GitSpawnFailed);
    EXPECT_EQ(out.error().message(), "git: spawn failed (binary missing?)");
    EXPECT_EQ(run_git("/", {"--version"}), std::nullopt);
}

TEST_F(GitRunnerTest, ThePathWithoutGitKeepsEveryOtherProgram) {
    ASSERT_TRUE(find_program("git"));
    test::ScopedEnv path("PATH", test::path_without_git());
    EXPECT_EQ(find_program("git"), std::nullopt);
    EXPECT_TRUE(find_program("sh"));
    EXPECT_TRUE(find_program("cat"));
    const auto out = run_git_with_timeout({"--version"}, std::nullopt, 2s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ContextError::Kind::GitSpawnFailed);
}

// Inside a scope, the first call that runs past its limit is the last to start git: every runner
// then fails as that call did, at once, and one line says so. Git's ordinary failures change
// nothing; a scope opened inside starts afresh, says its own line, and gives the enclosing one its
// state back; outside every scope each call runs.
TEST_F(GitRunnerTest, InAScopeAGitThatTimedOutIsAskedNothingMore) {
    const fs::path calls = home.root() / "git-calls";
    // "fail" fails at once, anything else hangs; each run notes its arguments first.
    fake_git("echo \"$*\" >> '" + calls.string() + "'\n[ \"$3\" = fail ] && exit 3\nexec sleep 30\n");
    const auto failed_runs = [&] { return fs::exists(calls) ? count_of(test::read_text(calls), " fail\n") : 0; };
    const auto timed_out = [](const auto& run) { return !run && run.error().kind == ContextError::Kind::GitTimedOut; };
    constexpr auto LIMIT = 300ms;
    const std::vector<std::string> fail{"-C", "/", "fail"};
    const std::vector<std::string> hang{"-C", "/", "hang"};
    // The calls that hang run with the program's own limits; the others answer at leisure.
    const auto unscaled = [](const auto& call) {
        const test::ScopedEnv limits(GIT_LIMIT_SCALE_VARIABLE, std::nullopt);
        return call();
    };

    testing::internal::CaptureStderr();
    {
        const GitCallsScope command;
        EXPECT_EQ(run_git("/", {"fail"}), std::nullopt);
        EXPECT_EQ(ask_git("/", {"fail"}).reply, GitReply::refused);
        const auto refused = run_git_with_timeout(fail, std::nullopt, LIMIT);
        EXPECT_TRUE(!refused && refused.error().kind == ContextError::Kind::GitNonzeroExit);
        EXPECT_EQ(failed_runs(), 3u);

        EXPECT_TRUE(timed_out(unscaled([&] { return run_git_with_timeout(hang, std::nullopt, LIMIT); })));
        EXPECT_EQ(run_git("/", {"fail"}), std::nullopt);
        EXPECT_EQ(ask_git("/", {"fail"}).reply, GitReply::timed_out);
        EXPECT_TRUE(timed_out(run_git_with_timeout(fail, std::nullopt, LIMIT)));
        EXPECT_TRUE(timed_out(run_git_streams_with_timeout(fail, LIMIT)));
        EXPECT_EQ(failed_runs(), 3u);

        {
            const GitCallsScope unit;
            const auto afresh = run_git_with_timeout(fail, std::nullopt, LIMIT);
            EXPECT_TRUE(!afresh && afresh.error().kind == ContextError::Kind::GitNonzeroExit);
            EXPECT_EQ(failed_runs(), 4u);
            EXPECT_EQ(unscaled([] { return ask_git("/", {"hang"}); }).reply, GitReply::timed_out);
            EXPECT_TRUE(timed_out(run_git_with_timeout(fail, std::nullopt, LIMIT)));
        }
        EXPECT_TRUE(timed_out(run_git_with_timeout(fail, std::nullopt, LIMIT)));
        EXPECT_EQ(failed_runs(), 4u);
    }
    const auto outside = run_git_with_timeout(fail, std::nullopt, LIMIT);
    EXPECT_TRUE(!outside && outside.error().kind == ContextError::Kind::GitNonzeroExit);
    EXPECT_EQ(failed_runs(), 5u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format(WARN_GIT_GIVEN_UP_FORMAT, LIMIT.count(), "/") +
                  fmt::format(WARN_GIT_GIVEN_UP_FORMAT, RUN_GIT_LIMIT.count(), "/"));
}

// A time-out says nothing of another repository: the project's folder and the store (its seed and
// every worktree, which share the seed) each give up on their own, each said once, while a folder
// elsewhere is still asked. A git that cannot be found then ends every call, in every folder.
TEST_F(GitRunnerTest, InAScopeATimeOutEndsOnlyTheCallsOfItsRepository) {
    const fs::path calls = home.root() / "git-calls";
    // "fail" fails at once, anything else hangs; each run notes its arguments first.
    fake_git("echo \"$*\" >> '" + calls.string() + "'\n[ \"$3\" = fail ] && exit 3\nexec sleep 30\n");
    const auto runs = [&] { return fs::exists(calls) ? count_of(test::read_text(calls), "\n") : 0; };
    constexpr auto LIMIT = 300ms;
    const fs::path project = home.root() / "webapp";
    const fs::path other = home.root() / "other";
    const fs::path seed = seed_path();
    const fs::path worktree = agent_worktree_path("alpha");
    const auto in = [](const fs::path& dir, const std::string& what) {
        return std::vector<std::string>{"-C", dir.string(), what};
    };
    const auto kind = [](const auto& run) { return run ? std::optional<ContextError::Kind>() : run.error().kind; };
    const auto unscaled = [](const auto& call) {
        const test::ScopedEnv limits(GIT_LIMIT_SCALE_VARIABLE, std::nullopt);
        return call();
    };

    testing::internal::CaptureStderr();
    {
        const GitCallsScope command;
        EXPECT_EQ(unscaled([&] { return ask_git(project, {"rev-parse", "--show-toplevel"}); }).reply,
                  GitReply::timed_out);
        EXPECT_EQ(runs(), 1u);
        // The project's folder is asked nothing more, whichever runner asks it.
        EXPECT_EQ(run_git(project, {"fail"}), std::nullopt);
        EXPECT_EQ(ask_git(project / ".", {"fail"}).reply, GitReply::timed_out);
        EXPECT_EQ(kind(run_git_with_timeout(in(project, "fail"), std::nullopt, LIMIT)), ContextError::Kind::GitTimedOut);
        EXPECT_EQ(runs(), 1u);
        // The store answers as before, until its own git hangs: the bootstrap names the seed.
        EXPECT_EQ(kind(run_git_with_timeout(in(worktree, "fail"), std::nullopt, LIMIT)),
                  ContextError::Kind::GitNonzeroExit);
        EXPECT_EQ(runs(), 2u);
        EXPECT_EQ(kind(unscaled([&] {
                      return run_git_with_timeout({"init", "--bare", seed.string()}, std::nullopt, LIMIT);
                  })),
                  ContextError::Kind::GitTimedOut);
        EXPECT_EQ(kind(run_git_with_timeout(in(worktree, "fail"), std::nullopt, LIMIT)), ContextError::Kind::GitTimedOut);
        EXPECT_EQ(kind(run_git_streams_with_timeout(in(seed, "fail"), LIMIT)), ContextError::Kind::GitTimedOut);
        EXPECT_EQ(runs(), 3u);
        // Another folder is still asked.
        EXPECT_EQ(ask_git(other, {"fail"}).reply, GitReply::refused);
        EXPECT_EQ(runs(), 4u);
        {
            const test::ScopedEnv path("PATH", test::make_unstartable_gits(home.root()).missing.string());
            EXPECT_EQ(ask_git(other, {"fail"}).reply, GitReply::not_found);
        }
        EXPECT_EQ(ask_git(other, {"fail"}).reply, GitReply::not_found);
        EXPECT_EQ(kind(run_git_with_timeout(in(home.root() / "third", "fail"), std::nullopt, LIMIT)),
                  ContextError::Kind::GitSpawnFailed);
        EXPECT_EQ(runs(), 4u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format(WARN_GIT_GIVEN_UP_FORMAT, RUN_GIT_LIMIT.count(), project.string()) +
                  fmt::format(WARN_GIT_GIVEN_UP_FORMAT, LIMIT.count(), tracked_root().string()));
}

// A git that is missing or cannot be started trips the rule as well, without a line of its own
// (the stamp and the tracked store say it in their words): a working git put in its place
// meanwhile is asked only once the scope has ended.
TEST_F(GitRunnerTest, InAScopeAGitThatCouldNotStartIsNotLookedForAgain) {
    const fs::path calls = home.root() / "git-calls";
    write_script(bin / "git", "echo \"$*\" >> '" + calls.string() + "'\n");
    const auto gits = test::make_unstartable_gits(home.root());
    const std::pair<fs::path, GitReply> cases[] = {{gits.missing, GitReply::not_found},
                                                   {gits.unrunnable, GitReply::unavailable}};
    for (const auto& [dir, reply] : cases) {
        fs::remove(calls);
        testing::internal::CaptureStderr();
        {
            const GitCallsScope command;
            {
                const test::ScopedEnv path("PATH", dir.string());
                EXPECT_EQ(ask_git("/", {"status"}).reply, reply) << dir;
            }
            const test::ScopedEnv path("PATH", bin.string());
            EXPECT_EQ(ask_git("/", {"status"}).reply, reply) << dir;
            EXPECT_EQ(run_git("/", {"status"}), std::nullopt);
            const auto run = run_git_with_timeout({"status"}, std::nullopt, 2s);
            EXPECT_TRUE(!run && run.error().kind == ContextError::Kind::GitSpawnFailed) << dir;
            EXPECT_FALSE(fs::exists(calls)) << dir;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << dir;
        const test::ScopedEnv path("PATH", bin.string());
        EXPECT_EQ(run_git("/", {"status"}), "");
        EXPECT_EQ(test::read_text(calls), "-C / status\n");
    }
}

TEST(GitWarningTest, EachFlagPrintsOnceAndTheFlagsAreApart) {
    const std::string err = test::stderr_of_child([] {
        for (int i = 0; i < 3; ++i) warn_once(GitWarning::StampWithoutGit, "first\n");
        warn_once(GitWarning::TrackedStoreWithoutGit, "second\n");
        if (take_warn_once(GitWarning::TrackedStoreWithoutGit)) warn_once(GitWarning::StampWithoutGit, "wrong\n");
    });
    EXPECT_EQ(err, "first\nsecond\n");
}

}  // namespace
}  // namespace talvo
