// The Windows side of the platform layer: command lines and environment blocks for children, exit
// codes, names of variables, the ancestor walk, the owner of a loopback peer and of a listener,
// children bound to their caller, replacing renames and trees of processes. The text routines are checked everywhere; the cases that need Windows skip
// elsewhere. The program is its own helper child (see main below), also run under the name
// claude.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/records/paths.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr const char* CHILD = "platform-child";

bool on_windows() { return std::filesystem::path::preferred_separator == '\\'; }

#define SKIP_UNLESS_WINDOWS()                       \
    do {                                            \
        if (!on_windows()) GTEST_SKIP() << "a Windows behaviour"; \
    } while (false)

std::string self_path() {
    const auto path = current_executable_path();
    return path ? path->string() : std::string();
}

// Runs this program as the helper child in the given mode.
CapturedOutput run_child(const std::string& program, std::vector<std::string> args, const SpawnOptions& options = {}) {
    args.insert(args.begin(), CHILD);
    auto run = spawn_capture_no_inherit(program, args, options);
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message);
    if (!run) return {};
    // The C runtime of the child writes its lines in text mode.
    std::erase(run->stdout_text, '\r');
    std::erase(run->stderr_text, '\r');
    return *run;
}

// Ends a detached child (and what it started) however the test leaves, so that nothing of it
// outlives the test and holds the run's output open.
struct EndedAtExit {
    std::int64_t pid = 0;
    ~EndedAtExit() {
        if (pid > 0 && is_process_alive(pid)) (void)end_process_tree(pid, std::chrono::seconds(10));
    }
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------------------------
// Text routines, checked on every platform.

struct CommandLineCase {
    std::vector<std::string> args;
    std::u16string line;  // after the quoted program "p"
};

const std::vector<CommandLineCase>& command_line_cases() {
    static const std::vector<CommandLineCase> cases = {
        {{"a", "b"}, u" \"a\" \"b\""},
        {{""}, u" \"\""},                          // an empty argument stays an argument
        {{"a b", "\tx"}, u" \"a b\" \"\tx\""},     // blanks stay inside the quotes
        {{"say \"hi\""}, u" \"say \\\"hi\\\"\""},  // a quote is escaped
        {{"C:\\dir\\"}, u" \"C:\\dir\\\\\""},      // a trailing backslash is doubled
        {{"a\\\\"}, u" \"a\\\\\\\\\""},            // two trailing backslashes become four
        {{"a\\\"b"}, u" \"a\\\\\\\"b\""},          // a backslash before a quote is doubled, plus one
        {{"a\\b\\\\c"}, u" \"a\\b\\\\c\""},        // backslashes not before a quote stay as they are
        {{"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}, u" \"\u00E9t\u00E9\" \"\U0001F600\""},
    };
    return cases;
}

TEST(WindowsCommandLineTest, QuotesEachArgumentSoThatItReadsBackUnchanged) {
    for (const auto& c : command_line_cases()) {
        EXPECT_EQ(build_command_line("p", c.args), u"\"p\"" + c.line) << c.args.front();
        std::vector<std::string> expected{"C:\\Program Files\\talvo.exe"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(parse_command_line(build_command_line(expected.front(), c.args)), expected) << c.args.front();
    }
    EXPECT_EQ(build_command_line("C:\\bin\\talvo.exe", {}), u"\"C:\\bin\\talvo.exe\"");
}

TEST(WindowsCommandLineTest, ParsesLinesWrittenByOthers) {
    EXPECT_EQ(parse_command_line(u"talvo.exe  poll\t\"a b\" c\\\\\"d e\" x\\y"),
              (std::vector<std::string>{"talvo.exe", "poll", "a b", "c\\d e", "x\\y"}));
    EXPECT_EQ(parse_command_line(u"\"C:\\x y\\talvo.exe\" \"q\"\"r\""),
              (std::vector<std::string>{"C:\\x y\\talvo.exe", "q\"r"}));
}

TEST(WindowsCommandLineTest, BatchScriptsRunInsideTheInterpreterWithEveryArgumentQuoted) {
    for (const char* name : {"C:\\npm\\claude.cmd", "x.CMD", "run.Bat"}) EXPECT_TRUE(is_batch_script(name)) << name;
    for (const char* name : {"claude.exe", "claude", "cmd", "x.cmdx", ".bat.exe"})
        EXPECT_FALSE(is_batch_script(name)) << name;

    const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
    const std::u16string head = u"\"C:\\Windows\\System32\\cmd.exe\" /d /v:off /s /c \"\"C:\\npm\\claude.cmd\"";
    struct Case {
        std::vector<std::string> args;
        std::u16string rest;  // after the quoted script, before the closing quote
    };
    for (const Case& c : std::vector<Case>{
             {{}, u""},
             {{"-p", ""}, u" \"-p\" \"\""},
             // What the interpreter acts on outside quotes is plain text inside them.
             {{"a & echo injected", "x|y", "<in>out", "^(z)"}, u" \"a & echo injected\" \"x|y\" \"<in>out\" \"^(z)\""},
             {{"C:\\dir\\", "a\\b"}, u" \"C:\\dir\\\\\" \"a\\b\""},  // a trailing backslash is doubled
             {{"gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93"}, u" \"gr\u00FC\u00DFe \u2713\""},
         })
        EXPECT_EQ(build_batch_command_line(cmd, "C:\\npm\\claude.cmd", c.args), head + c.rest + u"\"")
            << c.args.size();
    // What the interpreter would still expand or end a command at, even between quotes.
    for (const std::string bad : {"say \"hi\"", "100%", "%PATH%", "wow!", "two\nlines", "cr\r"})
        EXPECT_EQ(build_batch_command_line(cmd, "C:\\npm\\claude.cmd", {"-p", bad}), std::nullopt) << bad;
    EXPECT_EQ(build_batch_command_line(cmd, "C:\\100%\\claude.cmd", {}), std::nullopt);
}

// A literal with the NULs inside it (its own terminator left out).
template <std::size_t N>
std::u16string whole(const char16_t (&text)[N]) {
    return std::u16string(text, N - 1);
}

TEST(WindowsEnvironmentBlockTest, SortedByNameWithoutRegardToCaseAndEndedByTwoNuls) {
    EXPECT_FALSE(build_environment_block({}).has_value());
    const auto block = build_environment_block({{"b", "2"}, {"ab", ""}, {"A_X", "3"}, {"Path", "C:\\x"}, {"a", "1"}});
    ASSERT_TRUE(block.has_value());
    // Letters compare as capitals, so "_" (between the capitals and the small letters) sorts
    // after every letter.
    EXPECT_EQ(*block, whole(u"a=1\0ab=\0A_X=3\0b=2\0Path=C:\\x\0\0"));
    const auto wide = build_environment_block({{"N\xC3\xA4me", "\xE2\x82\xAC"}});
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, whole(u"N\u00E4me=\u20AC\0\0"));
}

TEST(Utf16Test, ConvertsBothWaysAndReplacesWhatIsIllFormed) {
    EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
    EXPECT_EQ(utf16_to_utf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_to_utf16("x\xFFy"), u"x\uFFFDy");
    const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(utf16_to_utf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf16(lone));
    EXPECT_TRUE(is_valid_utf16(u"\U0001F600"));
}

TEST(EnvKeyTest, NamesCompareWithoutRegardToCaseOnlyOnWindows) {
    EXPECT_TRUE(env_key_eq("TALVO_UNDER_WRAPPER", "TALVO_UNDER_WRAPPER"));
    EXPECT_EQ(env_key_eq("talvo_under_wrapper", "TALVO_UNDER_WRAPPER"), on_windows());
    EXPECT_FALSE(env_key_eq("PATH", "PATHEXT"));
}

TEST(WindowsHomeTest, NoUserFolderGivesTheWindowsTexts) {
    test::TempHome home;
    ScopedEnv no_qel("QEL_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
    const auto expect_no_home = [] {
        const auto found = ensure_qel_home();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, "LOCALAPPDATA or USERPROFILE must be set on Windows");
        const auto projects = claude_projects_root();
        ASSERT_FALSE(projects);
        EXPECT_EQ(projects.error().message, "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
    };
    expect_no_home();
    if (!on_windows()) return;
    // HOME and XDG_DATA_HOME, which shells from elsewhere bring along, name no Windows folder.
    ScopedEnv with_home("HOME", path_to_utf8(home.root() / "user"));
    ScopedEnv with_xdg("XDG_DATA_HOME", path_to_utf8(home.root() / "data"));
    expect_no_home();
}

// ---------------------------------------------------------------------------------------------
// Children, processes, sockets and files on Windows.

TEST(WindowsSpawnTest, ExitCodesStreamsAndTheStillRunningCode) {
    SKIP_UNLESS_WINDOWS();
    const auto two = run_child(self_path(), {"exit", "2"});
    EXPECT_EQ(two.exit_code, 2);
    EXPECT_EQ(two.stdout_text, "");
    EXPECT_EQ(two.stderr_text, "exiting\n");
    // 259 is also the code of a process that still runs: it reads as unknown.
    EXPECT_EQ(run_child(self_path(), {"exit", "259"}).exit_code, -1);
    EXPECT_EQ(run_child(self_path(), {"exit", "258"}).exit_code, 258);
}

TEST(WindowsSpawnTest, TheChildReadsBackEveryArgumentAsGiven) {
    SKIP_UNLESS_WINDOWS();
    std::vector<std::string> args{"args"};
    std::string expected;
    for (const auto& c : command_line_cases()) {
        for (const auto& arg : c.args) {
            args.push_back(arg);
            expected += "[" + arg + "]\n";
        }
    }
    const auto run = run_child(self_path(), args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, expected);
}

TEST(WindowsSpawnTest, ABatchScriptOnPathRunsThroughTheInterpreterWithItsArgumentsAsGiven) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    // It prints each argument as the interpreter hands it on, quotes and all.
    test::write_text(dir.path() / "echoargs.cmd", "@echo off\r\necho %1\r\necho %2\r\necho %3\r\n");
    ScopedEnv path("PATH", path_to_utf8(dir.path()) + ";" + env_var("PATH").value_or(""));
    ScopedEnv extensions("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    auto run = spawn_capture_no_inherit("echoargs", {"a b", "x & echo injected | more", "C:\\dir\\"});
    ASSERT_TRUE(run) << run.error().message;
    std::erase(run->stdout_text, '\r');
    EXPECT_EQ(run->stdout_text, "\"a b\"\n\"x & echo injected | more\"\n\"C:\\dir\\\\\"\n");
    EXPECT_EQ(run->exit_code, 0);

    const auto refused = spawn_capture_no_inherit("echoargs", {"100%"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, SPAWN_BATCH_REFUSED);

    // A bare name takes the first PATHEXT extension that names a file.
    test::write_text(dir.path() / "which.bat", "@echo bat\r\n");
    test::write_text(dir.path() / "which.cmd", "@echo cmd\r\n");
    for (const auto& [order, expected] : {std::pair{".BAT;.CMD", "bat\n"}, std::pair{".CMD;.BAT", "cmd\n"}}) {
        ScopedEnv ext("PATHEXT", order);
        auto which = spawn_capture_no_inherit("which", {});
        ASSERT_TRUE(which) << which.error().message;
        std::erase(which->stdout_text, '\r');
        EXPECT_EQ(which->stdout_text, expected) << order;
    }
}

TEST(WindowsSpawnTest, AnOverrideReplacesTheInheritedVariableWhateverItsCase) {
    SKIP_UNLESS_WINDOWS();
    ScopedEnv outer("TALVO_PLATFORM_PROBE", "outer");
    EXPECT_EQ(trimmed(run_child(self_path(), {"env", "TALVO_PLATFORM_PROBE"}).stdout_text), "outer");
    SpawnOptions options;
    options.env.push_back({"talvo_platform_probe", "inner"});
    EXPECT_EQ(trimmed(run_child(self_path(), {"env", "TALVO_PLATFORM_PROBE"}, options).stdout_text), "inner");
    SpawnOptions removed;
    removed.env.push_back({"Talvo_Platform_Probe", std::nullopt});
    EXPECT_EQ(trimmed(run_child(self_path(), {"env", "TALVO_PLATFORM_PROBE"}, removed).stdout_text), "<unset>");
}

TEST(WindowsProcessTest, TheWalkFindsAClaudeParent) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    const auto host = dir.path() / "claude.exe";
    std::filesystem::copy_file(self_path(), host);
    // claude.exe starts this program, which walks up to it; claude.exe prints what the walk gave
    // and its own id.
    const auto run = run_child(host.string(), {"walk", self_path()});
    std::istringstream words(run.stdout_text);
    std::string found, host_pid;
    words >> found >> host_pid;
    EXPECT_FALSE(host_pid.empty()) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(found, host_pid);
}

TEST(WindowsProcessTest, LivenessArgumentsAndGuardedTermination) {
    SKIP_UNLESS_WINDOWS();
    EXPECT_TRUE(is_process_alive(current_pid()));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(-1));
    EXPECT_FALSE(is_process_alive(std::int64_t{1} << 40));
    EXPECT_FALSE(kill_pid(current_pid()).has_value());
    EXPECT_FALSE(kill_pid(0).has_value());
    if (const Pid parent = parent_process_id(); parent > 0) {
        EXPECT_FALSE(kill_pid(parent).has_value());
    }

    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    auto child = spawn_detached_no_inherit(self_path(), {CHILD, "sleep", pid_file.string(), "two words"});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const EndedAtExit guard{*child};
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }, 20000));
    EXPECT_TRUE(is_process_alive(*child));
    EXPECT_TRUE(process_start_time(*child).has_value());
    // The serving-process check reads another process's arguments back from its command line.
    const auto args = process_arguments(*child);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(std::vector<std::string>(args->begin() + 1, args->end()),
              (std::vector<std::string>{CHILD, "sleep", pid_file.string(), "two words"}));
    ASSERT_TRUE(kill_pid(*child).has_value());
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(*child); }, 20000));
}

