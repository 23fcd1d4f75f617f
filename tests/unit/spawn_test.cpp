/*
 * Exercises the calls that start child processes, mostly by running a helper program whose first
 * argument picks what it does. Captured runs are checked for streams, exit status, arguments,
 * environment and working folder; then come start failures, children bound to their caller, and
 * detached children. Tests of processes that outlive a call pass pids through a file or an output
 * line and poll with a time limit, since the ending of another process is not seen at once.
 */
#include "platform/spawn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/path_text.hpp"
#include "spawn_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

const std::string HELPER = TALVO_PROCESS_HELPER;

using test::bound;
using test::capture;

TEST(SpawnCaptureTest, BothStreamsLargerThanAPipeAreReadInFull) {
    // The helper alternates 4 KiB chunks between the two streams: reading one stream to its end
    // before the other would block it as soon as the other pipe is full.
    const std::size_t n = 1 << 20;
    // Here n is 1048576 bytes for each stream, which makes 256 chunks of 4 KiB on either side.
    const auto result = capture(HELPER, {"flood", std::to_string(n)});
    // A non-zero exit code is a result like any other, not an error of the capture.
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.stdout_text, std::string(n, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(n, 'e'));
}

TEST(SpawnCaptureTest, StdinTextIsFedWhileBothStreamsAreDrained) {
    std::string input;
    // Numbered lines make a lost, repeated or reordered piece show up in the comparison, which a
    // run of one letter would hide.
    for (int i = 0; input.size() < 600000; ++i) input += fmt::format("line {}\n", i);
    SpawnOptions options;
    options.stdin_text = input;
    // The helper echoes its input and also writes 200000 bytes to stderr. A parent that wrote the
    // whole input before reading would deadlock: the child blocks on a full output pipe and stops
    // reading, so the parent's write blocks too.
    const auto result = capture(HELPER, {"cat", "0", "", "200000"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, input);
    EXPECT_EQ(result.stderr_text.size(), 200000u);
}

TEST(SpawnCaptureTest, AChildThatIgnoresItsInputDoesNotHangTheWriter) {
    SpawnOptions options;
    // 4 MiB is more than a pipe holds by default, so the input is still being written when the
    // child closes its end. The broken pipe must count as the end of feeding, not as a failure of
    // the run or a signal that ends the test program.
    options.stdin_text = std::string(4 << 20, 'x');
    const auto result = capture(HELPER, {"close-input"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "done\n");
}

TEST(SpawnCaptureTest, ExitStatusAndStreamsAreKeptApart) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* out;
        const char* err;
    };
    // The arguments of "write" are the exit code, the stdout text and the stderr text, so the
    // first case must give 2, nothing and "oops\n".
    const std::vector<Case> cases = {
        {{"write", "2", "", "oops\n"}, 2, "", "oops\n"},
        {{"write", "0", "a b", ""}, 0, "a b", ""},
        {{"cat", "0"}, 0, "", ""},  // no stdin text: the null device, at its end at once
    };
    for (const auto& c : cases) {
        const auto result = capture(HELPER, c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[2];
        EXPECT_EQ(result.stdout_text, c.out) << c.args[2];
        EXPECT_EQ(result.stderr_text, c.err) << c.args[2];
    }
}

TEST(SpawnCaptureTest, ArgumentsArePassedAsTheyAreWithoutAShell) {
    // The helper prints a bar after each argument, so the empty one appears as two bars in a row
    // after the double quote. Losing it, or expanding "$HOME" or "*", would change the line.
    const std::vector<std::string> args = {"args", "a b", "$HOME", "'q'", "\"", "", "*", "\\", "%PATH%", "a&b|c"};
    EXPECT_EQ(capture(HELPER, args).stdout_text, "a b|$HOME|'q'|\"||*|\\|%PATH%|a&b|c|");
}

TEST(SpawnCaptureTest, EnvironmentOverridesSetAndRemoveVariables) {
    test::ScopedEnv session("TALVO_SESSION_ID", "abc");
    test::ScopedEnv kept("TALVO_TEST_KEPT", "kept");
    // The helper prints the values in this order, joined by colons, with "unset" for a variable it
    // does not find. The first expectation needs TALVO_UNDER_WRAPPER to be absent from the test's
    // own environment.
    const std::vector<std::string> shown = {"env", "TALVO_UNDER_WRAPPER", "TALVO_SESSION_ID", "TALVO_TEST_KEPT"};

    EXPECT_EQ(capture(HELPER, shown).stdout_text, "unset:abc:kept\n");

    SpawnOptions options;
    // A value sets the variable and nullopt removes it; TALVO_TEST_KEPT is not named, so the child
    // inherits it unchanged.
    options.env = {{"TALVO_UNDER_WRAPPER", "1"}, {"TALVO_SESSION_ID", std::nullopt}};
    EXPECT_EQ(capture(HELPER, shown, options).stdout_text, "1:unset:kept\n");

    // When a name is given twice the last value wins, and it also replaces the inherited entry.
    options.env = {{"TALVO_TEST_KEPT", "changed"}, {"TALVO_TEST_KEPT", "twice"}};
    // The leading newline lets the search for "\nNAME=" match an entry on the first line too.
    const auto listed = "\n" + capture(HELPER, {"env-list"}, options).stdout_text;
    EXPECT_EQ(listed.find("TALVO_TEST_KEPT=changed"), std::string::npos);
    const auto first = listed.find("\nTALVO_TEST_KEPT=twice\n");
    ASSERT_NE(first, std::string::npos) << listed;
    // Starting at first + 2 skips the newline and the first letter of the name, so the entry
    // already found cannot match again.
    EXPECT_EQ(listed.find("TALVO_TEST_KEPT=", first + 2), std::string::npos) << "one entry per variable";
}

TEST(SpawnCaptureTest, RunsInTheGivenWorkingFolder) {
    test::TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path();
    const auto printed = capture(HELPER, {"pwd"}, options).stdout_text;
    ASSERT_TRUE(printed.ends_with("\n")) << printed;
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, while the child prints the resolved path.
    EXPECT_EQ(fs::canonical(utf8_to_path(printed.substr(0, printed.size() - 1))), fs::canonical(dir.path()));
}

// What a start failure says in this system's words: Windows names its call; POSIX names how the
// child was being started (a child bound to its caller is forked by hand) and the program.
std::string start_failure_text(const std::string& program, ChildLifetime lifetime) {
    if (test::on_windows()) return std::string(SPAWN_CREATE_FAILED);
    return (lifetime == ChildLifetime::ends_with_caller ? "fork/exec of '" : "posix_spawnp of '") + program +
           "' failed";
}

TEST(SpawnTest, AProgramThatCannotStartIsAStartFailure) {
    test::TempDir dir;
    // The program itself exists in this case, so the ENOENT can only come from the working folder.
    SpawnOptions missing_cwd;
    missing_cwd.cwd = dir.path() / "no-such-folder";

    struct Case {
        std::string program;
        SpawnOptions options;
        int err;
    };
    std::vector<Case> cases = {
        {"talvo-no-such-program-here", {}, ENOENT},
        {path_to_utf8(dir.path() / "missing"), {}, ENOENT},
        {HELPER, missing_cwd, ENOENT},
        {"", {}, EINVAL},
    };
    // A script that may not be run, where files carry an execute permission.
    const fs::path not_executable = dir.path() / "script";
    test::write_text(not_executable, "#!/bin/sh\necho hi\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    // posix_mode gives nothing where files carry no such mode, and the case is left out there.
    if (test::posix_mode(not_executable)) cases.push_back({not_executable.string(), {}, EACCES});
    for (const auto& c : cases) {
        // The two lifetimes start the child by different routes, and both must report the same
        // system error for the same cause.
        for (const auto lifetime : {ChildLifetime::independent, ChildLifetime::ends_with_caller}) {
            SpawnOptions options = c.options;
            options.lifetime = lifetime;
            auto captured = spawn_capture_no_inherit(c.program, {}, options);
            ASSERT_FALSE(captured) << c.program << " ran with exit code " << captured->exit_code;
            EXPECT_EQ(captured.error().message, start_failure_text(c.program, lifetime));
            EXPECT_EQ(captured.error().sys_errno, c.err) << c.program;
        }
        // A detached child takes the independent route, so its message is compared with that
        // wording alone.
        auto detached = spawn_detached_no_inherit(c.program, {}, c.options);
        ASSERT_FALSE(detached) << c.program;
        EXPECT_EQ(detached.error().message, start_failure_text(c.program, ChildLifetime::independent));
    }
    // A NUL byte cannot be passed on: refused rather than cut short.
    EXPECT_FALSE(spawn_capture_no_inherit(HELPER, {"args", std::string("a\0b", 3)}));
    SpawnOptions bad_name;
    // An environment entry is stored as NAME=value, so "A=B" set to "1" would become "A=B=1" and
    // be read back as A with the value "B=1".
    bad_name.env = {{"A=B", "1"}};
    EXPECT_FALSE(spawn_capture_no_inherit(HELPER, {"exit", "0"}, bad_name));
}

TEST(SpawnBoundTest, ARunBoundToItsCallerWorksAsAnyAndEndsWhenTheCallerIsKilled) {
    SpawnOptions options = bound();
    options.stdin_text = "fed";
    auto result = spawn_capture_no_inherit(HELPER, {"cat", "3", "err\n"}, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_text, "fed");
    EXPECT_EQ(result->stderr_text, "err\n");
    EXPECT_EQ(result->exit_code, 3);
    // The deadline must work for a bound child as well: the sleeping helper is still running after
    // 200 ms, so the run reports a time-out.
    auto timed = spawn_capture_with_deadline(HELPER, {"sleep"}, std::chrono::milliseconds(200), bound());
    ASSERT_TRUE(timed) << timed.error().message;
    EXPECT_TRUE(timed->timed_out);

    // A caller killed while it waits for its child: the child goes with it.
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    test::BackgroundProcess caller(HELPER, {"bound-caller", path_to_utf8(pid_file)});
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }, 30000));
    const Pid child = std::stoi(test::read_text(pid_file));
    // Without this check the last expectation would also pass for a child that had ended before
    // its caller was killed.
    EXPECT_TRUE(is_process_alive(child));
    ASSERT_TRUE(test::kill_process(caller.pid()));
    caller.wait();
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(child); }, 30000)) << "the child outlived its caller";
}

