// The child starts where POSIX has what Windows has not: descriptors, signal masks and
// dispositions, sessions, zombies and the signal that ended a child.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "spawn_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

const std::string HELPER = TALVO_PROCESS_HELPER;

using test::bound;
using test::capture;

// Waits (generously) until the condition holds; false on time-out.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The fields of /proc/<pid>/stat after the name: state, ppid, pgrp, session, ...; none once the
// process is gone.
std::vector<std::string> stat_fields(Pid pid) {
    const auto stat = test::process_file_fields(pid, "stat");
    const std::string text = stat && !stat->empty() ? stat->front() : "";
    const auto close = text.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

TEST(SpawnCaptureTest, AChildEndedByASignalHasExitCodeMinusOne) {
    for (const char* script : {"kill -9 $$", "kill -TERM $$"}) {
        const auto result = capture("sh", {"-c", script});
        EXPECT_EQ(result.exit_code, -1) << script;
        EXPECT_EQ(result.stdout_text, "") << script;
        EXPECT_EQ(result.stderr_text, "") << script;
    }
}

TEST(SpawnTest, OnlyTheStandardStreamsAreInherited) {
    // Descriptors the test opens without close-on-exec must still not reach the child.
    const int plain = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(capture(HELPER, {"fds"}).stdout_text, "0 1 2\n");
    EXPECT_EQ(capture(HELPER, {"fds"}, bound()).stdout_text, "0 1 2\n");

    test::TempDir dir;
    const fs::path listing = dir.path() / "fds";
    auto pid = spawn_detached_no_inherit(HELPER, {"fds", listing.string()});
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(eventually([&] { return test::read_text(listing).ends_with("\n"); }));
    // The listing file itself is opened after the listing is taken.
    EXPECT_EQ(test::read_text(listing), "0 1 2\n");
    ::close(plain);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(SpawnTest, TheChildStartsWithNoBlockedOrIgnoredSignals) {
    ignore_sigpipe();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
    std::vector<CapturedOutput> results;
    for (const auto& options : {SpawnOptions{}, bound()}) results.push_back(capture(HELPER, {"signals"}, options));
    ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    // The suites share this process: SIGUSR2 gets back the disposition it had.
    ::sigaction(SIGUSR2, &before, nullptr);
    for (const auto& result : results) {
        std::istringstream lines(result.stdout_text);
        std::string blocked_line, ignored_line;
        std::getline(lines, blocked_line);
        std::getline(lines, ignored_line);
        ASSERT_TRUE(blocked_line.starts_with("SigBlk:\t") && ignored_line.starts_with("SigIgn:\t")) << result.stdout_text;
        EXPECT_EQ(std::stoull(blocked_line.substr(8), nullptr, 16), 0u);
        // Signals 32 and 33 belong to the C library, which leaves them ignored across its spawn.
        const unsigned long long library_signals = (1ull << 31) | (1ull << 32);
        EXPECT_EQ(std::stoull(ignored_line.substr(8), nullptr, 16) & ~library_signals, 0u) << ignored_line;
    }
}

TEST(SpawnDetachedTest, TheChildOutlivesItsParentInASessionOfItsOwn) {
    // The test adopts the orphan so that it can reap it at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto result = test::run_program(HELPER, {"detach", "sleep", "60"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const Pid child = std::stoi(result.out);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(is_process_alive(child)) << "the child should outlive the helper that started it";
    const auto fields = stat_fields(child);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[3], std::to_string(child)) << "the child should lead a session of its own";
    EXPECT_NE(fields[3], std::to_string(::getsid(0)));
    for (int fd : {0, 1, 2}) EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", child, fd)), "/dev/null");

    ASSERT_TRUE(kill_pid(child));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SpawnDetachedTest, ALongLivedParentIsLeftWithNoZombie) {
    auto pid = spawn_detached_no_inherit("true", {});
    ASSERT_TRUE(pid) << pid.error().message;
    // Ended and reaped: its entry leaves the process table altogether.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fmt::format("/proc/{}", *pid)); }))
        << "fields " << fmt::format("{}", fmt::join(stat_fields(*pid), " "));
}

}  // namespace
}  // namespace talvo