TEST(WindowsProcessTest, EndingATreeEndsTheChildrenToo) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    auto child = spawn_detached_no_inherit(self_path(), {CHILD, "parent-of-sleeper", pid_file.string()});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const EndedAtExit guard{*child};
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }, 20000));
    const auto grandchild = std::stoll(test::read_text(pid_file));
    const EndedAtExit grandchild_guard{grandchild};
    ASSERT_TRUE(test::wait_until([&] { return !child_processes(*child).empty(); }, 20000));
    ASSERT_TRUE(end_process_tree(*child, std::chrono::seconds(20)).has_value());
    EXPECT_FALSE(is_process_alive(*child));
    EXPECT_FALSE(is_process_alive(grandchild));
}

TEST(WindowsSpawnTest, TheDeadlineEndsTheWholeTree) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    // The grandchild holds the child's standard output open: only ending the tree ends the run. A
    // deadline that passed before the grandchild had started (a loaded machine) is tried again, longer.
    for (auto limit = std::chrono::milliseconds(1500); !std::filesystem::exists(pid_file); limit *= 2) {
        ASSERT_LE(limit, std::chrono::milliseconds(12000)) << "the grandchild never started";
        auto run = spawn_capture_with_deadline(self_path(), {CHILD, "hold-pipe", pid_file.string()}, limit);
        ASSERT_TRUE(run.has_value()) << run.error().message;
        EXPECT_TRUE(run->timed_out);
        EXPECT_EQ(run->output.exit_code, -1);
    }
    const auto grandchild = std::stoll(test::read_text(pid_file));
    const EndedAtExit guard{grandchild};
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(grandchild); }, 20000));
}

