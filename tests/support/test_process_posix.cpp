// The system side of the test support on POSIX: temporary folders, the environment, child
// processes with their streams, and mounts.
#include "test_support.hpp"
#include "git_support.hpp"

#include "common/base/clock.hpp"
#include "platform/files.hpp"
#include "platform/holder_lock.hpp"
#include "platform/lock_line.hpp"
#include "platform/socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

extern char** environ;

namespace talvo::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talvo-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and tmpl then
    // holds the folder's real path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

// The old value is copied before the change, since setenv may invalidate what getenv returned. A
// variable that was unset before is recorded as no value, and the destructor unsets it again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

namespace {

// Starts the program with the given standard streams, the environment changed as the options say,
// in the options' working folder; an exec failure becomes exit status 127.
pid_t fork_exec(const std::string& program, const std::vector<std::string>& args, const RunOptions& options, int in_fd,
                int out_fd, int err_fd) {
    // Environment and arguments are built before the fork, so that the child makes only plain
    // system calls until exec. Allocating there could hang if another thread held the allocator's
    // lock at the fork.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Each name the options mention is left out here, so a name without a value disappears and
        // one with a value is not listed twice.
        if (!options.env.contains(entry.substr(0, entry.find('=')))) env_store.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value) env_store.push_back(name + "=" + *value);
    // Pointers are taken only once env_store is complete, because a later push_back could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{options.argv0.value_or(program)};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Status 126 tells a working folder that could not be entered from a failed exec, which
        // gives 127.
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        // The child stops itself with its streams and folder in place but its program not yet
        // begun; SIGCONT lets it go on to the exec.
        if (options.start_held) ::raise(SIGSTOP);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

// Only the numbers are kept here; the path is ignored and nothing is locked.
RangeLock::RangeLock(const fs::path&, std::uint64_t offset, std::uint64_t length)
    : m_offset(offset), m_length(length) {}

RangeLock::~RangeLock() = default;

int run_with_own_streams(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait is repeated; any other failure
    // gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects output until both streams have reached their end, not until the program exits. A
// descendant that still holds one of the pipes therefore keeps the loop going until the time
// limit. An end by a signal is reported as exit code -1.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // The program writes straight to the caller's descriptor, so no pipe is needed; -1 makes the
    // loop below watch standard error alone, and result.out stays empty.
    if (options.stdout_fd) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        out_pipe[0] = -1;
        out_pipe[1] = -1;
    }
    const pid_t pid = fork_exec(program, args, options, in_pipe[0], options.stdout_fd.value_or(out_pipe[1]), err_pipe[1]);
    ::close(in_pipe[0]);
    // The parent has to drop its own write ends, or the reads below would never see the end of a
    // stream.
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once lets a program that reads its input see the end of it.
    if (options.stdin_text.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Out of time: the program is killed, the output read so far is kept, and the exit code
        // becomes -1.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, n, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < n; ++i) {
            // A bare hang-up counts too: the read then returns 0, which closes the stream and
            // marks it finished.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // SIGPIPE is ignored, so a program that closed its input shows up as a failed
                // write. The rest of the text is dropped and the run goes on.
                if (w < 0 || written == options.stdin_text.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else {
                ::close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // Standard input is the given text (small enough for a pipe's buffer) or /dev/null.
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    if (!options.stdin_text.empty() &&
        ::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size()) != static_cast<ssize_t>(options.stdin_text.size()))
        throw std::runtime_error("stdin text too large for a background process");
    ::close(in_pipe[1]);
    // The input pipe's write end is already closed, so the child reads the text and then the end,
    // or the end at once when there is no text.
    m_pid = fork_exec(program, args, options, in_pipe[0], options.stdout_fd.value_or(out_pipe[1]), err_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    m_out = out_pipe[0];
    // Standard output goes to the caller's descriptor, so read_line has no stream to read and
    // gives no line.
    if (options.stdout_fd) {
        ::close(m_out);
        m_out = -1;
    }
    m_errfd = err_pipe[0];
    if (!options.start_held) return;
    int st = 0;
    pid_t r = 0;
    // WUNTRACED makes waitpid report the stop as well. Waiting here keeps resume() from sending
    // SIGCONT before the child has stopped, which would leave it stopped afterwards. A child that
    // exited first, for instance with 126, leads to the exception below.
    while ((r = ::waitpid(m_pid, &st, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r != m_pid || !WIFSTOPPED(st)) throw std::runtime_error("a held child did not stop before its program");
}

void BackgroundProcess::resume() { ::kill(m_pid, SIGCONT); }

// Once m_status is set the child has been reaped and its id may belong to another process, so it
// is signalled only while no status is known.
BackgroundProcess::~BackgroundProcess() {
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int st = 0;
        ::waitpid(m_pid, &st, 0);
    }
    if (m_out >= 0) ::close(m_out);
    if (m_errfd >= 0) ::close(m_errfd);
}

// Makes a single poll and at most one read per stream, appending to m_out_buf or m_err. It may
// return with nothing new, so callers loop and check their own deadline. A stream that ends is
// closed and set to -1.
void BackgroundProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (m_out >= 0) fds[n++] = {m_out, POLLIN, 0};
    if (m_errfd >= 0) fds[n++] = {m_errfd, POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, timeout_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        char buf[65536];
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == m_out;
        if (r > 0) {
            (is_out ? m_out_buf : m_err).append(buf, static_cast<std::size_t>(r));
        } else {
            ::close(fds[i].fd);
            (is_out ? m_out : m_errfd) = -1;
        }
    }
}

// Looks in the buffer before the clock, so a line that has already been read is returned even with
// a time-out of 0. From "a\nb" it returns "a"; the "b" stays buffered until its line feed comes,
// and if the stream ends first the result is none.
std::optional<std::string> BackgroundProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto nl = m_out_buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_out_buf.substr(0, nl);
            m_out_buf.erase(0, nl + 1);
            return line;
        }
        if (m_out < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pump(static_cast<int>(left));
    }
}

// m_err is searched from its start and nothing is removed, so text that arrived before the call
// counts, also for a second call. When time runs out or the stream ends, a last search decides.
bool BackgroundProcess::wait_for_err(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_err.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_errfd < 0) return m_err.find(text) != std::string::npos;
        pump(static_cast<int>(std::min<long>(left, 100)));
    }
    return true;
}

