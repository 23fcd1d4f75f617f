#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace talvo {
namespace {

struct Pipe {
    Fd read;
    Fd write;
};

// Moves a descriptor above the standard stream numbers, so that placing the child's streams with
// dup2 can never overwrite another pipe end (a parent whose own standard streams are closed gets
// pipe ends numbered 0 to 2).
bool raise_above_std(Fd& fd) {
    if (fd.get() > 2) return true;
    const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (raised < 0) return false;
    fd = Fd(raised);
    return true;
}

// A pipe whose two ends are close-on-exec and numbered above 2. errno is kept on failure.
std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    if (!raise_above_std(pipe.read) || !raise_above_std(pipe.write)) return std::nullopt;
    return pipe;
}

class FileActions {
public:
    FileActions() { m_rc = ::posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() {
        if (m_rc == 0) ::posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    int init_error() const { return m_rc; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    int m_rc = 0;
};

class SpawnAttr {
public:
    SpawnAttr() { m_rc = ::posix_spawnattr_init(&m_attr); }
    ~SpawnAttr() {
        if (m_rc == 0) ::posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    int init_error() const { return m_rc; }
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
    int m_rc = 0;
};

// What the child's standard stream number i becomes.
constexpr int STREAM_NULL_DEVICE = -1;  // the null device
// Any other value: that descriptor of the parent, placed with dup2.

enum class Session { same, new_session, new_group };

std::unexpected<Error> spawn_error(std::string_view text, int err) {
    return fail(std::string(text), err);
}

// A program that could not be started, in this system's words: how it was being started and the
// program; the reason is the errno the caller keeps.
constexpr std::string_view BY_POSIX_SPAWNP = "posix_spawnp";
constexpr std::string_view BY_FORK_EXEC = "fork/exec";
std::unexpected<Error> start_failed(std::string_view how, std::string_view program, int err) {
    return fail(fmt::format("{} of '{}' failed", how, program), err);
}

// The pipes of a captured run.
constexpr std::string_view PIPE_STDOUT_FAILED = "pipe2 (stdout) failed";
constexpr std::string_view PIPE_STDERR_FAILED = "pipe2 (stderr) failed";
constexpr std::string_view PIPE_STDIN_FAILED = "pipe2 (stdin) failed";

// The child's "NAME=VALUE" entries: the parent's environment with the overrides applied.
std::vector<std::string> child_environment(const std::vector<EnvOverride>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    // In order, so that a later override of the same variable wins.
    for (const auto& override_entry : overrides) {
        std::erase_if(entries, [&](const std::string& entry) {
            return env_key_eq(std::string_view(entry).substr(0, entry.find('=')), override_entry.name);
        });
        if (override_entry.value) entries.push_back(override_entry.name + "=" + *override_entry.value);
    }
    return entries;
}

// The paths a program name is tried at, in order: the name itself when it holds a "/", else the
// name in each folder of this process's PATH (an empty entry is the working folder), as
// posix_spawnp looks it up.
std::vector<std::string> exec_candidates(const std::string& file) {
    if (file.find('/') != std::string::npos) return {file};
    const char* path = ::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + file);
        if (end == folders.size()) break;
        start = end + 1;
    }
    return candidates;
}

// The process groups of bound children that are still unreaped, for the handler below: 0 marks a
// free slot. More children than slots at once go unguarded.
std::array<std::atomic<pid_t>, 16> g_guarded_groups{};

// A signal that would end the process: the guarded groups are sent SIGKILL first, then the signal,
// whose default disposition came back as the handler was entered (SA_RESETHAND), ends the process
// as soon as the handler returns. Only async-signal-safe calls.
void end_guarded_groups(int signal_number) {
    for (auto& slot : g_guarded_groups)
        if (const pid_t group = slot.load(std::memory_order_relaxed); group > 1) (void)::kill(-group, SIGKILL);
    (void)::raise(signal_number);
}

constexpr std::array<int, 4> GUARDED_SIGNALS{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Puts the handler in place of each default disposition, once per process; a signal that the
// process handles itself, or ignores, is left as it is.
void install_group_guard() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (const int signal_number : GUARDED_SIGNALS) {
            struct sigaction current {};
            if (::sigaction(signal_number, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = end_guarded_groups;
            action.sa_flags = SA_RESETHAND;
            sigemptyset(&action.sa_mask);
            for (const int other : GUARDED_SIGNALS) sigaddset(&action.sa_mask, other);
            (void)::sigaction(signal_number, &action, nullptr);
        }
    });
}

void guard_group(pid_t group) {
    install_group_guard();
    for (auto& slot : g_guarded_groups) {
        pid_t free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, group)) return;
    }
}

