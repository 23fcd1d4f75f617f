#include "platform/process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::run_program;

// --- The walk over a given table ------------------------------------------------------------

struct WalkCase {
    const char* name;
    ProcessTable table;
    std::uint32_t start;
    std::optional<std::uint32_t> expected;
};

// The chain 100 -> 101 -> 102 -> ...; `names` are those of 101, 102, ...; the last one's parent is 1.
ProcessTable chain(const std::vector<std::string>& names) {
    ProcessTable table;
    const auto n = static_cast<std::uint32_t>(names.size());
    table[100] = {101, "talvo"};
    for (std::uint32_t i = 0; i < n; ++i) table[101 + i] = {i + 1 == n ? 1u : 102 + i, names[i]};
    return table;
}

TEST(ProcessWalkTest, FindsTheNearestHostAncestorWithinTenSteps) {
    const std::vector<std::string> nine_shells(9, "bash");
    auto ten_deep = nine_shells;
    ten_deep.push_back("claude");  // the tenth ancestor: still looked at
    auto eleven_deep = nine_shells;
    eleven_deep.push_back("bash");
    eleven_deep.push_back("claude");  // the eleventh: beyond the walk
    const std::vector<WalkCase> cases = {
        {"direct parent", chain({"claude", "bash"}), 100, 101},
        {"grandparent", chain({"bash", "Claude"}), 100, 102},
        {"nearest of two", chain({"sh", "claude-code", "claude"}), 100, 102},
        {"upper case", chain({"CLAUDE.EXE"}), 100, 101},
        {"name must begin with it", chain({"myclaude", "xclaude"}), 100, 101},
        {"tenth ancestor", chain(ten_deep), 100, 110},
        {"eleventh ancestor", chain(eleven_deep), 100, 101},
        {"no host", chain({"bash", "sshd"}), 100, 101},
        {"start unknown", ProcessTable{}, 100, std::nullopt},
        {"start has parent 0", ProcessTable{{100, {0, "init"}}}, 100, std::nullopt},
        {"parent missing from table", ProcessTable{{100, {555, "talvo"}}}, 100, 555},
        {"loop", ProcessTable{{100, {101, "talvo"}}, {101, {102, "bash"}}, {102, {101, "bash"}}}, 100, 101},
        {"self loop", ProcessTable{{100, {100, "talvo"}}}, 100, 100},
        {"start named like the host", ProcessTable{{100, {101, "claude"}}, {101, {1, "bash"}}}, 100, 101},
    };
    for (const auto& c : cases) EXPECT_EQ(find_host_ancestor(c.start, c.table), c.expected) << c.name;
}

TEST(ProcessWalkTest, AnEndlessChainEndsAfterTenSteps) {
    std::set<std::uint32_t> asked;
    const ProcessLookup endless = [&](std::uint32_t pid) -> std::optional<ProcessEntry> {
        asked.insert(pid);
        return ProcessEntry{pid + 1, "bash"};
    };
    EXPECT_EQ(find_host_ancestor(1000, endless), 1001u);
    // The start and its ten ancestors at most.
    EXPECT_LE(asked.size(), static_cast<std::size_t>(HOST_WALK_MAX_STEPS + 1));
    EXPECT_EQ(*asked.rbegin(), 1000u + HOST_WALK_MAX_STEPS);
}

// --- Liveness and termination -----------------------------------------------------------------

const std::string HELPER = TALVO_PROCESS_HELPER;

TEST(ProcessAliveTest, AnswersOnlyForRealProcessIds) {
    EXPECT_TRUE(is_process_alive(current_pid()));
    const std::int64_t pid_max = std::numeric_limits<Pid>::max();
    for (const std::int64_t pid :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-2}, pid_max + 1, std::int64_t{4294967295LL},
          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
        EXPECT_FALSE(is_process_alive(pid)) << pid;
}

std::optional<fs::path> find_unshare() {
    for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"})
        if (fs::exists(candidate)) return fs::path(candidate);
    return std::nullopt;
}

// Runs the command as the init of a new process namespace with its own /proc, so that nothing it
// does can reach a process outside. std::nullopt when such a namespace cannot be made here.
std::optional<test::RunResult> run_in_pid_namespace(const std::vector<std::string>& command) {
    const auto unshare = find_unshare();
    if (!unshare) return std::nullopt;
    const std::vector<std::string> prefix = {"-p", "-f", "--mount-proc"};
    auto probe_args = prefix;
    probe_args.push_back("/bin/true");
    if (run_program(unshare->string(), probe_args).exit_code != 0) return std::nullopt;
    auto args = prefix;
    args.insert(args.end(), command.begin(), command.end());
    return run_program(unshare->string(), args);
}

const std::string FAKE_HOST = test::host_program();