// Pumps the streams between checks, so a child blocked on a full pipe can go on and end. A child
// still running at the deadline is killed and gets -1. The status is remembered, so later calls do
// not wait for the reaped id again, and the call returns only when both streams have ended.
int BackgroundProcess::wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!m_status) {
        int st = 0;
        const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &st, 0);
            m_status = -1;
            break;
        }
        pump(20);
    }
    while (m_out >= 0 || m_errfd >= 0) pump(100);
    return *m_status;
}

// A child that does not end on SIGTERM is killed by wait() when its time limit passes.
int BackgroundProcess::stop() {
    if (!m_status) ::kill(m_pid, SIGTERM);
    return wait();
}

std::optional<int> own_process_group() { return static_cast<int>(::getpgrp()); }

// The child is reaped before its id is returned; until then it would remain as a zombie and the id
// would still name a process.
int ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The bound matters because kill treats 0 as the caller's own process group and -1 as every
// process it may signal, while 1 is init. The other signalling helpers keep the same bound.
bool kill_process(int pid) { return pid > 1 && ::kill(pid, SIGKILL) == 0; }

bool crash_process(int pid) { return pid > 1 && ::kill(pid, SIGSEGV) == 0; }

// Through exec the program keeps the launcher's process id, and "$@" passes the arguments on
// unsplit. The program's path stands in single quotes, so it must not contain one.
fs::path write_launcher(const fs::path& dir, const std::string& stem, const fs::path& program) {
    const fs::path launcher = dir / stem;
    write_text(launcher, "#!/bin/sh\nexec '" + program.string() + "' \"$@\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    return launcher;
}

// The name in the stat line may itself hold spaces and brackets, so the state letter is found from
// the last ')'. In "42 (a) b) S 1" that bracket is at index 8 and the state at 10. A zombie counts
// as ended although its entry is still there.
bool process_alive(int pid) {
    if (pid <= 0) return false;
    const auto stat = process_file_fields(pid, "stat");
    if (!stat || stat->empty()) return false;
    const std::string& line = stat->front();
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

namespace {

// The state letter of the process's entry in /proc ('T' when stopped); none once it has ended.
std::optional<char> process_state(int pid) {
    const auto stat = process_file_fields(pid, "stat");
    if (!stat || stat->empty()) return std::nullopt;
    const std::string& line = stat->front();
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

}  // namespace

// An ended process has no state, and value_or('T') then finishes the wait at once instead of using
// up the 20 seconds; process_alive turns that case into false.
bool pause_process(int pid) {
    if (pid <= 1 || ::kill(pid, SIGSTOP) != 0) return false;
    // The signal is only on its way when kill returns: the process runs on until it takes it.
    return wait_until([&] { return process_state(pid).value_or('T') == 'T'; }, 20000) && process_alive(pid);
}

bool continue_process(int pid) { return pid > 1 && ::kill(pid, SIGCONT) == 0; }

// Asks whether a one-byte write lock could be placed at the line's offset. A write lock conflicts
// with shared and exclusive locks alike, so either counts as taken. A missing file or a symbolic
// link gives false, and O_NONBLOCK keeps the open from waiting on a FIFO.
bool lock_line_taken(const fs::path& lock_file, LockLineOf kind) {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // Zeroed because the open-file-description lock commands require l_pid to be 0.
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(kind == LockLineOf::file_lock ? lock_line::FILE_LOCK_OFFSET
                                                                      : holder_lock::QUEUE_OFFSET);
    region.l_len = 1;
    // F_OFD_GETLK only looks: nothing is taken.
    const bool taken = ::fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
    ::close(fd);
    return taken;
}

// Compares only the folder of the running executable, not its file name. fs::equivalent accepts
// different spellings of the same folder.
bool process_runs_program(int pid, const fs::path& folder) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && process_alive(pid) && fs::equivalent(exe.parent_path(), folder, ec);
}

// The read end comes first, then the write end; the caller closes both.
std::optional<std::pair<int, int>> make_descriptor_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return std::pair{fds[0], fds[1]};
}

void close_descriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

// Gives a descriptor in this process for the same open file as the target's, so the offset is
// shared and the file stays open even if the target closes its own. The caller closes the copy; -1
// means not found or not permitted.
int copy_descriptor_of(int pid, const fs::path& file) {
    std::error_code ec;
    // The links in /proc show resolved paths, so the wanted path has to be resolved before the
    // comparison.
    const fs::path wanted = fs::weakly_canonical(file, ec);
    if (ec) return -1;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) != wanted || link_ec) continue;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return -1;
        const int copy =
            static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(it->path().filename().string()), 0));
        ::close(pidfd);
        return copy;
    }
    return -1;
}

