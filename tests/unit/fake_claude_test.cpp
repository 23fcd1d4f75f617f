// The fake `claude` that the suites put first on PATH: what it records and how it replies.
#include "fake_claude.hpp"

#include <gtest/gtest.h>

#include "platform/spawn.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class FakeClaudeTest : public ::testing::Test {
protected:
    test::FakeClaude fake;
    test::TempDir work;
    // Programs are found through the caller's own PATH.
    test::ScopedEnv path{"PATH", test::FakeClaude::path_with_fake()};

    CapturedOutput call(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
        SpawnOptions options;
        options.cwd = work.path();
        options.stdin_text = input;
        for (const auto& [name, value] : fake.env()) options.env.push_back(EnvOverride{name, value});
        options.env.push_back(EnvOverride{"FAKE_MARK", "x=y"});
        auto run = spawn_capture_no_inherit(program, args, options);
        EXPECT_TRUE(run) << run.error().message;
        return run ? *run : CapturedOutput{};
    }
};

TEST_F(FakeClaudeTest, RecordsEachCallAndRepliesFromItsScript) {
    fake.script("default", "out", "default out");
    fake.script("2", "out", "second out");
    fake.script("2", "err", "second err");
    fake.script("2", "exit", "3");
    fake.files_into("2", "agents/alpha/live_context.md", "written by the model\n");

    const auto first = call((test::FakeClaude::bin_dir() / test::exe_name("claude")).string(), {"-p", "two words", ""}, "prompt\n");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.stdout_text, "default out");
    const auto second = call("ccs", {"--resume", "u"}, "");
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_EQ(second.stdout_text, "second out");
    EXPECT_EQ(second.stderr_text, "second err");
    EXPECT_EQ(test::read_text(work.path() / "agents/alpha/live_context.md"), "written by the model\n");

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-p", "two words", ""}));
    EXPECT_EQ(calls[0].name, "claude");
    EXPECT_EQ(fs::canonical(calls[0].cwd), fs::canonical(work.path()));
    EXPECT_EQ(calls[0].env.at("FAKE_MARK"), "x=y");
    EXPECT_EQ(calls[0].stdin_text, "prompt\n");
    EXPECT_TRUE(calls[0].done);
    EXPECT_EQ(calls[1].name, "ccs");
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"--resume", "u"}));
    EXPECT_TRUE(calls[1].done);
}

TEST_F(FakeClaudeTest, LeavesItsInputUnreadWhenToldTo) {
    fake.script("default", "nostdin", "");
    const auto run = call("claude", {}, "unread");
    EXPECT_EQ(run.exit_code, 0);
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].stdin_text, "");
    EXPECT_TRUE(calls[0].argv.empty());
}

// The fixtures as a tree: the host runs the fake as its child. A deadline run ends the whole tree,
// not only the program it started.
TEST_F(FakeClaudeTest, ACaptureDeadlineEndsTheHostAndTheFakeItStarted) {
    fake.script("default", "delay", "60");
    SpawnOptions options;
    for (const auto& [name, value] : fake.env()) options.env.push_back(EnvOverride{name, value});
    const std::string program = (test::FakeClaude::bin_dir() / test::exe_name("claude")).string();
    // The deadline must pass once the fake has started: on a machine too slow for that, the run is
    // made again with a longer one.
    for (std::chrono::seconds limit{3}; fake.calls().empty(); limit *= 2) {
        ASSERT_LE(limit.count(), 48) << "the fake never started";
        const auto run = spawn_capture_with_deadline(test::host_program(), {program}, limit, options);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_TRUE(run->timed_out);
    }
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return fake.running().empty(); }, 20000)) << "the fake outlived the deadline";
    EXPECT_FALSE(fake.calls()[0].done);
}

}  // namespace
}  // namespace talvo