// Called before the child is reaped, while its id still names it and its group.
void unguard_group(pid_t group) {
    for (auto& slot : g_guarded_groups) {
        pid_t held = group;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

// Starts a child that the kernel kills when the calling thread ends. posix_spawn cannot set a
// parent-death signal, so this forks and execs by hand: between fork and exec the child makes
// only async-signal-safe calls, on strings prepared beforehand, and reports a failure as its
// errno through a close-on-exec pipe (an exec that succeeds closes the pipe with nothing written).
// A child of a group of its own, or one with a start hook, waits before it runs the program until
// the caller's end of a second pipe (the gate) has been closed: once its group is guarded (see
// SpawnOptions::group) and the hook has returned.
Result<pid_t> start_bound_child(const std::string& file, char* const* argv, char* const* envp,
                                const std::optional<std::filesystem::path>& cwd, const std::array<int, 3>& streams,
                                Session session, const std::function<void(Pid)>& on_started) {
    const std::vector<std::string> candidates = exec_candidates(file);
    const std::string folder = cwd ? cwd->string() : std::string();
    Fd null_device;
    for (const int source : streams)
        if (source == STREAM_NULL_DEVICE && !null_device.valid()) {
            null_device = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_device.valid() || !raise_above_std(null_device)) return start_failed(BY_FORK_EXEC, file, errno);
        }
    auto report = make_pipe();
    if (!report) return start_failed(BY_FORK_EXEC, file, errno);
    const int report_fd = report->write.get();
    // A child that leads a group of its own waits at the gate as well, until the parent has
    // guarded its group: a signal that ends the parent before that would otherwise leave what the
    // child's program has started by then running (the child itself dies with the parent).
    std::optional<Pipe> gate;
    if (on_started || session == Session::new_group) {
        gate = make_pipe();
        if (!gate) return start_failed(BY_FORK_EXEC, file, errno);
    }
    const int gate_read = gate ? gate->read.get() : -1;
    const pid_t parent = ::getpid();

    // No handler of ours may run in the child before its dispositions are reset.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto give_up = [report_fd](int err) {
            (void)!::write(report_fd, &err, sizeof err);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
        // The parent ended before the signal was armed: nobody waits for this child any more.
        if (::getppid() != parent) ::_exit(127);
        if (session == Session::new_session && ::setsid() < 0) give_up(errno);
        if (session == Session::new_group && ::setpgid(0, 0) != 0) give_up(errno);
        // The gate's read end stays clear of the standard streams it is about to get.
        int gate_fd = gate_read;
        if (gate_fd >= 0 && gate_fd < 3 && (gate_fd = ::fcntl(gate_read, F_DUPFD, 3)) < 0) give_up(errno);
        if (cwd && ::chdir(folder.c_str()) != 0) give_up(errno);
        for (int target = 0; target < 3; ++target) {
            int source = streams[static_cast<std::size_t>(target)];
            if (source == STREAM_NULL_DEVICE) source = null_device.get();
            if (::dup2(source, target) < 0) give_up(errno);
        }
        // Everything from 3 up but the report pipe, which closes itself at the exec, and the
        // gate's read end: before the wait, so that a child waiting at its gate holds no
        // descriptor of the parent's (another child's gate among them).
        int keep[2] = {report_fd, gate_fd};
        if (keep[1] < keep[0]) std::swap(keep[0], keep[1]);
        unsigned from = 3;
        for (const int kept : keep) {
            if (kept < 0) continue;
            if (static_cast<unsigned>(kept) > from) (void)::close_range(from, static_cast<unsigned>(kept - 1), 0);
            from = static_cast<unsigned>(kept) + 1;
        }
        (void)::close_range(from, ~0U, 0);
        if (gate_fd >= 0) {
            // Every signal but SIGKILL is blocked here, and the parent's death sends that one.
            char byte = 0;
            while (::read(gate_fd, &byte, 1) < 0 && errno == EINTR) {
            }
            (void)::close(gate_fd);
        }
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (signal_number != SIGKILL && signal_number != SIGSTOP) (void)::sigaction(signal_number, &default_action, nullptr);
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
        int last = ENOENT;
        for (const auto& candidate : candidates) {
            ::execve(candidate.c_str(), argv, envp);
            if (errno == EACCES) {
                last = EACCES;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                last = errno;
                break;
            }
        }
        give_up(last);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return start_failed(BY_FORK_EXEC, file, fork_errno);
    report->write.reset();
    if (session == Session::new_group) {
        // Also made here, so that the group exists whichever of the two gets there first.
        (void)::setpgid(pid, pid);
        guard_group(pid);
    }
    if (gate) {
        gate->read.reset();
        if (on_started) {
            try {
                on_started(static_cast<Pid>(pid));
            } catch (...) {
            }
        }
        gate->write.reset();
    }
    int child_errno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        unguard_group(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return start_failed(BY_FORK_EXEC, file, child_errno);
    }
    return pid;
}

// Starts the child; the three stream values follow the STREAM_* rule above. Every descriptor of
// the parent from 3 upwards is closed in the child.
Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                          const std::array<int, 3>& streams, Session session) {
    const bool bound = options.lifetime == ChildLifetime::ends_with_caller;
    if (!spawn_words_are_well_formed(program, args, options.env))
        return start_failed(bound ? BY_FORK_EXEC : BY_POSIX_SPAWNP, program, EINVAL);

    // A relative path would otherwise be looked up from the child's new working folder.
    std::string file = program;
    if (options.cwd && file.find('/') != std::string::npos && file.front() != '/') {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(file, ec);
        if (!ec) file = absolute.string();
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env.empty()) {
        env_entries = child_environment(options.env);
        envp.reserve(env_entries.size() + 1);
        for (auto& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    if (bound)
        return start_bound_child(file, argv.data(), env, options.cwd, streams,
                                 options.group == ChildGroup::leads_own && session == Session::same ? Session::new_group
                                                                                                   : session,
                                 options.on_started);

    FileActions actions;
    if (actions.init_error() != 0) return start_failed(BY_POSIX_SPAWNP, program, actions.init_error());
    SpawnAttr attr;
    if (attr.init_error() != 0) return start_failed(BY_POSIX_SPAWNP, program, attr.init_error());

    int rc = 0;
    if (options.cwd) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
    for (int target = 0; target < 3 && rc == 0; ++target) {
        const int source = streams[static_cast<std::size_t>(target)];
        if (source == STREAM_NULL_DEVICE) {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), source, target);
        }
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session == Session::new_session) flags |= POSIX_SPAWN_SETSID;
    if (session == Session::new_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all_signals);
    if (rc == 0 && session == Session::new_group) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc != 0) return start_failed(BY_POSIX_SPAWNP, program, rc);

    pid_t pid = 0;
    // glibc reports a failed exec (and a failed file action) as the return value, after the
    // child has ended, so a missing program never shows up as a child that exits with 127.
    rc = ::posix_spawnp(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), env);
    if (rc != 0) return start_failed(BY_POSIX_SPAWNP, program, rc);
    return pid;
}

