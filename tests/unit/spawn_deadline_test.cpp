#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DeadlineOutput run_sh(const std::string& script, std::chrono::milliseconds limit,
                      std::optional<std::string> input = {}) {
    SpawnOptions options;
    options.stdin_text = std::move(input);
    auto run = spawn_capture_with_deadline("/bin/sh", {"-c", script}, limit, options);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run ? *run : DeadlineOutput{};
}

bool gone_soon(int pid) {
    for (int i = 0; i < 1000 && is_process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    return !is_process_alive(pid);
}

TEST(SpawnDeadlineTest, StreamsAndStatusOfAChildThatEndsInTime) {
    const auto run = run_sh("cat; echo err >&2; exit 4", 20s, "input\n");
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.wait_error);
    EXPECT_EQ(run.output.exit_code, 4);
    EXPECT_EQ(run.output.stdout_text, "input\n");
    EXPECT_EQ(run.output.stderr_text, "err\n");

    // Input the child never reads does not hold the run up.
    const auto unread = run_sh("exit 0", 20s, std::string(1 << 20, 'x'));
    EXPECT_FALSE(unread.timed_out);
    EXPECT_EQ(unread.output.exit_code, 0);
}

TEST(SpawnDeadlineTest, AChildThatClosedItsOutputIsStillWaitedForAndKilled) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_sh("exec >&- 2>&-; sleep 30", 200ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output.exit_code, -1);  // a signal ended it
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SpawnDeadlineTest, AHelperHoldingThePipesIsKilledWithTheGroup) {
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    const auto run = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; exit 0", 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output.stdout_text, "started\n");
    EXPECT_TRUE(gone_soon(std::stoi(test::read_text(pid_file))));
}

TEST(SpawnDeadlineTest, GroupKillRefusesGuardedIds) {
    EXPECT_FALSE(kill_process_group(0));
    EXPECT_FALSE(kill_process_group(1));
    EXPECT_FALSE(kill_process_group(::getpid()));
    EXPECT_FALSE(kill_process_group(::getpgrp()));
    EXPECT_FALSE(spawn_capture_with_deadline("no-such-program-here", {}, 1s));
}

}  // namespace
}  // namespace talvo
