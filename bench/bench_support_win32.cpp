// The Windows side of what the benchmarks share, for those that run there (send_to_line_bench and
// hook_check_bench): children started with CreateProcessW on the UTF-16 command line, their
// standard streams C runtime descriptors over system pipes. The figures of memory and of a bare
// run are POSIX-only.
#include "bench_support.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "common/records/paths.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace talvo::bench {
namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units carry over one by one.
std::wstring wide(std::string_view text) {
    const std::u16string u = utf8_to_utf16(text);
    return std::wstring(u.begin(), u.end());
}

// A pipe as two descriptors that no child inherits until one is handed to it.
void make_pipe(int fds[2]) {
    // Binary mode keeps the C runtime from translating line ends, so the bytes pass through
    // unchanged.
    if (::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) die("pipe failed");
}

// The handle still belongs to the descriptor: it is closed with _close on the descriptor, not with
// CloseHandle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Changes the handle itself, not a copy; the Child constructor takes the flag off again after the
// start.
HANDLE inheritable(HANDLE h) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

// The handle is inheritable from the outset, and the caller has to close it.
HANDLE null_device(bool for_reading) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // _write takes an unsigned count and returns an int, so at most 1048576 bytes go out per
        // call and the loop sends the rest.
        const int n = ::_write(fd, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1 << 20)));
        if (n <= 0) return;  // the child stopped reading
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

const char* talvo_bin() { return TALVO_BIN; }

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime and the system each keep an environment, so both are changed. Children get the
    // system's, where a null value removes the variable.
    const std::wstring key = wide(name);
    (void)::_wputenv_s(key.c_str(), value ? wide(*value).c_str() : L"");
    ::SetEnvironmentVariableW(key.c_str(), value ? wide(*value).c_str() : nullptr);
}

fs::path null_input() { return "NUL"; }

TempDir::TempDir(std::string_view prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random() % 1000000000ULL));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name in use leads
        // to another attempt and never to sharing, and later deleting, someone else's folder.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    die("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

// Here the status is the plain exit code, not the encoded value that waitpid gives.
bool Finished::ok() const { return status == 0; }

Child::Child(const std::vector<std::string>& args, const Io& io) {
    // Refused before any handle is opened, so that a benchmark does not report figures for a setup
    // it did not get.
    if (io.own_memory || io.floor_probe || io.program || !io.env.empty())
        die("memory figures, the floor probe, other programs and environment changes are POSIX-only");
    int feed[2] = {-1, -1};
    // `opened_in` and `null_out` mark the handles opened here, which must be closed here. Handles
    // taken from descriptors stay with their descriptors.
    HANDLE in = nullptr, opened_in = nullptr, out = nullptr, err = nullptr, null_out = nullptr;
    if (io.input) {
        make_pipe(feed);
        in = inheritable(handle_of(feed[0]));
    } else if (io.input_file && *io.input_file != null_input()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        opened_in = ::CreateFileW(io.input_file->c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
        if (opened_in == INVALID_HANDLE_VALUE) die("cannot open " + path_to_utf8(*io.input_file));
        in = opened_in;
    } else {
        in = opened_in = null_device(true);
    }
    // One null device handle serves both outputs when neither has a descriptor.
    if (io.out < 0 || io.err < 0) null_out = null_device(false);
    out = io.out >= 0 ? inheritable(handle_of(io.out)) : null_out;
    err = io.err >= 0 ? inheritable(handle_of(io.err)) : null_out;

    const std::u16string line = build_command_line(TALVO_BIN, args);
    // CreateProcessW may write into the command line it is given, so it needs a buffer of our own
    // that can be changed.
    std::wstring command(line.begin(), line.end());
    STARTUPINFOW info{};
    info.cb = sizeof info;
    // Without this flag the three handles below would be ignored. They must also be inheritable,
    // and the call must pass TRUE for inheritance.
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = in;
    info.hStdOutput = out;
    info.hStdError = err;
    PROCESS_INFORMATION pi{};
    m_start = Clock::now();
    // With no application name given, the system takes the program from the first part of the
    // command line.
    const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                     &info, &pi);
    // What the child inherited is no longer inheritable, so the next child does not get it too.
    for (HANDLE h : {in, out, err})
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    // The child has its own copies by now, so closing ours does not affect it.
    if (opened_in != nullptr) ::CloseHandle(opened_in);
    if (null_out != nullptr) ::CloseHandle(null_out);
    if (!ok) die("CreateProcessW failed");
    ::CloseHandle(pi.hThread);
    m_pid = static_cast<pid_t>(pi.dwProcessId);
    // The open handle keeps the exit code and the times available after the child has ended, until
    // wait() has read them.
    m_process = pi.hProcess;
    // Our read end is closed so that writing fails once the child has gone and the thread can
    // finish. The thread takes input of any size and owns its copy of the text.
    if (io.input) {
        ::_close(feed[0]);
        const int fd = feed[1];
        m_writer = std::thread([fd, text = *io.input] {
            write_all(fd, text);
            ::_close(fd);
        });
    }
}