// What a deadline run's child leaves behind ends with the run, unless it was started detached or
// on its own (the wrapper's waited echo commune when its Self is gone): that one leaves the run's
// job, as a session of its own leaves the group on POSIX. The child exits once the process it
// started has written its id, so the run ends by itself.
TEST(WindowsSpawnTest, ARunEndsWhatItsChildLeftButNotWhatItStartedDetached) {
    SKIP_UNLESS_WINDOWS();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"captured", false}, {"detached", true}, {"orphan-fire", true}};
    for (const auto& [how, outlives] : cases) {
        TempDir dir;
        const auto pid_file = dir.path() / "grandchild";
        auto run = spawn_capture_with_deadline(self_path(), {CHILD, "leave-sleeper", how, pid_file.string()},
                                               std::chrono::seconds(60));
        ASSERT_TRUE(run.has_value()) << run.error().message;
        ASSERT_EQ(run->output.exit_code, 0) << how;
        const auto grandchild = std::stoll(test::read_text(pid_file));
        const EndedAtExit guard{grandchild};
        if (outlives) {
            EXPECT_TRUE(is_process_alive(grandchild)) << how;
        } else {
            EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(grandchild); }, 20000)) << how;
        }
    }
}

TEST(WindowsSpawnTest, ABoundChildEndsWhenItsCallerIsKilled) {
    SKIP_UNLESS_WINDOWS();
    // The caller runs the sleeper captured and bound to itself, and is killed.
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    auto caller = spawn_detached_no_inherit(self_path(), {CHILD, "bound-caller", pid_file.string()});
    ASSERT_TRUE(caller.has_value()) << caller.error().message;
    const EndedAtExit guard{*caller};
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }, 20000));
    const auto grandchild = std::stoll(test::read_text(pid_file));
    const EndedAtExit grandchild_guard{grandchild};
    EXPECT_TRUE(is_process_alive(grandchild));
    ASSERT_TRUE(kill_pid(*caller).has_value());
    EXPECT_TRUE(test::wait_until([&] { return !is_process_alive(grandchild); }, 20000));
}