// Reads to the end of the stream, so on a pipe it blocks until every write end is closed,
// including one held by the caller.
std::string read_descriptor(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Asks for the number of waiting bytes without consuming them.
int descriptor_bytes_ready(int fd) {
    int held = 0;
    return ::ioctl(fd, FIONREAD, &held) == 0 ? held : 0;
}

bool stop_requests_reach_children() { return true; }

bool request_stop(int pid) { return pid > 1 && ::kill(pid, SIGTERM) == 0; }

bool give_to_another_user(const fs::path& path) {
    // Changing the owner needs root; the numeric id needs no existing account.
    return ::geteuid() == 0 && ::chown(path.c_str(), 54321, 54321) == 0;
}

bool make_fifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

int exit_status_under_memory_bound(std::uint64_t extra_bytes, const std::function<int()>& body) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    if (pages == 0) throw std::runtime_error("cannot read /proc/self/statm");
    // The first field of statm is the total address space in pages. With 1000 pages of 4096 bytes
    // and 1048576 extra bytes the limit is 4096000 + 1048576 = 5144576.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + static_cast<rlim_t>(extra_bytes);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Set in the child only, so this process keeps its own limits.
        const struct rlimit bound { limit, limit };
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string stderr_of_child(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // Text still buffered at the fork would be copied into the child and written again there.
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        body();
        // _exit does not flush stdio buffers, so this has to happen first.
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Read before waiting: a child that writes more than the pipe holds would otherwise block and
    // never end.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::vector<std::pair<std::string, std::function<bool(int)>>> stop_requests() {
    const auto by = [](int signal_number) {
        // The signal number is captured by value because the returned function outlives the call
        // that made it.
        return [signal_number](int pid) { return pid > 1 && ::kill(pid, signal_number) == 0; };
    };
    return {{"SIGTERM", by(SIGTERM)}, {"SIGINT", by(SIGINT)}, {"SIGHUP", by(SIGHUP)}};
}

BlockedWriter::BlockedWriter(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // One page, filled up before the program starts.
    if (::fcntl(out[1], F_SETPIPE_SZ, 4096) <= 0 || ::fcntl(out[1], F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error("pipe set-up failed");
    const std::string filler(4096, 'x');
    // The non-blocking mode lets this loop end once the pipe is full. It is cleared afterwards
    // because the flag belongs to the open pipe and the child shares it: its writes would fail
    // instead of blocking.
    while (::write(out[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    RunOptions options;
    m_pid = fork_exec(program, args, options, devnull, out[1], devnull);
    ::close(devnull);
    ::close(out[1]);
    // Kept open and unread: with no reader left, the program's write would fail rather than block.
    m_read = out[0];
}

BlockedWriter::~BlockedWriter() {
    kill_and_reap();
    if (m_read >= 0) ::close(m_read);
}

// wchan names the kernel function in which the process sleeps, such as pipe_write.
bool BlockedWriter::blocked_on_output() const {
    const auto where = process_file_fields(m_pid, "wchan");
    return where && !where->empty() && where->front().find("pipe") != std::string::npos;
}

void BlockedWriter::kill_and_reap() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Makes a second call do nothing, so the destructor may follow an explicit kill and cannot
    // signal a reused id.
    m_pid = -1;
}

std::optional<unsigned> posix_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

NoBirthTimeMount::NoBirthTimeMount(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    // Mounting needs privileges; without them m_mounted is false and the folder stays an ordinary
    // one.
    m_mounted = ::mount("none", dir.c_str(), "ramfs", 0, "mode=0700") == 0;
}

NoBirthTimeMount::~NoBirthTimeMount() {
    // MNT_DETACH takes the mount out of the tree even while files in it are still open.
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
}

bool AgeableFolder::ready() const { return m_mount.mounted(); }

void age_file(const fs::path& file, std::chrono::seconds age) {
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(talvo::now() - age));
}


// Inode numbers are unique only within one file system, so compare only files on the same one.
std::optional<std::uint64_t> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}


namespace {
// SIGPIPE's disposition while a test writes into a pipe of its own.
void (*g_saved_sigpipe)(int) = SIG_DFL;
// Counts the living StandardInputPipe objects: the first saves the disposition and the last
// restores it. A nested object would otherwise save SIG_IGN as the original.
int g_sigpipe_holders = 0;
}  // namespace

StandardInputPipe::StandardInputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_read = fds[0];
    m_write = fds[1];
    // A write after the reader went away fails instead of ending the test program.
    if (g_sigpipe_holders++ == 0) g_saved_sigpipe = ::signal(SIGPIPE, SIG_IGN);
    // Taken before descriptor 0 is replaced, so that restore() can copy it back.
    m_saved = ::dup(0);
    if (m_saved < 0 || ::dup2(fds[0], 0) < 0) throw std::runtime_error("dup failed");
}

StandardInputPipe::~StandardInputPipe() {
    restore();
    close_writer();
    ::close(static_cast<int>(m_read));
    if (--g_sigpipe_holders == 0) ::signal(SIGPIPE, g_saved_sigpipe);
}

// Continues after partial writes and interruptions. On any other failure it returns the count so
// far, so a result below text.size() means the text was cut short.
std::size_t StandardInputPipe::write(std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(static_cast<int>(m_write), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

void StandardInputPipe::close_writer() {
    if (m_write >= 0) ::close(static_cast<int>(m_write));
    // Lets the destructor call this again without closing a descriptor number that has since been
    // reused.
    m_write = -1;
}

void StandardInputPipe::restore() {
    // Runs once only: m_saved is closed below, and its number may later belong to another file.
    if (m_restored) return;
    m_restored = true;
    ::dup2(static_cast<int>(m_saved), 0);
    ::close(static_cast<int>(m_saved));
}

// Needs the writer closed first, since reading an empty pipe that still has a writer blocks. If
// input is left, the probe consumes one byte of it.
bool StandardInputPipe::read_to_its_end() const {
    char probe = 0;
    return ::read(static_cast<int>(m_read), &probe, 1) == 0;
}

StandardInputFile::StandardInputFile(const fs::path& path) {
    m_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_file < 0) throw std::runtime_error("open failed: " + path.string());
    m_saved = ::dup(0);
    if (m_saved < 0 || ::dup2(static_cast<int>(m_file), 0) < 0) throw std::runtime_error("dup failed");
}

StandardInputFile::~StandardInputFile() {
    restore();
    ::close(static_cast<int>(m_file));
}

void StandardInputFile::restore() {
    if (m_restored) return;
    m_restored = true;
    ::dup2(static_cast<int>(m_saved), 0);
    ::close(static_cast<int>(m_saved));
}

// The descriptor shares its offset with the standard input it stood in as.
std::uint64_t StandardInputFile::position() const {
    // Still answers after restore(), because m_file stays open until the destructor.
    return static_cast<std::uint64_t>(::lseek(static_cast<int>(m_file), 0, SEEK_CUR));
}

void shut_down_sending(int socket_fd) { ::shutdown(socket_fd, SHUT_WR); }

Socket connect_without_using(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return socket;
}

// Returns the child's id, and the caller has to reap it. A body that throws gives status 1. _exit
// keeps the child from running the test program's exit handlers and static destructors.
int fork_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return child;
}

// True only if the body returned true and the child exited within 20 seconds. The successful
// waitpid inside the wait also reaps the child, so only one that overran is killed and waited for.
bool ends_by_itself(const std::function<bool()>& body) {
    const pid_t child = fork_child([&] { return body() ? 0 : 1; });
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int wait_child(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// WNOWAIT leaves the ended child to be reaped later, for example by wait_child. With WNOHANG the
// call also succeeds when nothing has ended; si_pid then stays 0, so it is compared with the id.
bool child_ended(int pid) {
    siginfo_t ended{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
}

OtherUser::OtherUser() {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/useradd")) return;
    // The process id in the name keeps test programs that run at the same time from colliding. An
    // empty m_name means that no account was made and none is to be deleted.
    m_name = "talvot" + std::to_string(::getpid());
    auto made =
        run_program("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", m_name});
    if (made.exit_code != 0) {
        m_name.clear();
        return;
    }
    if (const passwd* entry = ::getpwnam(m_name.c_str())) {
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
}

OtherUser::~OtherUser() {
    if (!m_name.empty()) run_program("/usr/sbin/userdel", {m_name});
}

int OtherUser::run_as(const std::function<int()>& body) const {
    return fork_child([&] {
        // The order matters: changing the groups needs the privileges that setuid gives up. Status
        // 100 reports that the switch failed and the body did not run.
        const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(m_gid) == 0 && ::setuid(m_uid) == 0;
        return became ? body() : 100;
    });
}

bool write_descriptor(int fd, std::string_view bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Blocks until `count` bytes have come or the stream ends or fails; in the latter cases the result
// is shorter than asked for.
std::string read_descriptor_bytes(int fd, std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::vector<int> listed_process_ids() {
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Nine digits at most keeps stoi within int: 999999999 is below 2147483647. Entries that
        // are not numbers, such as "self", are skipped.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(std::stoi(name));
    }
    return pids;
}

std::optional<std::vector<std::string>> process_file_fields(int pid, std::string_view file) {
    // Plain reads: a stream's buffer throws when a read fails after the open, which is what a
    // process that ends meanwhile makes the next read do (ESRCH).
    const auto read = read_file("/proc/" + std::to_string(pid) + "/" + std::string(file));
    if (!read) return std::nullopt;
    const std::string& text = *read;
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
        // A text without a NUL, such as a stat line, becomes one field. "a\0\0b" gives "a", "" and
        // "b", while a closing NUL adds no empty field.
        const std::size_t end = std::min(text.find('\0', start), text.size());
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::vector<int> talvo_processes_of_home(const fs::path& home) {
    // Compared as a whole entry, so a process whose QEL_HOME spells the same folder differently is
    // not found.
    const std::string entry = "QEL_HOME=" + home.string();
    std::vector<int> pids;
    for (const int pid : listed_process_ids()) {
        if (pid == ::getpid()) continue;
        // A zombie has no arguments left; the program is known by its executable's file name (a
        // copy installed elsewhere counts), else by its first argument's.
        const auto argv = process_file_fields(pid, "cmdline");
        if (!argv || argv->empty()) continue;
        std::error_code link_ec;
        std::string program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec).filename().string();
        if (link_ec) program = fs::path(argv->front()).filename().string();
        // The kernel adds " (deleted)" to the link once the executable has been removed while it
        // still runs.
        if (program != "talvo" && program != "talvo (deleted)") continue;
        const auto env = process_file_fields(pid, "environ");
        if (env && std::find(env->begin(), env->end(), entry) != env->end()) pids.push_back(pid);
    }
    return pids;
}

}  // namespace talvo::test
