/*
 * Drives real child processes to check how a process tree is ended and how an agent's pid file
 * leads to its running wrapper. A wrapper test starts a helper, writes its pid under a temporary
 * home, then asks for the agent's wrapper and tries to end it. The pid in the file is only a
 * claim: the live process behind it has to turn out to be this agent's wrapper in this home, or
 * the lookup gives nothing and the process is left running. Tests wait for the helper's children
 * before they list or end anything, because those start some time after their parent.
 */
#include "live/wrapper_pid.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/fabric/soft_stop.hpp"
#include "common/records/paths.hpp"
#include "live/psyche_admin.hpp"
#include "live/reboot.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Waits (bounded, only to catch a hang) until the process has this many children.
bool wait_for_children(int pid, std::size_t count) {
    // 500 rounds of 20 ms bound the wait at roughly ten seconds. More children than asked for also
    // count, which matters for the helper that keeps starting them.
    for (int i = 0; i < 500; ++i) {
        if (child_processes(pid).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Callers assert on this result, so a test stops here rather than go on with a missing child.
    return false;
}

TEST(ProcessTreeTest, EndsTheChildrenAndTheRoot) {
    test::BackgroundProcess shell(TALVO_PROCESS_HELPER, {"children", "2"});
    ASSERT_TRUE(wait_for_children(shell.pid(), 2));
    // The child pids have to be noted while the root is alive: once it has ended, they cannot be
    // relied on to be found through it.
    const auto children = child_processes(shell.pid());
    ASSERT_TRUE(end_process_tree(shell.pid(), std::chrono::seconds(5)).has_value());
    EXPECT_FALSE(is_process_alive(shell.pid()));
    for (const auto child : children) EXPECT_FALSE(is_process_alive(child)) << child;
}

TEST(ProcessTreeTest, ARootThatKeepsStartingChildrenLeavesNoneBehind) {
    test::BackgroundProcess root(TALVO_PROCESS_HELPER, {"spawning"});
    // Three children only show that spawning is under way. More may start while the tree is being
    // ended, and that overlap is what this test is about.
    ASSERT_TRUE(wait_for_children(root.pid(), 3));
    ASSERT_TRUE(end_process_tree(root.pid(), std::chrono::seconds(20)).has_value());
    EXPECT_FALSE(is_process_alive(root.pid()));
    // A child started while the tree was taken apart would be left running on its own.
    const auto left = child_processes(root.pid());
    // Leftovers are ended before the expectation is checked, so a failing run does not leak
    // processes. The list itself was taken earlier and still reports them.
    for (const auto child : left) (void)end_process_tree(child, std::chrono::seconds(5));
    EXPECT_TRUE(left.empty()) << left.size() << " children left running";
}

TEST(ProcessTreeTest, RefusesTheCallerItsAncestorsAndNonIds) {
    // Each value has to be refused before anything is signalled. On POSIX, 0 and negative numbers
    // address process groups and 1 is the init process. The last value, 1 << 40, has only zeros in
    // its low 32 bits, so narrowing it before the check would turn it into 0.
    for (const std::int64_t pid : std::initializer_list<std::int64_t>{0, -5, 1, current_pid(), parent_process_id(),
                                                                      std::int64_t{1} << 40})
        EXPECT_FALSE(end_process_tree(pid, std::chrono::seconds(1)).has_value()) << pid;
    EXPECT_TRUE(is_process_alive(current_pid()));
}

// Each test gets a fresh fixture and with it an empty temporary home, so pid files from one test
// are not seen by the next.
class WrapperPidTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Writes the text as given, bypassing write_wrapper_pid_file, so that content the writer would
    // not produce can be tested.
    static void write_pid_text(const std::string& text) { test::write_text(wrapper_pid_path("alpha"), text); }
};

TEST_F(WrapperPidTest, PidFileHoldsOneDecimalNumber) {
    // A missing file reads the same as a malformed one: no pid.
    EXPECT_EQ(read_wrapper_pid_file("alpha"), std::nullopt);
    // Blanks around the number are tolerated, but blanks inside it, a sign or trailing letters are
    // not. 99999999999 is above 4294967295, the largest 32-bit value, and must be rejected rather
    // than wrapped to some other process's pid.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"123", 123},        {" 123\n", 123}, {"", std::nullopt},         {"12x", std::nullopt},
        {"-4", std::nullopt}, {"abc", std::nullopt}, {"99999999999", std::nullopt}, {"1 2", std::nullopt}};
    for (const auto& [text, want] : cases) {
        write_pid_text(text);
        EXPECT_EQ(read_wrapper_pid_file("alpha"), want) << text;
    }
    // The writer replaces the text left by the last case, and the exact comparison pins both the
    // file name and the absence of a trailing newline.
    ASSERT_TRUE(write_wrapper_pid_file("alpha", 4242).has_value());
    EXPECT_EQ(test::read_text(talvery_dir() / ".psyche-wrapper-alpha.pid"), "4242");
}

