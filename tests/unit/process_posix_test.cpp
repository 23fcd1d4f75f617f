// The process routines where POSIX has what Windows has not: zombies, and the signal that ended a
// child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(ProcessAliveTest, AZombieAndAReapedChildAreDead) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Not reaped yet: a zombie once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (is_process_alive(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(is_process_alive(child));
    EXPECT_TRUE(fs::exists(fmt::format("/proc/{}", child))) << "the zombie should still be listed";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(is_process_alive(child));
}

TEST(ProcessKillTest, EndsAChildAndReportsAMissingProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    EXPECT_TRUE(kill_pid(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The id is free now: nothing to end, and the failure says so.
    auto again = kill_pid(child);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sys_errno, ESRCH);
}

}  // namespace
}  // namespace talvo