TEST(WindowsSocketTest, BothEndsOfOurOwnConnectionAreTheSameUser) {
    SKIP_UNLESS_WINDOWS();
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    const auto port = local_port(*listener);
    ASSERT_TRUE(port.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto client = connect_loopback(*port, deadline);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    const auto early = peer_is_same_user(*client);
    ASSERT_TRUE(early.has_value()) << early.error().message;
    EXPECT_TRUE(*early);
    ASSERT_TRUE(wait_readable(*listener, std::chrono::seconds(10)).value_or(false));
    auto server = accept_connection(*listener);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    // Each end's look at the other, the sender's also before the accept (the listening socket
    // then stands for the connection it will hand over).
    for (const Socket* end : {&*client, &*server}) {
        const auto same = peer_is_same_user(*end);
        ASSERT_TRUE(same.has_value()) << same.error().message;
        EXPECT_TRUE(*same);
    }
    // The frame and the orderly close that is the sender's receipt.
    const std::string_view parts[] = {"hello ", "there"};
    ASSERT_TRUE(write_all(*client, parts, deadline).has_value());
    char got[11] = {};
    ASSERT_TRUE(read_exact(*server, got, deadline).has_value());
    EXPECT_EQ(std::string(got, 11), "hello there");
    ASSERT_TRUE(close_in_order(*server).has_value());
    EXPECT_EQ(wait_peer_close(*client, deadline), PeerEnd::closed);
}

// A sender's socket is named in the table of connections only once its process has used it (under
// Wine), and a listener may look its new connection up before that: the look waits for the sender's
// first bytes, as a sender always writes at once. Here the sender speaks only after a look of its
// own at another connection's other end, begun after the listener's, so that the listener's first
// look finds it not named yet.
TEST(WindowsSocketTest, ASenderThatHasNotUsedItsSocketWhenItIsAcceptedIsKnownOnceItSpeaks) {
    SKIP_UNLESS_WINDOWS();
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    const auto port = local_port(*listener);
    ASSERT_TRUE(port.has_value());
    const auto accepted = [&] {
        EXPECT_TRUE(wait_readable(*listener, std::chrono::seconds(10)).value_or(false));
        auto server = accept_connection(*listener);
        EXPECT_TRUE(server.has_value()) << server.error().message;
        return server ? std::move(*server) : Socket();
    };
    auto known = connect_loopback(*port, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(known.has_value()) << known.error().message;
    const Socket known_server = accepted();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Socket sender = test::connect_without_using(*port);
        const Socket server = accepted();
        std::atomic<bool> looking{false};
        Result<bool> same = false;
        std::thread check([&] {
            looking = true;
            same = peer_is_same_user(server);
        });
        while (!looking) std::this_thread::yield();
        EXPECT_TRUE(peer_is_same_user(known_server).value_or(false));
        const std::string_view parts[] = {"x"};
        EXPECT_TRUE(write_all(sender, parts, std::chrono::steady_clock::now() + std::chrono::seconds(10)).has_value());
        check.join();
        ASSERT_TRUE(same.has_value()) << same.error().message;
        EXPECT_TRUE(*same);
    }
}

TEST(WindowsSocketTest, AListenerIsHeldOnlyByTheProcessThatOwnsIt) {
    SKIP_UNLESS_WINDOWS();
    std::uint16_t closed_port = 0;
    {
        auto gone = listen_loopback();
        ASSERT_TRUE(gone.has_value());
        closed_port = local_port(*gone).value_or(0);
    }
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    const auto port = local_port(*listener);
    ASSERT_TRUE(port.has_value());
    const auto ours = loopback_listener_held_by(*port, current_pid());
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_TRUE(*ours);
    // Another process of ours, ids that are no process, and a port nobody listens on.
    TempDir dir;
    auto other = spawn_detached_no_inherit(self_path(), {CHILD, "sleep", (dir.path() / "pid").string()});
    ASSERT_TRUE(other.has_value()) << other.error().message;
    const EndedAtExit guard{*other};
    for (const std::int64_t pid : {std::int64_t{*other}, std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
        EXPECT_EQ(loopback_listener_held_by(*port, pid).value_or(true), false) << pid;
    EXPECT_EQ(loopback_listener_held_by(closed_port, current_pid()).value_or(true), false);
}

TEST(WindowsSocketTest, AConnectionToAClosedPortFails) {
    SKIP_UNLESS_WINDOWS();
    std::uint16_t port = 0;
    {
        auto listener = listen_loopback();
        ASSERT_TRUE(listener.has_value());
        port = local_port(*listener).value_or(0);
    }
    const auto started = std::chrono::steady_clock::now();
    auto client = connect_loopback(port, started + std::chrono::seconds(30));
    EXPECT_FALSE(client.has_value());
    // A refusal is seen at once, not at the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(WindowsFilesTest, AReplacingRenameWaitsForAnotherProcessToLetGo) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    const auto target = dir.path() / "list.json";
    const auto marker = dir.path() / "held";
    const auto incoming = dir.path() / "list.json.tmp";
    test::write_text(target, "old");
    test::write_text(incoming, "new");
    // The other process opens the target as the C runtime does, without sharing its deletion.
    std::thread holder([&] { run_child(self_path(), {"hold", target.string(), marker.string(), "400"}); });
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(marker); }, 20000));
    const auto replaced = replace_file(incoming, target);
    holder.join();
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_FALSE(std::filesystem::exists(incoming));
}