TEST(WrapperCommandLineTest, OnlyThisProgramsWrapperOfTheAgentCounts) {
    // The match goes by position: program name without its folder, then the subcommand, then the
    // whole agent id. "alphabet" rules out a prefix match, and "beta", "alpha" rules out searching
    // the later arguments. The last two rows are too short to hold an agent and must give false
    // without reading past the end.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"/usr/bin/talvo", "_psyche-wrapper", "alpha", "1200", "1", "n", "0"}, true},
        {{"talvo", "_psyche-wrapper", "alpha"}, true},
        {{"talvo", "_psyche-wrapper", "alphabet"}, false},
        {{"talvo", "_psyche-wrapper", "beta", "alpha"}, false},
        {{"talvo", "poll", "alpha"}, false},
        {{"sleep", "_psyche-wrapper", "alpha"}, false},
        {{"talvo", "_psyche-wrapper"}, false},
        {{}, false}};
    // The failure message guards against the empty row, since back() on an empty vector is
    // undefined.
    for (const auto& [argv, want] : cases)
        EXPECT_EQ(is_psyche_wrapper_command_line(argv, "alpha"), want) << (argv.empty() ? "" : argv.back());
}

TEST_F(WrapperPidTest, ARecycledPidIsNeverTakenForTheWrapperNorEnded) {
    // A live process that is not the agent's wrapper: the test itself, and a child.
    write_pid_text(std::to_string(current_pid()));
    // The pid belongs to a live process, so being alive is not enough to count as the wrapper.
    EXPECT_EQ(running_wrapper_pid("alpha"), std::nullopt);
    test::Sleeper other;
    write_pid_text(std::to_string(other.pid()));
    EXPECT_EQ(running_wrapper_pid("alpha"), std::nullopt);
    const auto ended = end_running_wrapper("alpha");
    ASSERT_TRUE(ended.has_value());
    // A success holding no pid means there was nothing to end, which callers can tell apart from a
    // failed attempt.
    EXPECT_EQ(*ended, std::nullopt);
    EXPECT_TRUE(is_process_alive(other.pid()));
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// A stand-in wrapper: the process helper run under the file name "talvo", with one child.
class StandInWrapper {
public:
    // Called by `argv0` in place of its path when given.
    explicit StandInWrapper(const fs::path& dir, const std::string& agent, std::optional<std::string> argv0 = {})
        : m_program(make_copy(dir)),
          m_process(path_to_utf8(m_program), {"_psyche-wrapper", agent, "1200", "1", "n", "0"},
                    test::RunOptions{.argv0 = std::move(argv0)}) {}
    // Its child goes with it, so that no sleeper outlives the test.
    ~StandInWrapper() {
        // This runs before m_process is destroyed, so the pid is still available. A test that
        // already ended the wrapper skips the call.
        if (is_process_alive(pid())) (void)end_process_tree(pid(), std::chrono::seconds(20));
    }
    // Two copies would both try to end the same process from their destructors.
    StandInWrapper(const StandInWrapper&) = delete;
    StandInWrapper& operator=(const StandInWrapper&) = delete;
    int pid() const { return m_process.pid(); }

private:
    static fs::path make_copy(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path copy = dir / test::exe_name("talvo");
        if (!fs::exists(copy)) fs::copy_file(TALVO_PROCESS_HELPER, copy);
        return copy;
    }
    // Must stay declared before m_process: members are initialised in declaration order, and the
    // process is started from this path.
    fs::path m_program;
    test::BackgroundProcess m_process;
};

TEST_F(WrapperPidTest, TheAgentsLiveWrapperIsFoundAndEndedWithItsChild) {
    StandInWrapper wrapper(home.root() / "bin", "alpha");
    ASSERT_TRUE(wait_for_children(wrapper.pid(), 1));
    // front() is valid because the wait above saw at least one child. The pid is kept for the
    // check after the wrapper has ended.
    const auto child = child_processes(wrapper.pid()).front();
    ASSERT_TRUE(write_wrapper_pid_file("alpha", static_cast<std::uint32_t>(wrapper.pid())).has_value());
    EXPECT_EQ(running_wrapper_pid("alpha"), static_cast<std::uint32_t>(wrapper.pid()));
    // The same process is no wrapper of another agent.
    test::write_text(wrapper_pid_path("beta"), std::to_string(wrapper.pid()));
    // The pid and program are right, but the command line names alpha, so beta's file does not
    // make it beta's wrapper.
    EXPECT_EQ(running_wrapper_pid("beta"), std::nullopt);

    const auto ended = end_running_wrapper("alpha");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, static_cast<std::uint32_t>(wrapper.pid()));
    EXPECT_FALSE(is_process_alive(wrapper.pid()));
    EXPECT_FALSE(is_process_alive(child));
    EXPECT_EQ(running_wrapper_pid("alpha"), std::nullopt);
}