TEST(SpawnDetachedTest, TheChildOutlivesTheProgramThatStartedIt) {
    // The starter launches a sleeping helper, prints its pid and exits. Waiting for that exit
    // before looking at the child is what shows that it outlived its parent.
    test::BackgroundProcess starter(HELPER, {"detach", HELPER, "sleep"});
    const auto line = starter.read_line(30000);
    ASSERT_TRUE(line) << starter.err();
    EXPECT_EQ(starter.wait(), 0) << *line;
    const Pid child = std::stoi(*line);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(is_process_alive(child)) << "the child should outlive the helper that started it";
    // Nothing else ends the sleeping child, so the test must kill it or leave it running after the
    // suite.
    ASSERT_TRUE(kill_pid(child));
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(child); }, 30000));
}

TEST(SpawnDetachedTest, EnvironmentAndWorkingFolderApply) {
    test::TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path();
    options.env = {{"TALVO_TEST_MARK", "marked"}};
    // "out" is a relative path, so finding the file in the temporary folder shows that the working
    // folder applied, and its text shows the variable did.
    auto pid = spawn_detached_no_inherit(HELPER, {"write-env", "out", "TALVO_TEST_MARK"}, options);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir.path() / "out"); }, 30000));
    EXPECT_EQ(test::read_text(dir.path() / "out"), "marked\n");
}

TEST(SpawnTest, EnvironmentNamesCompareExactly) {
    SKIP_ON_WINDOWS("variable names compare there without regard to letter case");
    EXPECT_TRUE(env_key_eq("TALVO_UNDER_WRAPPER", "TALVO_UNDER_WRAPPER"));
    EXPECT_FALSE(env_key_eq("talvo_under_wrapper", "TALVO_UNDER_WRAPPER"));
    // A name that is only the beginning of the other is no match.
    EXPECT_FALSE(env_key_eq("TALVO", "TALVO_UNDER_WRAPPER"));
}

}  // namespace
}  // namespace talvo