TEST(WindowsFilesTest, RecordReadsRefuseFoldersAndDevices) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    EXPECT_EQ(read_record_file(dir.path()).error().kind, ReadRefusal::not_regular);
    EXPECT_EQ(read_record_file("NUL").error().kind, ReadRefusal::not_regular);
    EXPECT_EQ(read_record_file(dir.path() / "missing").error().kind, ReadRefusal::missing);
    EXPECT_EQ(read_record_file(dir.path() / "missing" / "below").error().kind, ReadRefusal::missing);
    const auto file = dir.path() / std::filesystem::path(u8"r\u00E9cord");  // a name outside ASCII
    ASSERT_TRUE(write_new_file(file, "abc").has_value());
    EXPECT_EQ(read_record_file(file).value_or(""), "abc");
    EXPECT_EQ(read_record_file(file, FollowLinks::no, 2).error().kind, ReadRefusal::too_large);
    EXPECT_EQ(write_new_file(file, "x").error().sys_errno, EEXIST);
}

// A FileLock keeps other holders out and nothing else: the file's bytes stay free to lock, read
// and write through other handles. A holder of the whole file, as earlier versions of the program
// locked it, and a FileLock still exclude each other.
TEST(WindowsFileLockTest, ALockLeavesItsFileFreeToReadAndWrite) {
    SKIP_UNLESS_WINDOWS();
    TempDir dir;
    const auto file = dir.path() / "holder.lock";
    {
        auto lock = FileLock::acquire(file, std::chrono::milliseconds(0));
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        EXPECT_TRUE(test::RangeLock(file, 0, std::uint64_t{1} << 40).held());
        ASSERT_TRUE(write_file(file, "holder 42\n").has_value());
        EXPECT_EQ(test::read_text(file), "holder 42\n");
        EXPECT_FALSE(test::RangeLock(file, 0, ~std::uint64_t{0}).held());
    }
    const test::RangeLock whole(file, 0, ~std::uint64_t{0});
    ASSERT_TRUE(whole.held());
    EXPECT_FALSE(FileLock::acquire(file, std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(lock_file_is_held(file).value_or(false));
}

// ---------------------------------------------------------------------------------------------
// The helper child.

int child_main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    const auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
    if (mode == "exit") {
        std::cerr << "exiting\n" << std::flush;
        return std::atoi(argv[3]);
    }
    if (mode == "args") {
        // Read as the program reads its own: UTF-8 from the system's own command line.
        const auto all = program_arguments(argc, argv);
        for (std::size_t i = 3; i < all.size(); ++i) std::cout << '[' << all[i] << "]\n";
        return 0;
    }
    if (mode == "env") {
        std::cout << env_var(argv[3]).value_or("<unset>") << '\n';
        return 0;
    }
    if (mode == "walk") {
        // Run as claude.exe: the program given walks up from below it.
        auto run = spawn_capture_no_inherit(arg(3), {CHILD, "parent-pid"});
        if (!run) return 3;
        std::cout << trimmed(run->stdout_text) << ' ' << current_pid() << '\n';
        return 0;
    }
    if (mode == "parent-pid") {
        const auto host = get_parent_pid();
        std::cout << (host ? std::to_string(*host) : std::string("none")) << '\n';
        return 0;
    }
    if (mode == "sleep" || mode == "parent-of-sleeper" || mode == "hold-pipe") {
        const std::string pid_file = arg(3);
        if (mode == "parent-of-sleeper") {
            auto child = spawn_detached_no_inherit(self_path(), {CHILD, "sleep", pid_file});
            if (!child) return 3;
        } else if (mode == "hold-pipe") {
            // The grandchild gets this process's standard output and keeps it open.
            (void)test::run_with_own_streams(self_path(), {CHILD, "sleep", pid_file});
            return 0;
        } else {
            std::ofstream(pid_file + ".tmp") << current_pid();
            std::filesystem::rename(pid_file + ".tmp", pid_file);
        }
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "leave-sleeper") {
        // Starts the sleeper (captured on a thread of its own, or detached), waits for its id and
        // exits without waiting for it.
        const std::string pid_file = arg(4);
        if (arg(3) == "captured") {
            const auto sleeper = [pid_file] {
                (void)spawn_capture_no_inherit(self_path(), {CHILD, "sleep", pid_file});
            };
            std::thread(sleeper).detach();
        } else if (arg(3) == "orphan-fire") {
            const auto sleeper = [pid_file] { (void)dispatch_orphan_fire(self_path(), {CHILD, "sleep", pid_file}); };
            std::thread(sleeper).detach();
        } else if (!spawn_detached_no_inherit(self_path(), {CHILD, "sleep", pid_file})) {
            return 3;
        }
        if (!test::wait_until([&] { return std::filesystem::exists(pid_file); }, 50000)) return 4;
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (mode == "bound-caller") {
        SpawnOptions bound;
        bound.lifetime = ChildLifetime::ends_with_caller;
        (void)spawn_capture_no_inherit(self_path(), {CHILD, "sleep", arg(3)}, bound);
        return 3;
    }
    if (mode == "hold") {
        std::ifstream held(arg(3));
        std::ofstream(arg(4)) << "held";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
        return held ? 0 : 3;
    }
    return 2;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == talvo::CHILD) return talvo::child_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