// Waits for the child without a time-out: its exit status, or -1 when a signal ended it.
int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything readable from the descriptor until end of file or a read error; closes it.
std::string read_to_end(Fd fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Writes the whole text unless the reader goes away first; closes the descriptor. Gives the
// failure that stopped the write, if any.
std::optional<Error> write_all(Fd fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("write to child stdin", errno).error();
        if (n == 0) return Error{"write to child stdin: nothing written"};
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// A descriptor that becomes readable when the child ends, without reaping it; an empty Fd when the
// kernel offers none (the caller then asks waitid in short steps).
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return Fd(static_cast<int>(fd));
    }
#endif
    (void)pid;
    return Fd();
}

// Waits until the child has ended, leaving it unreaped (so that its id still names it).
void wait_until_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// True once the child has ended; it stays unreaped. False while it runs or when it cannot be asked.
bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return info.si_pid == pid;
}

// Reaps the child, waiting as long as it takes: its exit status, -1 when a signal ended it, or the
// error of the wait.
std::expected<int, int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

template <class F>
std::thread start_thread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error&) {
        fatal("failed to start a thread to read a child's output");
    }
}

}  // namespace

Result<CapturedOutput> spawn_capture_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
    auto out = make_pipe();
    if (!out) return spawn_error(PIPE_STDOUT_FAILED, errno);
    auto err = make_pipe();
    if (!err) return spawn_error(PIPE_STDERR_FAILED, errno);
    std::optional<Pipe> in;
    if (options.stdin_text) {
        in = make_pipe();
        if (!in) return spawn_error(PIPE_STDIN_FAILED, errno);
    }

    const std::array<int, 3> streams{in ? in->read.get() : STREAM_NULL_DEVICE, out->write.get(), err->write.get()};
    auto pid = start_child(program, args, options, streams,
                           options.group == ChildGroup::own ? Session::new_session : Session::same);
    if (!pid) return std::unexpected(pid.error());
    // The parent keeps only its ends, so each pipe reports end of file once the child is done.
    out->write.reset();
    err->write.reset();

    CapturedOutput result;
    std::thread writer;
    if (in) {
        in->read.reset();
        ignore_sigpipe();
        writer = start_thread(
            [fd = std::move(in->write), &text = *options.stdin_text, &result]() mutable {
                result.stdin_error = write_all(std::move(fd), text);
            });
    }
    std::thread reader = start_thread(
        [fd = std::move(out->read), &result]() mutable { result.stdout_text = read_to_end(std::move(fd)); });
    result.stderr_text = read_to_end(std::move(err->read));
    reader.join();
    if (writer.joinable()) writer.join();
    wait_until_ended(*pid);
    unguard_group(*pid);
    result.exit_code = wait_for_exit(*pid);
    return result;
}

