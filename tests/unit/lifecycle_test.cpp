#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LifecycleTest, SuccessorTakesTheSixArguments) {
    EXPECT_EQ(successor_args("agent", 1200, 7, "agent-psyche-7", true),
              (std::vector<std::string>{"_psyche-wrapper", "agent", "1200", "7", "agent-psyche-7", "1"}));
    EXPECT_EQ(successor_args("agent", 0, 0, "n", false).back(), "0");
}

TEST(LifecycleTest, SuccessorEnvironmentHoldsExactlyOneHandoffMark) {
    test::ScopedEnv earlier("QEL_WRAPPER_HANDOFF", "0");
    test::ScopedEnv other("LIFECYCLE_TEST_KEPT", "yes");
    const auto run = spawn_capture_no_inherit("env", {}, successor_spawn_options());
    ASSERT_TRUE(run);
    std::vector<std::string> marks;
    bool kept = false;
    std::istringstream lines(run->stdout_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("QEL_WRAPPER_HANDOFF=")) marks.push_back(line);
        kept = kept || line == "LIFECYCLE_TEST_KEPT=yes";
    }
    EXPECT_EQ(marks, std::vector<std::string>{"QEL_WRAPPER_HANDOFF=1"});
    EXPECT_TRUE(kept);
}

class SuccessorStartTest : public ::testing::Test {
protected:
    fs::path target(const std::string& text) {
        const fs::path path = bin.path() / "talvo";
        test::write_text(path, text);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    LogLine logger() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    void TearDown() override {
        if (started) (void)kill_pid(*started);
    }

    test::TempHome home;
    test::TempDir bin;
    HandoffPlan plan{"agent", "agent-psyche", 0, "agent-psyche-3",
                     WrapperHandoffState{"12345678-1234-1234-1234-123456789012", 3, 1700000000, true},
                     talvery_dir() / ".psyche-wrapper-agent.pid"};
    std::vector<std::string> lines;
    std::optional<Pid> started;
};

TEST_F(SuccessorStartTest, RunningSuccessorGetsTheStateAndThePidFile) {
    test::write_text(plan.pid_file, "1");
    const auto path = target("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexec sleep 60\n");
    const auto pid = start_successor(plan, path, logger());
    ASSERT_TRUE(pid) << pid.error().message;
    started = *pid;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(test::read_text(plan.pid_file), std::to_string(*pid));
    EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    EXPECT_EQ(test::read_text(path.string() + ".args"), "_psyche-wrapper\nagent\n0\n3\nagent-psyche-3\n1\n");
}

TEST_F(SuccessorStartTest, TargetThatIsNoProgramIsReportedAndRemembered) {
    test::write_text(plan.pid_file, "1");
    for (const std::string text : {"not a program\n", "#!/bin/sh\nexit 0\n"}) {
        lines.clear();
        const auto path = target(text);
        std::optional<FailedHandoff> failed;
        perform_wrapper_handoff(plan, path, logger(), failed);
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_TRUE(lines[0].starts_with("HANDOFF wrapper: spawn_detached returned err: ") ||
                    (lines[0].starts_with("HANDOFF wrapper: successor pid=") && lines[0].ends_with(" exited at once")))
            << lines[0];
        EXPECT_TRUE(is_failed_handoff_target(failed, path));
        EXPECT_EQ(test::read_text(plan.pid_file), "1");
        // The state stays for whoever comes next.
        EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    }
}

TEST_F(SuccessorStartTest, ARepeatedFailureIsTriedAgainButLoggedOnce) {
    const auto path = target("#!/bin/sh\necho run >> \"$0.runs\"\nexit 0\n");
    std::optional<FailedHandoff> failed;
    perform_wrapper_handoff(plan, path, logger(), failed);
    ASSERT_EQ(lines.size(), 1u);
    // Tried again unchanged: the state is written anew and the target started, with no new line.
    fs::remove(wrapper_state_path("agent-psyche"));
    perform_wrapper_handoff(plan, path, logger(), failed);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(read_wrapper_state("agent-psyche"), plan.state);
    EXPECT_EQ(test::read_text(path.string() + ".runs"), "run\nrun\n");
    // Another reason is logged again.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    perform_wrapper_handoff(plan, path, logger(), failed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("HANDOFF wrapper: spawn_detached returned err: ")) << lines[1];
}

}  // namespace
}  // namespace talvo
