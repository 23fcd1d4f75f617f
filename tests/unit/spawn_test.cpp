#include "platform/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

const std::string HELPER = TALVO_PROCESS_HELPER;

CapturedOutput capture(const std::string& program, const std::vector<std::string>& args,
                       const SpawnOptions& options = {}) {
    auto result = spawn_capture_no_inherit(program, args, options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : CapturedOutput{};
}

SpawnOptions bound() {
    SpawnOptions options;
    options.lifetime = ChildLifetime::ends_with_caller;
    return options;
}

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

// The fields of /proc/<pid>/stat after the name: state, ppid, pgrp, session, ...
std::vector<std::string> stat_fields(Pid pid) {
    const std::string stat = test::read_text(fmt::format("/proc/{}/stat", pid));
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

TEST(SpawnCaptureTest, BothStreamsLargerThanAPipeAreReadInFull) {
    // The helper alternates 4 KiB chunks between the two streams: reading one stream to its end
    // before the other would block it as soon as the other pipe is full.
    const std::size_t n = 1 << 20;
    const auto result = capture(HELPER, {"flood", std::to_string(n)});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.stdout_text, std::string(n, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(n, 'e'));
}

TEST(SpawnCaptureTest, StdinTextIsFedWhileBothStreamsAreDrained) {
    std::string input;
    for (int i = 0; input.size() < 600000; ++i) input += fmt::format("line {}\n", i);
    SpawnOptions options;
    options.stdin_text = input;
    const auto result = capture("sh", {"-c", "cat; cat >&2 </dev/null; head -c 200000 /dev/zero >&2"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, input);
    EXPECT_EQ(result.stderr_text.size(), 200000u);
}

TEST(SpawnCaptureTest, AChildThatIgnoresItsInputDoesNotHangTheWriter) {
    SpawnOptions options;
    options.stdin_text = std::string(4 << 20, 'x');
    const auto result = capture("sh", {"-c", "exec 0<&-; echo done"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "done\n");
}

TEST(SpawnCaptureTest, ExitStatusAndStreamsAreKeptApart) {
    struct Case {
        const char* script;
        int exit_code;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"echo oops >&2; exit 2", 2, "", "oops\n"},
        {"printf 'a b'; exit 0", 0, "a b", ""},
        {"kill -9 $$", -1, "", ""},
        {"kill -TERM $$", -1, "", ""},
        {"read line; echo \"[$line]\"", 0, "[]\n", ""},  // no stdin text: the null device
    };
    for (const auto& c : cases) {
        const auto result = capture("sh", {"-c", c.script});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(result.stdout_text, c.out) << c.script;
        EXPECT_EQ(result.stderr_text, c.err) << c.script;
    }
}

TEST(SpawnCaptureTest, ArgumentsArePassedAsTheyAreWithoutAShell) {
    const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "'q'", "\"", "", "*",
                                           "\\"};
    const auto result = capture("sh", args);
    EXPECT_EQ(result.stdout_text, "a b|$HOME|'q'|\"||*|\\|");
}

TEST(SpawnCaptureTest, EnvironmentOverridesSetAndRemoveVariables) {
    test::ScopedEnv session("TALVO_SESSION_ID", "abc");
    test::ScopedEnv kept("TALVO_TEST_KEPT", "kept");
    const std::string script =
        "echo \"${TALVO_UNDER_WRAPPER-unset}:${TALVO_SESSION_ID-unset}:${TALVO_TEST_KEPT-unset}\"";

    EXPECT_EQ(capture("sh", {"-c", script}).stdout_text, "unset:abc:kept\n");

    SpawnOptions options;
    options.env = {{"TALVO_UNDER_WRAPPER", "1"}, {"TALVO_SESSION_ID", std::nullopt}};
    EXPECT_EQ(capture("sh", {"-c", script}, options).stdout_text, "1:unset:kept\n");

    options.env = {{"TALVO_TEST_KEPT", "changed"}, {"TALVO_TEST_KEPT", "twice"}};
    const auto listed = capture("env", {}, options).stdout_text;
    EXPECT_EQ(listed.find("TALVO_TEST_KEPT=changed"), std::string::npos);
    const auto first = listed.find("TALVO_TEST_KEPT=twice\n");
    ASSERT_NE(first, std::string::npos) << listed;
    EXPECT_EQ(listed.find("TALVO_TEST_KEPT=", first + 1), std::string::npos) << "one entry per variable";
}

TEST(SpawnCaptureTest, RunsInTheGivenWorkingFolder) {
    test::TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path();
    EXPECT_EQ(capture("pwd", {"-P"}, options).stdout_text, fs::canonical(dir.path()).string() + "\n");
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

TEST(SpawnTest, AProgramThatCannotStartIsAStartFailure) {
    test::TempDir dir;
    const fs::path not_executable = dir.path() / "script";
    test::write_text(not_executable, "#!/bin/sh\necho hi\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    SpawnOptions missing_cwd;
    missing_cwd.cwd = dir.path() / "no-such-folder";

    struct Case {
        std::string program;
        SpawnOptions options;
        int err;
    };
    const std::vector<Case> cases = {
        {"talvo-no-such-program-here", {}, ENOENT},
        {(dir.path() / "missing").string(), {}, ENOENT},
        {not_executable.string(), {}, EACCES},
        {"true", missing_cwd, ENOENT},
        {"", {}, EINVAL},
    };
    for (const auto& c : cases) {
        for (const auto lifetime : {ChildLifetime::independent, ChildLifetime::ends_with_caller}) {
            SpawnOptions options = c.options;
            options.lifetime = lifetime;
            auto captured = spawn_capture_no_inherit(c.program, {}, options);
            ASSERT_FALSE(captured) << c.program << " ran with exit code " << captured->exit_code;
            EXPECT_EQ(captured.error().message, SPAWN_CREATE_FAILED);
            EXPECT_EQ(captured.error().sys_errno, c.err) << c.program;
        }
        auto detached = spawn_detached_no_inherit(c.program, {}, c.options);
        ASSERT_FALSE(detached) << c.program;
        EXPECT_EQ(detached.error().message, SPAWN_CREATE_FAILED);
    }
    // A NUL byte cannot be passed on: refused rather than cut short.
    EXPECT_FALSE(spawn_capture_no_inherit("echo", {std::string("a\0b", 3)}));
    SpawnOptions bad_name;
    bad_name.env = {{"A=B", "1"}};
    EXPECT_FALSE(spawn_capture_no_inherit("true", {}, bad_name));
}

TEST(SpawnBoundTest, ARunBoundToItsCallerWorksAsAnyAndEndsWhenTheCallerIsKilled) {
    SpawnOptions options = bound();
    options.stdin_text = "fed";
    auto result = spawn_capture_no_inherit("sh", {"-c", "cat; echo err >&2; exit 3"}, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_text, "fed");
    EXPECT_EQ(result->stderr_text, "err\n");
    EXPECT_EQ(result->exit_code, 3);
    auto timed = spawn_capture_with_deadline("sleep", {"30"}, std::chrono::milliseconds(200), bound());
    ASSERT_TRUE(timed) << timed.error().message;
    EXPECT_TRUE(timed->timed_out);

    // A caller killed while it waits for its child: the child goes with it.
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    const pid_t caller = ::fork();
    if (caller == 0) {
        (void)spawn_capture_no_inherit("sh", {"-c", "echo $$ > \"$0\".tmp && mv \"$0\".tmp \"$0\" && exec sleep 30",
                                              pid_file.string()},
                                       bound());
        ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    const Pid child = std::stoi(test::read_text(pid_file));
    EXPECT_TRUE(is_process_alive(child));
    ::kill(caller, SIGKILL);
    ASSERT_EQ(::waitpid(caller, nullptr, 0), caller);
    EXPECT_TRUE(eventually([&] { return !is_process_alive(child); })) << "the child outlived its caller";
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
        << "state " << stat_fields(*pid).front();
}

TEST(SpawnDetachedTest, EnvironmentAndWorkingFolderApply) {
    test::TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path();
    options.env = {{"TALVO_TEST_MARK", "marked"}};
    auto pid =
        spawn_detached_no_inherit("sh", {"-c", "echo \"$TALVO_TEST_MARK\" > out.tmp && mv out.tmp out"}, options);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "out"); }));
    EXPECT_EQ(test::read_text(dir.path() / "out"), "marked\n");
}

TEST(SpawnTest, EnvironmentNamesCompareExactly) {
    EXPECT_TRUE(env_key_eq("TALVO_UNDER_WRAPPER", "TALVO_UNDER_WRAPPER"));
    EXPECT_FALSE(env_key_eq("talvo_under_wrapper", "TALVO_UNDER_WRAPPER"));
    EXPECT_FALSE(env_key_eq("TALVO", "TALVO_UNDER_WRAPPER"));
}

}  // namespace
}  // namespace talvo