Child::~Child() {
    // The constructor may have left no process, and a reaped one has a closed handle; neither may
    // be passed to TerminateProcess.
    if (!m_reaped && m_process != nullptr) {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
        (void)wait();
    }
    if (m_writer.joinable()) m_writer.join();
}

Finished Child::wait() {
    const HANDLE process = static_cast<HANDLE>(m_process);
    Finished done;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) die("wait failed");
    // Read before the exit code, the times and the join of the writer, so that none of these
    // counts as the child's time.
    done.wall_us = micros(Clock::now() - m_start);
    // Starts as a failure: if the exit code cannot be read, ok() is false.
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    done.status = static_cast<int>(code);
    FILETIME created, ended, kernel, user;
    if (::GetProcessTimes(process, &created, &ended, &kernel, &user)) {
        const auto ms = [](const FILETIME& t) {
            // A FILETIME counts steps of 100 ns in two 32-bit halves. With a high half of 0, 25000
            // steps divided by 1e4 are 2.5 ms.
            return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
        };
        done.cpu_ms = ms(kernel) + ms(user);
    }
    if (!m_reaped) ::CloseHandle(process);
    // From here on terminate() and the destructor leave the handle alone, since it has just been
    // closed.
    m_reaped = true;
    if (m_writer.joinable()) m_writer.join();
    return done;
}

void Child::terminate() {
    if (!m_reaped && m_process != nullptr) ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
}

// die() does not return, so no value is needed after it.
double run_bare(const std::string&, const std::vector<std::string>&, ExitStatus) { die("run_bare is POSIX-only"); }

long peak_rss_kib(pid_t) { die("peak_rss_kib is POSIX-only"); }

LineWatcher::LineWatcher(int fd) : m_fd(fd), m_thread([this] { read_all(); }) {}

LineWatcher::~LineWatcher() {
    // The reader must have finished before its descriptor is closed. It finishes only when every
    // write end is closed, so the child has to be gone first or this waits.
    m_thread.join();
    ::_close(m_fd);
}

void LineWatcher::read_all() {
    std::string partial;
    char chunk[65536];
    for (;;) {
        const int n = ::_read(m_fd, chunk, sizeof chunk);
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        // Both the end of the pipe and an error end the watching. Waiting callers are woken so
        // that they need not sit out their deadline.
        if (n <= 0) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        partial.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
            std::string text = partial.substr(start, nl - start);
            // The pipe passes "\r\n" through untouched, so the carriage return is dropped here:
            // "READY:a\r\n" is stored as "READY:a", the same text as on the other systems.
            if (text.ends_with('\r')) text.pop_back();
            m_lines.emplace_back(std::move(text), now);
            start = nl + 1;
        }
        // Only the start of an unfinished line is kept, to be completed by the next read.
        partial.erase(0, start);
        m_changed.notify_all();
    }
}

RunningPoll::RunningPoll(const std::string& id, const std::string& session_id) {
    int out[2], err[2];
    make_pipe(out);
    make_pipe(err);
    Io io;
    io.out = out[1];
    io.err = err[1];
    m_child.emplace(std::vector<std::string>{"poll", id, "listen", "--setup", "--session-id", session_id}, io);
    ::_close(out[1]);
    ::_close(err[1]);
    // The watchers take over the read ends. Our write ends were closed just above, so the child's
    // copies alone keep the pipes open.
    m_out.emplace(out[0]);
    m_err.emplace(err[0]);
    std::size_t cursor = 0;
    // Both outputs are already being read at this point, so the child cannot block on a full pipe
    // before it reports READY.
    if (!m_err->await("READY:" + id, 1, cursor, Clock::now() + std::chrono::seconds(60)))
        die("poll " + id + " did not report READY");
}

RunningPoll::~RunningPoll() { (void)stop(); }

// Windows has no SIGTERM to send: the listener is ended outright (the benchmark's home goes with
// it).
Finished RunningPoll::stop() {
    if (!m_finished) {
        m_child->terminate();
        m_finished = m_child->wait();
        // The watchers' destructors join threads that read until the pipes close, so they come
        // after the child has been ended and reaped.
        m_out.reset();
        m_err.reset();
    }
    return *m_finished;
}

}  // namespace talvo::bench
