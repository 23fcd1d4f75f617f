// The child starts where POSIX has what Windows has not: descriptors, signal masks and
// dispositions, sessions, zombies and the signal that ended a child.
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

#include "platform/process.hpp"
#include "platform/spawn.hpp"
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

// A child past its deadline is sent SIGTERM with its group and given the grace to end on it (git
// removes its lock files then), which ends the run as soon as the child and its output are done;
// what is still there when the grace is over is killed. Without a grace the kill comes at once.
TEST(SpawnDeadlineTest, AChildPastItsDeadlineHasItsGraceToEndOnSigterm) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> grace;
        bool keeps_helper;              // the child leaves a helper that ignores SIGTERM and holds its output
        std::optional<bool> cleaned_up;  // whether the child's handler of SIGTERM ran (none: either)
    };
    for (const Case& c : {Case{"graced", 60s, false, true}, Case{"killed at once", std::nullopt, false, false},
                          Case{"helper killed after the grace", 500ms, true, std::nullopt}}) {
        test::TempDir dir;
        const fs::path cleaned = dir.path() / "cleaned";
        const fs::path helper = dir.path() / "helper";
        std::string script = fmt::format("trap 'echo > \"{}\"; exit 5' TERM\n", cleaned.string());
        if (c.keeps_helper)
            script += fmt::format("(trap '' TERM; exec sleep 600) &\necho $! > \"{}\"\n", helper.string());
        script += "echo ready\nwhile :; do sleep 1; done\n";
        SpawnOptions options;
        options.end_grace = c.grace;
        // A deadline that passed before the child got going proves nothing: run again, longer.
        DeadlineOutput run;
        for (const std::chrono::milliseconds limit : {300ms, 2000ms, 8000ms, 30000ms}) {
            const auto start = std::chrono::steady_clock::now();
            auto got = spawn_capture_with_deadline("sh", {"-c", script}, limit, options);
            ASSERT_TRUE(got) << got.error().message;
            run = *got;
            // Only catches a wait for the whole grace of a child that had ended.
            EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 45s) << c.name;
            if (run.output.stdout_text == "ready\n") break;
            fs::remove(cleaned);
        }
        ASSERT_EQ(run.output.stdout_text, "ready\n") << c.name;
        EXPECT_TRUE(run.timed_out) << c.name;
        EXPECT_EQ(run.output.exit_code, -1) << c.name;
        if (c.cleaned_up) {
            EXPECT_EQ(fs::exists(cleaned), *c.cleaned_up) << c.name;
        }
        if (c.keeps_helper) {
            const Pid pid = std::stoi(test::read_text(helper));
            EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); })) << c.name;
        }
    }
}

// A file that is no program the system can run: the failure says so in POSIX words, with the
// program and the system's reason.
TEST(SpawnTest, AFileOfNoKnownFormatIsAStartFailureInPosixWords) {
    test::TempDir dir;
    const fs::path garbage = dir.path() / "not-a-program";
    test::write_text(garbage, "\x7f\x01 neither a script nor a program\n");
    fs::permissions(garbage, fs::perms::owner_all);
    const std::string program = garbage.string();
    for (const auto lifetime : {ChildLifetime::independent, ChildLifetime::ends_with_caller}) {
        SpawnOptions options;
        options.lifetime = lifetime;
        auto run = spawn_capture_no_inherit(program, {}, options);
        ASSERT_FALSE(run) << "ran with exit code " << run->exit_code;
        const std::string how = lifetime == ChildLifetime::independent ? "posix_spawnp" : "fork/exec";
        EXPECT_EQ(run.error().message, how + " of '" + program + "' failed");
        EXPECT_EQ(run.error().sys_errno, ENOEXEC);
        EXPECT_EQ(reason_text(run.error()), "Exec format error");
    }
    auto detached = spawn_detached_no_inherit(program, {});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message, "posix_spawnp of '" + program + "' failed");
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

TEST(SpawnGroupTest, TheStartHookFindsTheChildInAGroupOfItsOwnBeforeItRunsTheProgram) {
    test::TempDir dir;
    const fs::path record = dir.path() / "record";
    SpawnOptions options = bound();
    options.group = ChildGroup::leads_own;
    int calls = 0;
    Pid started = 0;
    std::optional<ProcessGroupMark> mark;
    std::optional<std::vector<std::string>> arguments_then;
    options.on_started = [&](Pid child) {
        ++calls;
        started = child;
        mark = process_group_mark(child);
        arguments_then = process_arguments(child);
        // A hook that takes its time (a whole program run) before it writes its record: the
        // program, which prints the record, must still find it.
        (void)test::run_program(HELPER, {"exit", "0"});
        test::write_text(record, "recorded");
    };
    const auto result = capture(HELPER, {"print", record.string()}, options);
    EXPECT_EQ(result.stdout_text, "recorded");
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->group, static_cast<std::uint32_t>(started));
    EXPECT_NE(mark->group, static_cast<std::uint32_t>(::getpgrp()));
    EXPECT_EQ(mark->session, static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_EQ(mark->leader_start, process_start_time(started).value_or(mark->leader_start));
    // Still this program's arguments: the child had not yet run the helper.
    EXPECT_EQ(arguments_then, process_arguments(::getpid()));
}