Result<Pid> spawn_detached_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
    const std::array<int, 3> streams{STREAM_NULL_DEVICE, STREAM_NULL_DEVICE, STREAM_NULL_DEVICE};
    SpawnOptions detached = options;
    detached.lifetime = ChildLifetime::independent;
    auto pid = start_child(program, args, detached, streams, Session::new_session);
    if (!pid) return std::unexpected(pid.error());
    // Reap the child whenever it ends, so a long-lived caller collects no zombies. Should the
    // thread not start, the child is reaped by init once this process ends.
    try {
        std::thread([child = *pid] { wait_for_exit(child); }).detach();
    } catch (const std::system_error&) {
    }
    return static_cast<Pid>(*pid);
}

namespace {

// Sends the signal to every process of the group led by `leader`, with the guards of
// kill_process_group.
Status signal_process_group(Pid leader, int signal_number) {
    if (leader <= 1 || leader == ::getpid() || leader == ::getpgrp())
        return fail("refusing to signal process group " + std::to_string(leader));
    if (::kill(-static_cast<pid_t>(leader), signal_number) != 0) return fail_errno("signal process group", errno);
    return {};
}

}  // namespace

Status kill_process_group(Pid leader) {
    return signal_process_group(leader, SIGKILL);
}

Result<DeadlineOutput> spawn_capture_with_deadline(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit, const SpawnOptions& options,
                                                   ErrorStream error_stream) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limit;

    auto out = make_pipe();
    if (!out) return spawn_error(PIPE_STDOUT_FAILED, errno);
    std::optional<Pipe> err;
    if (error_stream == ErrorStream::capture) {
        err = make_pipe();
        if (!err) return spawn_error(PIPE_STDERR_FAILED, errno);
    }
    std::optional<Pipe> in;
    if (options.stdin_text) {
        in = make_pipe();
        if (!in) return spawn_error(PIPE_STDIN_FAILED, errno);
    }

    const std::array<int, 3> streams{in ? in->read.get() : STREAM_NULL_DEVICE, out->write.get(),
                                     err ? err->write.get() : STREAM_NULL_DEVICE};
    auto started = start_child(program, args, options, streams, Session::new_group);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    out->write.reset();
    if (err) err->write.reset();

    // The parent's ends, polled together: 0 standard output, 1 standard error, 2 standard input,
    // 3 the child's end.
    std::array<Fd, 4> fds;
    fds[0] = std::move(out->read);
    if (err) fds[1] = std::move(err->read);
    std::size_t fed = 0;
    const std::string empty;
    const std::string& input = options.stdin_text ? *options.stdin_text : empty;
    if (in) {
        in->read.reset();
        ignore_sigpipe();
        fds[2] = std::move(in->write);
        // A child that never reads its input must not hold up the loop.
        if (!set_nonblocking(fds[2].get()) || input.empty()) fds[2].reset();
    }
    fds[3] = open_pidfd(pid);
    const bool have_pidfd = fds[3].get() >= 0;
    bool ended = false;

    DeadlineOutput result;
    std::string* const sinks[2] = {&result.output.stdout_text, &result.output.stderr_text};
    char buffer[65536];
    for (;;) {
        if (!have_pidfd && !ended && fds[0].get() < 0 && fds[1].get() < 0) ended = child_has_ended(pid);
        if (fds[0].get() < 0 && fds[1].get() < 0 && fds[2].get() < 0 && ended) break;

        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            const bool grace = !result.timed_out && options.end_grace && options.end_grace->count() > 0;
            result.timed_out = true;
            if (!grace) break;
            // The child is not reaped yet, so its id still names it and its group. The loop goes on
            // reading until the child has ended and whatever it started has let go of its output,
            // or the grace is over.
            (void)signal_process_group(pid, SIGTERM);
            deadline = Clock::now() + *options.end_grace;
            continue;
        }
        std::array<pollfd, 4> polled{};
        std::array<std::size_t, 4> which{};
        nfds_t count = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].get() < 0) continue;
            polled[count] = pollfd{fds[i].get(), static_cast<short>(i == 2 ? POLLOUT : POLLIN), 0};
            which[count++] = i;
        }
        // Without a descriptor for the child's end, its end is asked for in steps of 1 ms once both
        // pipes are closed.
        const int timeout_ms = count == 0 ? 1 : static_cast<int>(std::min<long long>(left, 1 << 30));
        const int ready = ::poll(polled.data(), count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.wait_error = fail_errno("poll a child's output", errno).error();
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            const std::size_t i = which[k];
            Fd& fd = fds[i];
            if (i == 3) {
                ended = true;
                fd.reset();
            } else if (i == 2) {
                const ssize_t n = ::write(fd.get(), input.data() + fed, input.size() - fed);
                if (n > 0) fed += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size() ||
                    (polled[k].revents & (POLLERR | POLLHUP)))
                    fd.reset();
            } else {
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
            }
        }
    }

    if (result.timed_out || result.wait_error) {
        // The child is not reaped yet, so its id still names it and its group.
        (void)kill_process_group(pid);
    }
    for (auto& fd : fds) fd.reset();
    wait_until_ended(pid);
    unguard_group(pid);
    auto status = reap(pid);
    if (!status) {
        if (!result.wait_error) result.wait_error = fail_errno("wait for a child", status.error()).error();
    } else {
        // A child that handled the signal of its grace may have exited with a status of its own.
        result.output.exit_code = result.timed_out || result.wait_error ? -1 : *status;
    }
    return result;
}

bool env_key_eq(std::string_view a, std::string_view b) {
    return a == b;
}

}  // namespace talvo