TEST(ProcessKillTest, GuardsNeverSignalZeroOneOwnAncestorsOrOutOfRangeIds) {
    SKIP_ON_WINDOWS("needs a process namespace of its own (Linux)");
    // The helper runs under the fake host, under a shell that is the namespace's init: a guard
    // that let a bad id through would end the helper's group, its sentinel child or its host,
    // never a process of the test.
    auto result = run_in_pid_namespace(
        {"/bin/sh", "-c", "\"$0\" \"$1\" kill-guards; exit $?", FAKE_HOST, TALVO_PROCESS_HELPER});
    if (!result) GTEST_SKIP() << "no process namespace available (needs unshare and root)";
    EXPECT_EQ(result->exit_code, 0) << result->out << result->err;
    EXPECT_NE(result->out.find("guards-ok"), std::string::npos) << result->out << result->err;
    EXPECT_TRUE(is_process_alive(current_pid()));
}

TEST(ProcessKillTest, AChildCannotEndItsParentOrThisProcess) {
    // The helper runs under the fixture host, which this process started: a guard that let a call
    // through would end the host or this process, nothing outside the test.
    const auto result = run_program(FAKE_HOST, {HELPER, "kill-ancestors"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("refused refused\n"), std::string::npos) << result.out << result.err;
}

TEST(ProcessKillTest, TheCallerAndItsAncestorsAreKnownAsSuch) {
    EXPECT_TRUE(is_self_or_ancestor(current_pid()));
    // The parent, where it is a process this one can see (under an emulator, a program started
    // from outside has a parent id that names no process of its own).
    const Pid parent = parent_process_id();
    if (is_process_alive(parent)) {
        EXPECT_TRUE(is_self_or_ancestor(parent)) << parent;
    }
    // Seen from below: this process (and its parent, where it can be seen) is an ancestor of a
    // child; the child is none of this process.
    const auto seen = run_program(HELPER, {"ancestors", std::to_string(current_pid()), std::to_string(parent)});
    EXPECT_EQ(seen.out, is_process_alive(parent) ? "yes yes\n" : "yes no\n") << seen.err;
    test::BackgroundProcess child(HELPER, {"sleep"});
    EXPECT_FALSE(is_self_or_ancestor(child.pid()));
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296LL}})
        EXPECT_FALSE(is_self_or_ancestor(pid)) << pid;
}

TEST(ProcessArgumentsTest, ReadsTheArgumentVectorOfARunningProcessOnly) {
    // An empty argument and one with a blank keep their places.
    const std::vector<std::string> argv = {HELPER, "sleep", "", "two words"};
    test::BackgroundProcess child(HELPER, {argv.begin() + 1, argv.end()});
    std::optional<std::vector<std::string>> args;
    // Until the program has been started the child may still show the test's own arguments.
    ASSERT_TRUE(test::wait_until([&] {
        args = process_arguments(child.pid());
        return args && !args->empty() && (*args)[0] == HELPER;
    }, 20000)) << (args ? fmt::format("{}", fmt::join(*args, " ")) : "none");
    EXPECT_EQ(args, argv);
    // An ended child has no arguments any more, whether or not it has been waited for yet.
    ASSERT_TRUE(test::kill_process(child.pid()));
    ASSERT_TRUE(test::wait_until([&] { return !is_process_alive(child.pid()); }, 20000));
    EXPECT_EQ(process_arguments(child.pid()), std::nullopt);
    child.wait();
    EXPECT_EQ(process_arguments(child.pid()), std::nullopt);
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296LL}})
        EXPECT_EQ(process_arguments(pid), std::nullopt) << pid;
    const auto own = process_arguments(current_pid());
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->empty());
}

// --- The walk over the live process table -------------------------------------------------------

struct HelperAnswer {
    std::string host_pid;       // the claude-pid line of the fake host
    std::string answer;         // get_parent_pid() as the helper saw it
    std::string direct_parent;  // the helper's parent_process_id()
};

HelperAnswer parse_answer(const test::RunResult& result) {
    HelperAnswer out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("claude-pid="))
            out.host_pid = line.substr(11);
        else
            std::istringstream(line) >> out.answer >> out.direct_parent;
    }
    return out;
}

// A copy of the fake host under another name (the system names a process after its file).
fs::path host_named(const test::TempDir& dir, const std::string& name) {
    const fs::path host = dir.path() / test::exe_name(name);
    fs::copy_file(FAKE_HOST, host);
    fs::permissions(host, fs::perms::owner_all);
    return host;
}

