// What a Psyche turn's program starts itself goes when its wrapper goes, also when the wrapper is
// killed outright: the built program with the fake `claude` on PATH (git left out), whose delay is
// a child `sleep` that outlives the fake itself. POSIX: process groups and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

class PsycheTurnGroupTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    fs::path repo = home.root() / "webapp";

    void SetUp() override { fs::create_directories(repo); }
    void TearDown() override {
        for (const auto pid : left)
            if (is_process_alive(pid)) (void)kill_process(static_cast<int>(pid));
        (void)run({"live", "stop", "alpha"});
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options = talvo_env(fake.env());
        options.env["PATH"] = FakeClaude::path_with_fake_without_git();
        options.cwd = repo;
        options.stdin_text = input;
        return run_talvo(args, options);
    }

    // A wrapper in the middle of a turn whose program waits in its `sleep`: the three ids.
    struct Turn {
        std::uint32_t wrapper = 0;
        std::uint32_t program = 0;
        std::uint32_t sleep = 0;
    };
    Turn start_turn() {
        Turn turn;
        const std::size_t before = fake.calls().size();
        // The first call is the fresh session; the second the first turn, which may also be on a
        // message that a killed wrapper left pending: whichever it is, it waits in its `sleep`.
        fake.script(std::to_string(before + 2), "delay", "600");
        const auto started = run({"live", "start", "alpha", "--period", "0"});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        turn.wrapper = running_wrapper_pid("alpha").value_or(0);
        EXPECT_EQ(run({"send", "alpha-psyche", "alpha"}, "take your time").exit_code, 0);
        const auto is_sleep = [](std::uint32_t pid) {
            const auto args = process_arguments(pid).value_or(std::vector<std::string>{});
            return args.size() == 2 && fs::path(args[0]).filename() == "sleep" && args[1] == "600";
        };
        EXPECT_TRUE(wait_until([&] {
            for (const auto child : child_processes(turn.wrapper)) {
                const auto args = process_arguments(child).value_or(std::vector<std::string>{});
                if (std::find(args.begin(), args.end(), "--resume") == args.end()) continue;
                for (const auto below : child_processes(child)) {
                    if (!is_sleep(below)) continue;
                    turn.program = child;
                    turn.sleep = below;
                    left.push_back(turn.sleep);
                    return true;
                }
            }
            return false;
        })) << "no turn with its sleep under wrapper "
            << turn.wrapper;
        return turn;
    }

    static std::string log() { return read_text(wrapper_log_path("alpha")); }

    std::vector<std::uint32_t> left;
};

// A wrapper killed outright: its program goes with it, but what the program started stays until
// the next start, revive or stop of the agent, which ends it.
TEST_F(PsycheTurnGroupTest, WhatTheTurnOfAKilledWrapperStartedIsEndedByTheNextStartReviveOrStop) {
    const std::vector<std::vector<std::string>> commands{{"live", "stop", "alpha"},
                                                         {"live", "revive", "alpha", "--period", "0"},
                                                         {"live", "start", "alpha", "--period", "0"}};
    for (const auto& command : commands) {
        const std::string shown = command[1];
        const Turn turn = start_turn();
        ASSERT_NE(turn.sleep, 0u) << shown;
        ASSERT_TRUE(kill_process(static_cast<int>(turn.wrapper))) << shown;
        ASSERT_TRUE(wait_until([&] { return !is_process_alive(turn.wrapper) && !is_process_alive(turn.program); }))
            << shown << "\n"
            << log();
        EXPECT_TRUE(is_process_alive(turn.sleep)) << shown << ": the program's own child outlives it";

        const auto done = run(command);
        EXPECT_EQ(done.exit_code, 0) << shown << ": " << done.err;
        EXPECT_TRUE(wait_until([&] { return !is_process_alive(turn.sleep); }))
            << shown << " left it running: " << done.err;
        EXPECT_EQ(run({"live", "stop", "alpha"}).exit_code, 0) << shown;
    }
}

// A wrapper ended by a signal it can catch ends the turn's whole group itself.
TEST_F(PsycheTurnGroupTest, AWrapperEndedByATerminationSignalTakesWhatItsTurnStartedAlong) {
    const Turn turn = start_turn();
    ASSERT_NE(turn.sleep, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(turn.wrapper), SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] {
        return !is_process_alive(turn.wrapper) && !is_process_alive(turn.program) && !is_process_alive(turn.sleep);
    }));
}

}  // namespace