// The helper in mode "group-caller": its child leads a group of its own and starts one of its own
// there; the test gets the three ids, and nothing of them outlives it.
class GroupCaller {
public:
    explicit GroupCaller(const std::string& run = "captured")
        : m_process(HELPER, {"group-caller", (m_dir.path() / "pids").string(), run}) {}
    ~GroupCaller() {
        for (const Pid pid : {leader, grandchild})
            if (pid > 0 && is_process_alive(pid)) (void)kill_pid(pid);
    }
    bool started() {
        if (!eventually([&] { return fs::exists(m_dir.path() / "pids"); })) return false;
        std::istringstream pids(test::read_text(m_dir.path() / "pids"));
        pids >> leader >> grandchild;
        return leader > 0 && grandchild > 0;
    }
    Pid caller() const { return m_process.pid(); }
    int wait() { return m_process.wait(); }

    Pid leader = 0;
    Pid grandchild = 0;

private:
    test::TempDir m_dir;
    test::BackgroundProcess m_process;
};

TEST(SpawnGroupTest, ACallerEndedByASignalItCanCatchEndsItsChildsWholeGroup) {
    for (const std::string run : {"captured", "deadline"}) {
        for (const int signal_number : {SIGTERM, SIGHUP}) {
            struct sigaction inherited {};
            ASSERT_EQ(::sigaction(signal_number, nullptr, &inherited), 0);
            // A signal this test program was started with ignored stays ignored in the helper.
            if (inherited.sa_handler == SIG_IGN) continue;
            GroupCaller group(run);
            ASSERT_TRUE(group.started()) << run << " " << signal_number;
            ASSERT_EQ(::kill(group.caller(), signal_number), 0);
            EXPECT_EQ(group.wait(), -1) << "the caller ends by the signal, as it would have";
            EXPECT_TRUE(eventually([&] {
                return !is_process_alive(group.leader) && !is_process_alive(group.grandchild);
            })) << "the child's group outlived a caller of a "
                << run << " run ended by signal " << signal_number;
        }
    }
}

TEST(SpawnGroupTest, WhatAKilledCallerLeftIsEndedByTheMarkOfItsGroupAndNoOtherMark) {
    GroupCaller group;
    ASSERT_TRUE(group.started());
    const auto mark = process_group_mark(group.leader);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->group, static_cast<std::uint32_t>(group.leader));
    EXPECT_FALSE(process_group_mark(group.grandchild)) << "it leads no group";
    // A leader that runs with another start time is another process: its group is left alone.
    EXPECT_FALSE(end_marked_process_group({mark->group, mark->session, mark->leader_start - 1}));
    EXPECT_TRUE(is_process_alive(group.leader));

    ASSERT_TRUE(test::kill_process(group.caller()));
    group.wait();
    ASSERT_TRUE(eventually([&] { return !is_process_alive(group.leader); }));
    ASSERT_TRUE(is_process_alive(group.grandchild)) << "left behind, as a killed wrapper leaves its turn's";

    const std::vector<ProcessGroupMark> others{
        {mark->group, mark->session + 1, mark->leader_start},
        {mark->group, mark->session, mark->leader_start + 1000000},
        {static_cast<std::uint32_t>(::getpgrp()), static_cast<std::uint32_t>(::getsid(0)), 0},
        {0, mark->session, mark->leader_start},
        {1, mark->session, mark->leader_start}};
    for (const auto& other : others) {
        EXPECT_FALSE(end_marked_process_group(other))
            << other.group << " " << other.session << " " << other.leader_start;
        EXPECT_TRUE(is_process_alive(group.grandchild));
    }
    EXPECT_TRUE(end_marked_process_group(*mark));
    EXPECT_TRUE(eventually([&] { return !is_process_alive(group.grandchild); }));
    EXPECT_FALSE(end_marked_process_group(*mark)) << "nothing is left of it";
}

}  // namespace
}  // namespace talvo