TEST(ProcessParentTest, AHostThatIsTheDirectParentIsFound) {
    const auto result = run_program(FAKE_HOST, {HELPER, "parent-pid"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto answer = parse_answer(result);
    ASSERT_FALSE(answer.host_pid.empty()) << result.out;
    EXPECT_EQ(answer.answer, answer.host_pid);
    EXPECT_EQ(answer.direct_parent, answer.host_pid);
}

TEST(ProcessParentTest, AHostBehindAnotherProgramIsFoundInAnyCase) {
    test::TempDir dir;
    for (const std::string& host : {FAKE_HOST, path_to_utf8(host_named(dir, "Claude-Code"))}) {
        const auto result = run_program(host, {HELPER, "via", HELPER, "parent-pid"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const auto answer = parse_answer(result);
        EXPECT_EQ(answer.answer, answer.host_pid) << host;
        EXPECT_NE(answer.direct_parent, answer.host_pid) << "the program in between should stand between";
    }
}

TEST(ProcessParentTest, WithoutAHostTheDirectParentIsTheAnswer) {
    SKIP_ON_WINDOWS("needs a process namespace of its own (Linux)");
    // In a namespace of its own the helper's only ancestors are the ones started here: a script
    // whose name merely contains "claude", and a shell.
    test::TempDir dir;
    const auto not_host = host_named(dir, "myclaude");
    auto result = run_in_pid_namespace({not_host.string(), "/bin/sh", "-c", "\"$0\" parent-pid; exit $?", HELPER});
    if (!result) GTEST_SKIP() << "no process namespace available (needs unshare and root)";
    ASSERT_EQ(result->exit_code, 0) << result->err;
    const auto answer = parse_answer(*result);
    EXPECT_EQ(answer.host_pid, "1");
    EXPECT_EQ(answer.answer, answer.direct_parent);
    EXPECT_NE(answer.answer, "1");
}

TEST(ProcessEntryTest, ReadsParentAndNameOfTheCurrentProcess) {
    const auto entry = read_process_entry(static_cast<std::uint32_t>(current_pid()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parent, static_cast<std::uint32_t>(parent_process_id()));
    EXPECT_FALSE(entry->name.empty());
    EXPECT_EQ(entry->name.find('\n'), std::string::npos);
    EXPECT_FALSE(read_process_entry(0));
    EXPECT_FALSE(read_process_entry(4294967295u));
}

TEST(ProcessExecutableTest, KnowsTheRunningExecutable) {
    const auto self = current_executable_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_TRUE(is_executable_file(*self));
    test::TempDir dir;
    const fs::path plain = dir.path() / "plain";
    test::write_text(plain, "x");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // Only where files carry an execute permission can a regular file lack it.
    if (test::posix_mode(plain)) {
        EXPECT_FALSE(is_executable_file(plain));
    }
    EXPECT_FALSE(is_executable_file(dir.path()));
    EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

TEST(ProcessExecutableTest, FindsAProgramAsAStartByNameWould) {
    test::TempDir dir;
    const fs::path first = dir.path() / "first", second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    // A same-named file that may not be run (no execute permission; on Windows, no extension of
    // PATHEXT), and a folder of that name, are passed over.
    test::write_text(first / "tool", "x");
    fs::permissions(first / "tool", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(first / "other");
    const fs::path tool = second / test::exe_name("tool");
    test::write_text(tool, "#!/bin/sh\n");
    fs::permissions(tool, fs::perms::owner_all);
    const std::string separator(1, test::path_list_separator());
    test::ScopedEnv path("PATH", path_to_utf8(first) + separator + separator + path_to_utf8(second));
    test::ScopedEnv extensions("PATHEXT", ".exe");  // what a start by name tries on Windows
    EXPECT_EQ(find_program("tool"), tool);
    EXPECT_FALSE(find_program("other"));
    EXPECT_FALSE(find_program("missing"));
    EXPECT_FALSE(find_program(""));
    // A name with a folder in it is a path, found or not whatever PATH says.
    EXPECT_EQ(find_program(path_to_utf8(tool)), tool);
    EXPECT_FALSE(find_program(path_to_utf8(first / "tool")));
}

// A process is known by the file it runs, not by the name it was started under: a copy of a
// program is another file with the same bytes, and an ended process has no file any more.
TEST(ProcessImageTest, NamesTheFileAProcessRunsAndTellsWhetherTwoHoldTheSameBytes) {
    const auto own = process_image(current_pid());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->running_executable);
    EXPECT_EQ(own->path.filename(), current_executable_path().value_or(fs::path()).filename());

    test::TempDir dir;
    const fs::path copy = dir.path() / test::exe_name("helper-copy");
    fs::copy_file(HELPER, copy);
    test::BackgroundProcess original(HELPER, {"sleep"});
    test::BackgroundProcess copied(path_to_utf8(copy), {"sleep"});
    // Until it has been started the child may still run the test's own program.
    std::optional<ProcessImage> image, helper;
    ASSERT_TRUE(test::wait_until([&] {
        image = process_image(copied.pid());
        helper = process_image(original.pid());
        return image && helper && image->path.filename() == copy.filename() &&
               helper->path.filename() == fs::path(HELPER).filename();
    }, 20000));
    EXPECT_FALSE(image->running_executable);
    EXPECT_FALSE(helper->running_executable);
    EXPECT_TRUE(same_image_bytes(*image, *helper));
    EXPECT_FALSE(same_image_bytes(*image, *own));

    ASSERT_TRUE(test::kill_process(copied.pid()));
    ASSERT_TRUE(test::wait_until([&] { return !is_process_alive(copied.pid()); }, 20000));
    copied.wait();
    EXPECT_FALSE(process_image(copied.pid()));
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296LL}})
        EXPECT_FALSE(process_image(pid)) << pid;
}

}  // namespace
}  // namespace talvo
