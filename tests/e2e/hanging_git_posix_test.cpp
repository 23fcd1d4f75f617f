// A git that hangs, through the built program with the fake `claude` on PATH: a command asks it
// once in each repository (the project's, the store) and says so once for each; the wrapper, which
// runs for hours, asks it once in each repository in each unit of its work (its start, each
// iteration of its loop), so that one hang never stops the commits after it. A project whose git
// hangs costs a command one time-out, and the store still commits.
// POSIX: the hanging git is a shell script that names the program that ran it from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "common/context/git_runner.hpp"
#include "common/records/paths.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// The end of the line that says, once in a command for each repository, that git is asked nothing
// more there.
const std::string GIVEN_UP = "; asking git nothing more there in this command\n";

// One run of the hanging git: the command line of the program that ran it, the wrapper's loop
// iteration it ran in (empty before the first) and its arguments.
struct GitCall {
    std::string caller;
    std::string iteration;
    std::string args;
};

class HangingGitTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    fs::path repo = home.root() / "webapp";
    fs::path bin = home.root() / "bin";
    fs::path calls = home.root() / "git-calls";

    void SetUp() override {
        SKIP_WITHOUT_GIT();  // the project's repository is made by the real one
        make_repo(repo, "feat: stuff");
        fake.script("default", "out", "ok");
        write_hanging_git(bin, calls,
                          "$(tr '\\0' ' ' < /proc/$PPID/cmdline)|$(grep -a 'poll iteration' '" +
                              wrapper_log_path("alpha").string() + "' 2>/dev/null | tail -n 1)|");
    }
    void TearDown() override {
        if (const auto pid = running_wrapper_pid("alpha")) (void)end_process_tree(*pid, std::chrono::seconds(10));
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options = talvo_env(fake.env());
        options.env["PATH"] = bin.string() + ":" + FakeClaude::path_with_fake();
        options.env[GIT_LIMIT_SCALE_VARIABLE] = std::nullopt;  // the program's own limits pass
        options.cwd = repo;
        options.stdin_text = input;
        return run_talvo(args, options);
    }

    // The runs of git by programs whose command line holds `caller`.
    std::vector<GitCall> calls_by(const std::string& caller) const {
        std::vector<GitCall> found;
        if (!fs::exists(calls)) return found;
        const std::string text = read_text(calls);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const auto first = line.find('|');
            const auto second = line.find('|', first + 1);
            if (second == std::string::npos) continue;
            GitCall call{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
            if (call.caller.find(caller) != std::string::npos) found.push_back(std::move(call));
        }
        return found;
    }
    // The repository a run asked: the store (its seed or a worktree), the project, or another.
    std::string repository_of(const GitCall& call) const {
        if (call.args.find(tracked_root().string()) != std::string::npos) return "store";
        return call.args.find(repo.string()) != std::string::npos ? "project" : "elsewhere";
    }
    // How many times a command, or a unit of the wrapper's work, asked each repository.
    std::map<std::string, std::size_t> per_repository(const std::vector<GitCall>& found,
                                                      const std::optional<std::string>& unit = {}) const {
        std::map<std::string, std::size_t> counts;
        for (const auto& call : found)
            if (!unit || call.iteration == *unit) ++counts[repository_of(call)];
        return counts;
    }
    // A command asked each repository once at most, and said so once for each it gave up on.
    void expect_once_per_repository(const RunResult& ran, const std::string& caller) const {
        for (const auto& [where, count] : per_repository(calls_by(caller)))
            EXPECT_EQ(count, 1u) << where << "\n" << listed(calls_by(caller));
        EXPECT_LE(count_of(ran.err, "in " + repo.string() + GIVEN_UP), 1u) << ran.err;
        EXPECT_LE(count_of(ran.err, "in " + tracked_root().string() + GIVEN_UP), 1u) << ran.err;
        EXPECT_GE(count_of(ran.err, GIVEN_UP), 1u) << ran.err;
        EXPECT_EQ(count_of(ran.err, GIVEN_UP),
                  count_of(ran.err, "in " + repo.string() + GIVEN_UP) +
                      count_of(ran.err, "in " + tracked_root().string() + GIVEN_UP))
            << ran.err;
    }
    static std::string listed(const std::vector<GitCall>& found) {
        std::string out;
        for (const auto& call : found) out += call.iteration + " | " + call.args + "\n";
        return out;
    }
};

// Where the hanging git noted its start before its limit passed, the command's one call is
// listed; on a machine too slow for that, none is, and the line is still said once.
TEST_F(HangingGitTest, ACommandAsksItOnceAndTheWrapperOnceInEachUnitOfItsWork) {
    const auto started = run({"live", "start", "alpha", "--period", "0"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    expect_once_per_repository(started, " live start ");
    ASSERT_TRUE(running_wrapper_pid("alpha")) << started.err;

    // Two turns, one after the other: each iteration that handles one commits after it.
    for (const std::string text : {"the first message", "the second message"}) {
        ASSERT_EQ(run({"send", "alpha-psyche", "alpha"}, text).exit_code, 0);
        ASSERT_TRUE(wait_until([&] {
            for (const auto& call : fake.calls())
                if (call.done && call.stdin_text.find(text) != std::string::npos) return true;
            return false;
        })) << read_text(wrapper_log_path("alpha"));
    }
    // The start and the iteration of the first turn are over; the one of the second may still run.
    const auto wrapper = calls_by(" _psyche-wrapper alpha ");
    std::set<std::string> units;
    for (const auto& call : wrapper) units.insert(call.iteration);
    EXPECT_GE(units.size(), 2u) << listed(wrapper);
    for (const auto& unit : units)
        for (const auto& [where, count] : per_repository(wrapper, unit))
            EXPECT_EQ(count, 1u) << unit << " " << where << "\n" << listed(wrapper);

    const auto signed_off = run({"live", "signoff", "alpha", "-m", "final words"});
    expect_once_per_repository(signed_off, " live signoff ");
}

// A project whose git hangs (a network folder, a cold cache) costs a command one time-out there:
// the store, whose git answers, still takes the signoff's words and the amendment.
TEST_F(HangingGitTest, AProjectWhoseGitHangsCostsOneTimeOutAndTheStoreStillCommits) {
    write_script(bin / "git", "[ \"$1\" = -C ] && [ \"$2\" = '" + repo.string() + "' ] && exec sleep 600\nexec '" +
                                  find_program("git")->string() + "' \"$@\"\n");
    const auto scaled = [&](const std::vector<std::string>& args) {
        RunOptions options = talvo_env(fake.env());
        options.env["PATH"] = bin.string() + ":" + FakeClaude::path_with_fake();
        options.cwd = repo;
        return run_talvo(args, options);
    };
    const fs::path worktree = agent_worktree_path("alpha");
    const auto said_once = [&](const RunResult& ran) {
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(count_of(ran.err, GIVEN_UP), 1u) << ran.err;
        EXPECT_EQ(count_of(ran.err, "in " + repo.string() + GIVEN_UP), 1u) << ran.err;
        EXPECT_EQ(ran.err.find("tracked commit failed"), std::string::npos) << ran.err;
    };
    const auto signed_off = scaled({"live", "signoff", "alpha", "false", "-m", "final words"});
    said_once(signed_off);
    EXPECT_EQ(git_in(worktree, {"log", "-1", "--format=%s"}), "signoff: alpha live_context — final words");
    const auto amended = scaled({"live", "amend-signoff", "alpha", "a note"});
    said_once(amended);
    EXPECT_EQ(git_in(worktree, {"log", "-1", "--format=%s"}), "amend-signoff: alpha live_context — a note");
}

}  // namespace
