/*
 * Starts benchmark children on POSIX systems with posix_spawn and measures their wall time, peak
 * memory and CPU time. A Child wires descriptors 0 to 2, starts the clock just before the spawn
 * and feeds the input; its wait() stops the clock at the reap, then joins the writer thread and
 * reads the launcher's report if there is one. A LineWatcher reads a pipe in its own thread and
 * stores timed lines under a mutex shared with its callers. RunningPoll joins the two, and relies
 * on this process closing its write ends, since otherwise the watchers would never see the end of
 * the output.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "common/records/paths.hpp"

extern char** environ;

namespace talvo::bench {
namespace {

// This process's environment with the changes applied, in the form execve takes.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    // A map holds one value per name, so a change replaces the inherited variable and never adds a
    // second entry for it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Only the first equals sign splits an entry: "A=b=c" is the variable A with the value
        // "b=c".
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& change : changes) {
        const auto eq = change.find('=');
        if (eq == std::string::npos) vars.erase(change);
        else vars[change.substr(0, eq)] = change.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings themselves, so `texts` must outlive the result and stay
// unchanged while it is used. The closing null ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// One write may take only part of the text, so the loop goes on with the rest. An interrupted
// write is tried again; other errors end the writing without a message.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the child stopped reading
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

const char* talvo_bin() { return TALVO_BIN; }

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

fs::path null_input() { return "/dev/null"; }

TempDir::TempDir(std::string_view prefix) {
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in this very buffer, so afterwards `tmpl` holds the name
    // of the folder it made.
    std::string tmpl = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
    m_path = tmpl;
}

TempDir::~TempDir() {
    // The error_code form does not throw on a file system error, which would end the program from
    // within a destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

// A child ended by a signal is not ok, whatever the signal.
bool Finished::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Child::Child(const std::vector<std::string>& args, const Io& io) {
    // A child that stops reading its input must not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int feed[2] = {-1, -1};
    if (io.input) {
        // Both ends close on exec, and dup2 leaves only the copy on descriptor 0 open in the
        // child. If the child kept the write end, it would never see the end of its own input.
        if (::pipe2(feed, O_CLOEXEC) != 0) die("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, io.input_file ? io.input_file->c_str() : "/dev/null", O_RDONLY, 0);
    }
    if (io.out >= 0) posix_spawn_file_actions_adddup2(&actions, io.out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (io.err >= 0) posix_spawn_file_actions_adddup2(&actions, io.err, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const std::string program = io.program ? *io.program : io.floor_probe ? FLOOR_PROBE : TALVO_BIN;
    std::vector<std::string> argv_texts;
    int report[2] = {-1, -1};
    if (io.own_memory) {
        if (::pipe2(report, O_CLOEXEC) != 0) die("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, report[1], 3);
        // The launcher gets the program's path first, then the argument vector meant for the
        // program: launcher, path, "talvo", "--version". Without the launcher the vector is just
        // "talvo", "--version".
        argv_texts = {RSS_LAUNCHER, program};
    }
    argv_texts.emplace_back(io.program       ? fs::path(*io.program).filename().string()
                            : io.floor_probe ? "floor_probe"
                                             : "talvo");
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = child_environment(io.env);
    // Taken only after the last insertion, because growing the vector could move the strings and
    // leave these pointers dangling.
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    // A large input is copied for the writer thread before the clock starts: the host writes a
    // record it already holds, so our own copy is no part of the child's cost.
    std::string large_input;
    // This limit must match the test below that picks the writer: 4096 bytes are written directly,
    // 4097 go to the thread, which would send an empty text had the copy not been made here.
    if (io.input && io.input->size() > 4096) large_input = *io.input;
    m_start = Clock::now();
    const int rc = ::posix_spawn(&m_pid, io.own_memory ? RSS_LAUNCHER : program.c_str(), &actions, nullptr, argv.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number and does not promise to set errno.
    if (rc != 0) die(std::string("posix_spawn: ") + std::strerror(rc));
    // Our copy of the write end has to go, or the read in wait() would never come to an end.
    if (io.own_memory) {
        ::close(report[1]);
        m_report = report[0];
    }
    // With our read end closed, a write fails once the child is gone; were it open, a writer with
    // a full pipe would block for ever.
    if (io.input) {
        ::close(feed[0]);
        const int fd = feed[1];
        if (io.input->size() <= 4096) {
            write_all(fd, *io.input);
            ::close(fd);
        } else {
            // The thread owns both the text and the descriptor, so `io` need not outlive the
            // constructor. Closing the descriptor is what tells the child that its input is
            // complete.
            m_writer = std::thread([fd, text = std::move(large_input)] {
                write_all(fd, text);
                ::close(fd);
            });
        }
    }
}

Child::~Child() {
    // Done before wait(), which would otherwise look for the report of a killed launcher and stop
    // the benchmark over its absence.
    if (m_report >= 0) {
        ::close(m_report);  // a child nobody waited for reports nothing
        m_report = -1;
    }
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        (void)wait();
    }
    if (m_writer.joinable()) m_writer.join();
}

void Child::terminate() {
    // Once a child is reaped its process id may belong to another process, so no signal is sent
    // then.
    if (!m_reaped && m_pid > 0) ::kill(m_pid, SIGKILL);
}

// To be called once: after the reap there is no such child left, and a second wait4 would fail and
// stop the benchmark.
Finished Child::wait() {
    Finished out;
    rusage usage{};
    while (::wait4(m_pid, &out.status, 0, &usage) < 0)
        if (errno != EINTR) die("wait4 failed");
    // Read straight after the reap, so joining the writer and reading the report are not part of
    // the figure.
    out.wall_us = micros(Clock::now() - m_start);
    m_reaped = true;
    out.max_rss_kib = usage.ru_maxrss;
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    out.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    if (m_writer.joinable()) m_writer.join();
    if (m_report >= 0) {
        // The launcher's report on the child it ran.
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = ::read(m_report, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        ::close(m_report);
        m_report = -1;
        long rss = 0, user_us = 0, system_us = 0;
        // The report is peak memory, user and system microseconds, and replaces the figures wait4
        // gave for the launcher. "2048 1500 500" becomes 2048 KiB and 2 ms.
        if (std::sscanf(text.c_str(), "%ld %ld %ld", &rss, &user_us, &system_us) != 3) die("rss_launcher gave no report");
        out.max_rss_kib = rss;
        out.cpu_ms = static_cast<double>(user_us + system_us) / 1e3;
    }
    return out;
}

double run_bare(const std::string& program, const std::vector<std::string>& args, ExitStatus exit_status) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    auto argv = pointers(store);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) die("cannot start " + program + ": " + std::strerror(spawned));
    char buffer[4096];
    // Emptying the pipe before waitpid keeps a talkative child from blocking on a full one. The
    // end is seen because our own write end was closed above.
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double wall = micros(Clock::now() - start);
    // ExitStatus::any forgives a non-zero status but not an end by a signal.
    if (!WIFEXITED(status) || (exit_status == ExitStatus::must_be_zero && WEXITSTATUS(status) != 0))
        die(program + " exited abnormally");
    return wall;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    die("no VmHWM for process " + std::to_string(pid));
}

// The thread starts at once and uses the other members, so m_thread must stay the last one
// declared in the class.
LineWatcher::LineWatcher(int fd) : m_fd(fd), m_thread([this] { read_all(); }) {}

// The join waits for the end of input, so this blocks while any process still holds the write end.
// The descriptor is closed only when the thread no longer reads it.
LineWatcher::~LineWatcher() {
    m_thread.join();
    ::close(m_fd);
}

void LineWatcher::read_all() {
    std::string partial;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Taken before the lock, so that waiting for a caller to release it does not make the
        // lines look later. Lines from one read share this time.
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        if (n <= 0) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        partial.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // After "ab\ncd\nef" the lines "ab" and "cd" are stored and "ef" stays in `partial` until
        // its newline arrives.
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
            m_lines.emplace_back(partial.substr(start, nl - start), now);
            start = nl + 1;
        }
        partial.erase(0, start);
        m_changed.notify_all();
    }
}

RunningPoll::RunningPoll(const std::string& id, const std::string& session_id) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
    Io io;
    io.out = out[1];
    io.err = err[1];
    m_child.emplace(std::vector<std::string>{"poll", id, "listen", "--setup", "--session-id", session_id}, io);
    ::close(out[1]);
    ::close(err[1]);
    m_out.emplace(out[0]);
    m_err.emplace(err[0]);
    std::size_t cursor = 0;
    // READY is looked for on standard error, with a cursor of its own, so the search begins at the
    // first line.
    if (!m_err->await("READY:" + id, 1, cursor, Clock::now() + std::chrono::seconds(30)))
        die("poll " + id + " did not report READY");
}

RunningPoll::~RunningPoll() { (void)stop(); }

Finished RunningPoll::stop() {
    // The stored result makes further calls harmless, the destructor's among them. The child is
    // reaped before the watchers go, because their destructors wait for its outputs to close.
    // After this out() has no watcher to return.
    if (!m_finished) {
        ::kill(m_child->pid(), SIGTERM);
        m_finished = m_child->wait();
        // Both watchers end with the child's outputs.
        m_out.reset();
        m_err.reset();
    }
    return *m_finished;
}

}  // namespace talvo::bench