// The wrapper is known by the file it runs (here one named as the program is), whatever name it
// was called by.
TEST_F(WrapperPidTest, AWrapperCalledByAnotherNameIsFoundAndEnded) {
    // The command line begins with "tv" while the file on disk is named talvo, so matching the
    // first argument alone would miss this process.
    StandInWrapper wrapper(home.root() / "bin", "alpha", "tv");
    ASSERT_TRUE(wait_for_children(wrapper.pid(), 1));
    const auto pid = static_cast<std::uint32_t>(wrapper.pid());
    ASSERT_TRUE(write_wrapper_pid_file("alpha", pid).has_value());
    EXPECT_EQ(running_wrapper_pid("alpha"), pid);
    const auto ended = end_running_wrapper("alpha");
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_EQ(*ended, pid);
    EXPECT_FALSE(is_process_alive(pid));
}

// A copy of the home holds the same pid file and records, naming a live wrapper of the same agent
// that serves the original: in the copy it is no wrapper of the agent, and nothing ends it.
TEST_F(WrapperPidTest, TheWrapperOfTheHomeACopyWasMadeFromIsLeftAlone) {
    StandInWrapper wrapper(home.root() / "bin", "alpha");
    ASSERT_TRUE(wait_for_children(wrapper.pid(), 1));
    const auto pid = static_cast<std::uint32_t>(wrapper.pid());
    ASSERT_TRUE(write_wrapper_pid_file("alpha", pid).has_value());
    test::copy_home(home.home(), home.root() / "copy");
    // Set only after the wrapper started and the home was copied: the running process keeps the
    // environment it began with, while lookups in this test now go to the copy.
    test::ScopedEnv in_copy("QEL_HOME", path_to_utf8(home.root() / "copy"));

    EXPECT_EQ(running_wrapper_pid("alpha"), std::nullopt);
    // STALE here does not mean the process is dead, only that it is not this home's wrapper.
    EXPECT_EQ(list_psyches(), fmt::format("STALE:alpha-psyche pid={}\n", pid));
    const auto ended = end_running_wrapper("alpha");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, std::nullopt);
    StopTable table;
    // Ending by perch is another route to the same process, so it has to refuse as well. Its
    // success value is false when it ended nothing.
    const auto served = end_perch_server(
        pid, perch_process_ids("alpha-psyche", nested_perch_dir("alpha", "alpha-psyche")), talvery_dir(), table);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_FALSE(*served);
    EXPECT_TRUE(is_process_alive(pid));
}

TEST_F(WrapperPidTest, PsycheListingIsSortedAndCountsOnlyTheAgentsWrapper) {
    StandInWrapper wrapper(home.root() / "bin", "beta");
    ASSERT_TRUE(wait_for_children(wrapper.pid(), 1));
    test::Sleeper unrelated;
    // The files are written in the order beta, gamma, alpha, so a sorted result cannot come from
    // creation order. They cover a live wrapper, a live unrelated process and an ended one.
    ASSERT_TRUE(write_wrapper_pid_file("beta", static_cast<std::uint32_t>(wrapper.pid())).has_value());
    ASSERT_TRUE(write_wrapper_pid_file("gamma", static_cast<std::uint32_t>(unrelated.pid())).has_value());
    ASSERT_TRUE(write_wrapper_pid_file("alpha", static_cast<std::uint32_t>(test::ended_pid())).has_value());
    // Passed over: a name that is no agent id, an empty id, content that is no pid.
    test::write_text(talvery_dir() / ".psyche-wrapper-a.b.pid", "1");
    test::write_text(talvery_dir() / ".psyche-wrapper-.pid", "1");
    test::write_text(wrapper_pid_path("delta"), "x");
    const auto files = list_wrapper_pid_files();
    // Asserted rather than expected, because the lines below index into the list.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].agent_id, "alpha");
    EXPECT_EQ(files[1], (WrapperPidFile{"beta", static_cast<std::uint32_t>(wrapper.pid())}));
    EXPECT_EQ(files[2].agent_id, "gamma");
    EXPECT_EQ(list_psyches(), fmt::format("STALE:alpha-psyche pid={}\nRUNNING:beta-psyche pid={}\nSTALE:gamma-psyche pid={}\n",
                                          files[0].pid, wrapper.pid(), unrelated.pid()));
    EXPECT_TRUE(is_process_alive(unrelated.pid()));
}

TEST(WrapperRunChoiceTest, RebootKeepsThePeriodAndPulseOfTheRunningWrapper) {
    // The period is read from index 3 and the pulse flag from index 6. In the first row "77" and
    // "1" give {77, true}. In the third, "x7" is not a number, so no period is chosen, and "yes"
    // is not "1", so the pulse is off. A command line that ends early gives the same defaults.
    const std::vector<std::pair<std::vector<std::string>, WrapperRunChoice>> cases{
        {{"talvo", "_psyche-wrapper", "a", "77", "3", "a-psyche-3-10-00", "1"}, {77, true}},
        {{"talvo", "_psyche-wrapper", "a", "1200", "3", "s", "0"}, {1200, false}},
        {{"talvo", "_psyche-wrapper", "a", "x7", "3", "s", "yes"}, {std::nullopt, false}},
        {{"talvo", "_psyche-wrapper", "a"}, {std::nullopt, false}}};
    for (const auto& [argv, want] : cases) EXPECT_EQ(wrapper_run_choice(argv), want) << argv.size();
}

}  // namespace
}  // namespace talvo
