#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string HELPER = TALVO_PROCESS_HELPER;

DeadlineOutput run_helper(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          std::optional<std::string> input = {}) {
    SpawnOptions options;
    options.stdin_text = std::move(input);
    auto run = spawn_capture_with_deadline(HELPER, args, limit, options);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run ? *run : DeadlineOutput{};
}

bool gone_soon(long long pid) {
    return test::wait_until([&] { return !is_process_alive(pid); }, 20000);
}

TEST(SpawnDeadlineTest, StreamsAndStatusOfAChildThatEndsInTime) {
    const auto run = run_helper({"cat", "4", "err\n"}, 20s, "input\n");
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.wait_error);
    EXPECT_EQ(run.output.exit_code, 4);
    EXPECT_EQ(run.output.stdout_text, "input\n");
    EXPECT_EQ(run.output.stderr_text, "err\n");

    // Input the child never reads does not hold the run up.
    const auto unread = run_helper({"exit", "0"}, 20s, std::string(1 << 20, 'x'));
    EXPECT_FALSE(unread.timed_out);
    EXPECT_EQ(unread.output.exit_code, 0);
}

TEST(SpawnDeadlineTest, AChildThatClosedItsOutputIsStillWaitedForAndKilled) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_helper({"close-output"}, 1500ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output.exit_code, -1);  // ended by the deadline, not by itself
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(SpawnDeadlineTest, AHelperHoldingThePipesIsEndedWithTheWholeTree) {
    // The child starts a grandchild that keeps its standard streams, then exits or runs on: the
    // pipes stay open either way, and the deadline must end both and return.
    for (const std::string how : {"exit", "stay"}) {
        test::TempDir dir;
        const fs::path pid_file = dir.path() / "pids";
        // A run cut short before the child got going (a loaded machine) proves nothing: it is run
        // again with a longer limit.
        DeadlineOutput run;
        for (const auto limit : {2s, 8s, 30s}) {
            const auto start = std::chrono::steady_clock::now();
            run = run_helper({"holder", path_to_utf8(pid_file), how}, limit);
            EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 30s) << how;
            if (fs::exists(pid_file)) break;
        }
        EXPECT_TRUE(run.timed_out) << how;
        EXPECT_EQ(run.output.stdout_text, "started\n") << how;
        long long child = 0, grandchild = 0;
        std::istringstream(test::read_text(pid_file)) >> child >> grandchild;
        ASSERT_GT(grandchild, 0) << how;
        EXPECT_TRUE(gone_soon(child)) << how;
        EXPECT_TRUE(gone_soon(grandchild)) << how;
    }
}

TEST(SpawnDeadlineTest, GroupKillRefusesGuardedIds) {
    EXPECT_FALSE(kill_process_group(0));
    EXPECT_FALSE(kill_process_group(1));
    EXPECT_FALSE(kill_process_group(current_pid()));
    if (const auto group = test::own_process_group()) {
        EXPECT_FALSE(kill_process_group(*group));
    }
    EXPECT_FALSE(spawn_capture_with_deadline("no-such-program-here", {}, 1s));
}

}  // namespace
}  // namespace talvo
