// A git that hangs, through the built program with the fake `claude` on PATH: a command asks it
// once and says so once; the wrapper, which runs for hours, asks it once in each unit of its work
// (its start, each iteration of its loop), so that one hang never stops the commits after it.
// POSIX: the hanging git is a shell script that names the program that ran it from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "common/context/git_runner.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// The end of the line that says, once in a command, that git is asked nothing more.
const std::string GIVEN_UP = "; asking git nothing more in this command\n";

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
    EXPECT_EQ(count_of(started.err, GIVEN_UP), 1u) << started.err;
    EXPECT_LE(calls_by(" live start ").size(), 1u) << listed(calls_by(" live start "));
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
    std::map<std::string, std::size_t> per_unit;
    for (const auto& call : wrapper) ++per_unit[call.iteration];
    EXPECT_GE(per_unit.size(), 2u) << listed(wrapper);
    for (const auto& [unit, count] : per_unit) EXPECT_EQ(count, 1u) << listed(wrapper);

    const auto signed_off = run({"live", "signoff", "alpha", "-m", "final words"});
    EXPECT_EQ(count_of(signed_off.err, GIVEN_UP), 1u) << signed_off.err;
    EXPECT_LE(calls_by(" live signoff ").size(), 1u) << listed(calls_by(" live signoff "));
}

}  // namespace
