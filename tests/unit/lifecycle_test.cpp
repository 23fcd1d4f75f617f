#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_process.hpp"
#include "fake_claude.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake model program, which records each call below FAKE_CLAUDE_DIR.
fs::path fake_program() { return test::FakeClaude::bin_dir() / test::exe_name("claude"); }

// The environment entries of the fake's first call, as the child got them (duplicates kept).
std::vector<std::string> first_call_environment(const test::FakeClaude& fake) {
    const std::string block = test::read_text(fake.dir() / "calls" / "1" / "env");
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < block.size();) {
        const auto end = std::min(block.find('\0', start), block.size());
        entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

TEST(LifecycleTest, SuccessorTakesTheSixArguments) {
    EXPECT_EQ(successor_args("agent", 1200, 7, "agent-psyche-7", true),
              (std::vector<std::string>{"_psyche-wrapper", "agent", "1200", "7", "agent-psyche-7", "1"}));
    EXPECT_EQ(successor_args("agent", 0, 0, "n", false).back(), "0");
}

TEST(LifecycleTest, SuccessorEnvironmentHoldsExactlyOneHandoffMark) {
    test::FakeClaude fake;
    test::ScopedEnv fake_dir("FAKE_CLAUDE_DIR", fake.dir().string());
    test::ScopedEnv earlier("QEL_WRAPPER_HANDOFF", "0");
    test::ScopedEnv other("LIFECYCLE_TEST_KEPT", "yes");
    const auto run = spawn_capture_no_inherit(fake_program().string(), {}, successor_spawn_options());
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exit_code, 0);
    std::vector<std::string> marks;
    bool kept = false;
    for (const auto& entry : first_call_environment(fake)) {
        if (entry.starts_with("QEL_WRAPPER_HANDOFF=")) marks.push_back(entry);
        kept = kept || entry == "LIFECYCLE_TEST_KEPT=yes";
    }
    EXPECT_EQ(marks, std::vector<std::string>{"QEL_WRAPPER_HANDOFF=1"});
    EXPECT_TRUE(kept);
}

// A hand-off that counts as a success ends the process with status 0, which would end the test
// program as a pass. So the cases that attempt one run it in a child of the test (a death test):
// the child runs the body and its checks and exits with BODY_RETURNED when they held, with 1 (their
// failures on standard error) when not.
constexpr int BODY_RETURNED = 42;

[[noreturn]] void exit_once_returned(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const auto& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
    }
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : BODY_RETURNED);
}

#define EXPECT_RETURNS(body) EXPECT_EXIT(exit_once_returned(body), ::testing::ExitedWithCode(BODY_RETURNED), "")

class SuccessorStartTest : public ::testing::Test {
protected:
    // A file in the place of the installed program, which the test can replace.
    fs::path target(const std::string& text) {
        const fs::path path = bin.path() / test::exe_name("talvo");
        test::write_text(path, text);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // A copy of the fake model program in that place: it records its call and, unscripted, exits at once.
    fs::path fake_target() {
        const fs::path path = bin.path() / test::exe_name("talvo");
        fs::copy_file(fake_program(), path, fs::copy_options::overwrite_existing);
        return path;
    }
    LogLine logger() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // The bodies of the cases that attempt a whole hand-off (EXPECT_RETURNS).
    void no_program_cases();
    void repeated_failure_case();
    // The running successor is the fake waiting out its delay, with the sleep it started on POSIX.
    void TearDown() override {
        if (started) (void)kill_process_group(*started);
    }

    test::TempHome home;
    test::TempDir bin;
    test::FakeClaude fake;
    test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", fake.dir().string()};
    HandoffPlan plan{"agent", "agent-psyche", 0, "agent-psyche-3",
                     WrapperHandoffState{"12345678-1234-1234-1234-123456789012", 3, 1700000000, true},
                     talvery_dir() / ".psyche-wrapper-agent.pid",
                     // The fake stands in for a successor that never takes the serving lock: it is
                     // handed over to without a wait.
                     serving_lock_path("agent-psyche", talvery_dir()), std::chrono::milliseconds(0)};
    std::vector<std::string> lines;
    std::optional<Pid> started;
};

TEST_F(SuccessorStartTest, RunningSuccessorGetsTheStateAndThePidFile) {
    test::write_text(plan.pid_file, "1");
    fake.script("default", "delay", "60");
    const auto pid = start_successor(plan, fake_program(), logger());
    ASSERT_TRUE(pid) << pid.error().message;
    started = *pid;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(test::read_text(plan.pid_file), std::to_string(*pid));
    EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    // The fake records its standard input after its arguments.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(fake.dir() / "calls" / "1" / "stdin"); }));
    EXPECT_EQ(fake.calls()[0].argv,
              (std::vector<std::string>{"_psyche-wrapper", "agent", "0", "3", "agent-psyche-3", "1"}));
}

TEST_F(SuccessorStartTest, TargetThatIsNoProgramIsReportedAndRemembered) {
    test::write_text(plan.pid_file, "1");
    EXPECT_RETURNS([&] { no_program_cases(); });
}

void SuccessorStartTest::no_program_cases() {
    for (const bool program : {false, true}) {
        lines.clear();
        const auto path = program ? fake_target() : target("not a program\n");
        std::optional<FailedHandoff> failed;
        perform_wrapper_handoff(plan, path, logger(), failed);
        ASSERT_EQ(lines.size(), 1u) << program;
        EXPECT_TRUE(lines[0].starts_with("HANDOFF wrapper: spawn_detached returned err: ") ||
                    (lines[0].starts_with("HANDOFF wrapper: successor pid=") && lines[0].ends_with(" exited at once")))
            << lines[0];
        EXPECT_EQ(fake.calls().size(), program ? 1u : 0u);
        EXPECT_TRUE(is_failed_handoff_target(failed, path));
        EXPECT_EQ(test::read_text(plan.pid_file), "1");
        // The state stays for whoever comes next.
        EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    }
}

TEST_F(SuccessorStartTest, ARepeatedFailureIsTriedAgainButLoggedOnce) {
    EXPECT_RETURNS([&] { repeated_failure_case(); });
}

void SuccessorStartTest::repeated_failure_case() {
    const auto path = fake_target();
    std::optional<FailedHandoff> failed;
    perform_wrapper_handoff(plan, path, logger(), failed);
    ASSERT_EQ(lines.size(), 1u);
    // Tried again unchanged: the state is written anew and the target started, with no new line.
    fs::remove(wrapper_state_path("agent-psyche"));
    perform_wrapper_handoff(plan, path, logger(), failed);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    EXPECT_EQ(fake.calls().size(), 2u);
    // Another reason is logged again.
    fs::remove(path);
    perform_wrapper_handoff(plan, path, logger(), failed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("HANDOFF wrapper: spawn_detached returned err: ")) << lines[1];
}

}  // namespace
}  // namespace talvo
