// The system side of the test support on Windows: temporary folders, the environment, child
// processes with their streams. Captured runs go through the platform layer's deadline run;
// background processes keep their output pipes open while the test reads them.
#include "test_support.hpp"
#include "git_support.hpp"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <random>

#include <process.h>
#include <stdlib.h>
#include <stdexcept>

#include "common/base/clock.hpp"
#include "platform/lock_line.hpp"
#include "platform/socket.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace talvo::test {
namespace {

// On Windows wchar_t is 16 bits wide, so the UTF-16 units are copied one to one and surrogate
// pairs stay intact.
std::wstring wide(std::string_view text) {
    const std::u16string u = utf8_to_utf16(text);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) { return utf16_to_utf8(std::u16string(text.begin(), text.end())); }

// Under the emulator a start sometimes fails with "access denied" while many processes start at
// once (the new process dies while it is being set up, before it has run anything of its own), a
// failure Windows itself has no counterpart of. The suites' own starts try again then, a few times;
// what the program under test starts is left as it is.
template <typename Start>
auto start_retrying_refusals(Start start) {
    // The start function returns a pair: something that tests true once started, and the system
    // error code. Only "access denied" is tried again, after pauses of 50, 100 and 150 ms. The
    // fourth result goes back whatever it is, so callers still have to check for failure.
    for (int attempt = 1;; ++attempt) {
        auto started = start();
        if (started.first || started.second != ERROR_ACCESS_DENIED || attempt == 4) return started;
        ::Sleep(50 * attempt);
    }
}

// An unset variable gives nullopt and a variable set to nothing gives an empty string. ScopedEnv
// depends on the difference when it puts the old state back.
std::optional<std::string> get_env(const std::string& name) {
    const std::wstring key = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        // The call returns the length without the closing NUL when the value fits, but the size
        // including it when it does not. A value of 300 characters first gives 301, the buffer
        // grows to 301, and the second round gives 300, which is below the size and ends the loop.
        // Looping also covers a value that grows between two calls.
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Zero can mean a missing variable or an empty value. The last error was cleared before
        // the call, so an older code cannot be mistaken for this call's answer.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) return narrow(std::wstring_view(value.data(), n));
        value.resize(n);
    }
}

// Both copies of the environment: the C runtime's (getenv, the time zone's TZ) and the system's
// (what the platform layer reads and children inherit). The runtime's copy cannot hold an empty
// value; the system's can.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring key = wide(name);
    (void)::_wputenv_s(key.c_str(), value ? wide(*value).c_str() : L"");
    // This has to come after the runtime's call: _wputenv_s takes an empty string as a removal and
    // passes that on to the system's copy. Setting the system's copy last brings an empty value
    // back there.
    if (value) ::SetEnvironmentVariableW(key.c_str(), wide(*value).c_str());
    else ::SetEnvironmentVariableW(key.c_str(), nullptr);
}

// The parent's environment with the options' changes (names compared as the system does).
std::vector<std::pair<std::string, std::string>> child_environment(const RunOptions& options) {
    std::vector<std::pair<std::string, std::string>> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block != nullptr) {
        // The block is a run of NUL-terminated strings closed by an empty one, so each step skips
        // the string's length plus its NUL, and a NUL at the start of an entry ends the walk.
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::string entry = narrow(p);
            // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
            const auto eq = entry.find('=', 1);
            // For "=C:=C:\dir" the search from index 1 finds the second '=' at 3, which gives the
            // name "=C:" and the value "C:\dir". An entry without such a separator is left out.
            if (eq == std::string::npos) continue;
            const std::string name = entry.substr(0, eq);
            // Any change to a name drops the inherited entry, whether it sets or removes the
            // variable. The loop below adds back only changes that carry a value, so a removal
            // needs no step of its own.
            const bool changed = std::any_of(options.env.begin(), options.env.end(),
                                             [&](const auto& change) { return env_key_eq(change.first, name); });
            if (!changed) entries.emplace_back(name, entry.substr(eq + 1));
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : options.env)
        if (value) entries.emplace_back(name, *value);
    return entries;
}

// Clearing the slot makes a second call harmless. It is also how the rest of BackgroundProcess
// knows a pipe has ended or a held thread has been let go.
void close_handle(void*& handle) {
    if (handle != nullptr) ::CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
}

// An inheritable write end and a private read end.
void make_pipe(HANDLE& read_end, HANDLE& write_end) {
    // CreatePipe applies one inherit setting to both ends, so both start out inheritable and the
    // read end has the flag taken away afterwards. The child must get the write end to use it as a
    // standard stream, but has no use for the reader.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &sa, 1 << 16)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

// Picks random names below 100000000000 under the system's temporary folder until one can be
// created, and gives up with an exception after 100 tries.
TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("talvo-test-" + std::to_string(random() % 100000000000ULL));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so creating is itself
        // the test for a free name. Two test processes that draw the same number cannot both take
        // the folder.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value must be read before the new one is set. A nullopt kept here makes the
    // destructor remove the variable again rather than leave it empty.
    m_old = get_env(m_name);
    set_env(m_name, value);
}

ScopedEnv::~ScopedEnv() { set_env(m_name, m_old); }

// Takes an exclusive lock on a byte range without waiting. m_handle is set only once the lock is
// held. If the file cannot be opened or the range is already locked, no exception is thrown and
// the destructor has nothing to undo.
RangeLock::RangeLock(const fs::path& file, std::uint64_t offset, std::uint64_t length)
    : m_offset(offset), m_length(length) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    // The 64-bit offset travels in two 32-bit halves: 0x100000002 becomes Offset 2 and OffsetHigh
    // 1. The length is split the same way.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                     static_cast<DWORD>(length >> 32), &at)) {
        m_handle = handle;
    } else {
        ::CloseHandle(handle);
    }
}

RangeLock::~RangeLock() {
    if (m_handle == nullptr) return;
    // Unlocking has to name exactly the range that was locked, which is why the offset and length
    // are kept in members.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(m_offset);
    at.OffsetHigh = static_cast<DWORD>(m_offset >> 32);
    ::UnlockFileEx(m_handle, 0, static_cast<DWORD>(m_length), static_cast<DWORD>(m_length >> 32), &at);
    ::CloseHandle(m_handle);
}

int run_with_own_streams(const std::string& program, const std::vector<std::string>& args) {
    // The C runtime's spawn hands the standard handles down; it joins the arguments as they are,
    // so each goes in quotes (none of ours holds a quote or ends in a backslash).
    const std::wstring path = wide(program);
    std::vector<std::wstring> quoted{L"\"" + path + L"\""};
    for (const auto& arg : args) quoted.push_back(L"\"" + wide(arg) + L"\"");
    // The pointers are taken only after the list of quoted strings is complete. Adding another
    // string could move the earlier ones and leave these pointers dangling.
    std::vector<const wchar_t*> argv;
    for (const auto& arg : quoted) argv.push_back(arg.c_str());
    // The spawn call finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const intptr_t code = ::_wspawnv(_P_WAIT, path.c_str(), argv.data());
    // _P_WAIT makes the call return the program's exit code once it has ended. Every negative
    // result, a failed start among them, is reported as -1.
    return code < 0 ? -1 : static_cast<int>(code);
}

// Runs a program to its end and returns its output. Options that this path cannot honour are
// refused with an exception instead of being ignored. A failed start throws too, while a run past
// its deadline comes back as a result with exit code -1.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    if (options.stdout_fd) throw std::runtime_error("stdout_fd is a POSIX-only option");
    if (options.argv0) throw std::runtime_error("argv0 is an option of a BackgroundProcess only");
    SpawnOptions spawn;
    for (const auto& [name, value] : options.env) spawn.env.push_back({name, value});
    spawn.cwd = options.cwd;
    // An empty text leaves the option unset, so a test cannot ask here for an explicitly empty
    // standard input.
    if (!options.stdin_text.empty()) spawn.stdin_text = options.stdin_text;
    const auto ran = start_retrying_refusals([&] {
        // The result is wrapped as the pair that start_retrying_refusals expects. The error code
        // is read before the result is moved into the pair, since the moved-from object should not
        // be asked for it.
        auto run = spawn_capture_with_deadline(program, args, std::chrono::milliseconds(options.timeout_ms), spawn);
        const DWORD code = run ? ERROR_SUCCESS : static_cast<DWORD>(run.error().sys_errno);
        return std::pair{std::move(run), code};
    }).first;
    if (!ran)
        throw std::runtime_error("could not start " + program + ": " + ran.error().message + " (system error " +
                                 std::to_string(ran.error().sys_errno) + ")");
    RunResult result;
    // On a time-out the exit code in the output is not used. What the program had written so far
    // is still handed over in out and err.
    result.exit_code = ran->timed_out ? -1 : ran->output.exit_code;
    result.out = ran->output.stdout_text;
    result.err = ran->output.stderr_text;
    return result;
}

// Sets up three pipes, fills and closes standard input, starts the child and keeps only the read
// ends of its output. From then on the output moves only when pump() runs, which read_line(),
// wait_for_err() and wait() do for the caller.
BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options) {
    if (options.stdout_fd) throw std::runtime_error("stdout_fd is a POSIX-only option");
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE in_read = nullptr, in_write = nullptr;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    // Standard input is the given text (small enough for the pipe's buffer), then its end.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&in_read, &in_write, &sa, 1 << 16)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    // The text is written before there is a child to read it, so it has to fit into the 64 KiB
    // asked for above. Closing the write end afterwards is what lets the child see the end of its
    // input.
    DWORD written = 0;
    if (!options.stdin_text.empty() &&
        (!::WriteFile(in_write, options.stdin_text.data(), static_cast<DWORD>(options.stdin_text.size()), &written, nullptr) ||
         written != options.stdin_text.size()))
        throw std::runtime_error("stdin text too large for a background process");
    ::CloseHandle(in_write);

    std::u16string line = build_command_line(options.argv0.value_or(program), args);
    // CreateProcessW may write into the command line it is given, so it needs a modifiable buffer
    // of its own.
    std::wstring command(line.begin(), line.end());
    const auto block = build_environment_block(child_environment(options));
    // Without a block the child gets an empty environment, which is two NULs. The length is given
    // explicitly because a string built from the literal alone would stop at the first NUL and be
    // empty.
    std::wstring env_block = block ? std::wstring(block->begin(), block->end()) : std::wstring(L"\0\0", 2);
    const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    // With this flag the child takes its streams from the three handles below. They must be
    // inheritable, and CreateProcessW must be called with inheritance on, as it is here.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    const auto [made, failure] = start_retrying_refusals([&] {
        // The new process group gets the child's pid as its id, which lets stop() send Ctrl-Break
        // to this child without hitting the test itself. The Unicode flag is needed because the
        // environment block holds wide characters.
        const BOOL ok = ::CreateProcessW(wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                                         CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                                             (options.start_held ? CREATE_SUSPENDED : 0),
                                         env_block.data(),
                                         cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        // The error is fetched right after the call, before the closing of the handles below can
        // replace it.
        return std::pair{ok, ok ? DWORD{ERROR_SUCCESS} : ::GetLastError()};
    });
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    // The parent's copies of the child's pipe ends are closed by now, whether or not the start
    // worked. If the parent kept a write end, the pipes would never report their end and wait()
    // would go on draining for ever.
    if (!made) {
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        throw std::runtime_error("CreateProcessW failed for " + program + " (system error " +
                                 std::to_string(failure) + ")");
    }
    // A held child has not run any of its code yet, and its main thread's handle is the only means
    // to start it. It is kept for resume(); otherwise it is of no further use.
    if (options.start_held)
        m_thread = pi.hThread;
    else
        ::CloseHandle(pi.hThread);
    m_pid = static_cast<int>(pi.dwProcessId);
    m_process = pi.hProcess;
    m_out_handle = out_read;
    m_err_handle = err_read;
}

BackgroundProcess::~BackgroundProcess() {
    // A set m_status means wait() has already seen the process end. Any other child is terminated
    // and given up to 10 seconds to go, so that it does not outlive the test and hold on to its
    // files.
    if (!m_status && m_process != nullptr) {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
        ::WaitForSingleObject(static_cast<HANDLE>(m_process), 10000);
    }
    close_handle(m_thread);
    close_handle(m_process);
    close_handle(m_out_handle);
    close_handle(m_err_handle);
}

// Pipes have no readiness wait on Windows: peek both until one has bytes or has ended, or the
// time-out passes.
void BackgroundProcess::pump(int timeout_ms) {
    // The deadline limits only the wait for something to happen. A round that moves bytes or sees
    // a pipe end returns at once, and the callers loop for more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool moved = false;
        // Both pipes are looked at in every round. If only one were read, a child that fills the
        // other would block and never get to write what the test waits for.
        for (void** handle : {&m_out_handle, &m_err_handle}) {
            if (*handle == nullptr) continue;
            DWORD available = 0;
            // The peek fails once the write ends are closed and the pipe is empty. That counts as
            // movement, so callers get to look at the closed handle without waiting out their
            // time.
            if (!::PeekNamedPipe(static_cast<HANDLE>(*handle), nullptr, 0, nullptr, &available, nullptr)) {
                close_handle(*handle);
                moved = true;
                continue;
            }
            if (available == 0) continue;
            char buf[65536];
            DWORD got = 0;
            // Asking for no more than the peek reported keeps ReadFile from blocking. With 100000
            // bytes waiting, this round takes 65536 and a later one the rest.
            if (!::ReadFile(static_cast<HANDLE>(*handle), buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) {
                close_handle(*handle);
            } else {
                (handle == &m_out_handle ? m_out_buf : m_err).append(buf, got);
            }
            moved = true;
        }
        // With both pipes closed nothing more can arrive, so the time-out is not waited for.
        if (moved || (m_out_handle == nullptr && m_err_handle == nullptr)) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        ::Sleep(10);
    }
}

// Returns the next full line of standard output without its line ending, or nullopt on time-out or
// when the output has ended. Bytes after the last newline are not returned as a line; they stay in
// m_out_buf.
std::optional<std::string> BackgroundProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the clock or the pipe is looked at. One pump can bring
        // several lines, and they are handed out one per call, even with a time-out of 0 or after
        // the child has closed its output.
        const auto nl = m_out_buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_out_buf.substr(0, nl);
            m_out_buf.erase(0, nl + 1);
            // "ready\r\n" is returned as "ready". Only one carriage return is dropped, so any
            // others in the line remain.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (m_out_handle == nullptr) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pump(static_cast<int>(left));
    }
}

bool BackgroundProcess::wait_for_err(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search covers all error output gathered so far, and nothing is removed from it. Text
    // that arrived before the call counts, and asking twice for the same text succeeds at once the
    // second time.
    while (m_err.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_err_handle == nullptr) return m_err.find(text) != std::string::npos;
        // Slices of at most 100 ms are enough, since output on either stream ends a pump early.
        // Standard output read on the way goes to its own buffer and stays there for read_line().
        pump(static_cast<int>(std::min<long long>(left, 100)));
    }
    return true;
}

// Returns the exit code, or -1 if the time ran out and the process had to be terminated. It comes
// back only after both pipes have ended, so all output is in the buffers by then; that also
// requires every other process holding a write end to have closed it.
int BackgroundProcess::wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The status is stored once, so later calls skip this loop and return the same value.
    while (!m_status) {
        // The process is polled with no wait and the pipes are pumped in between. Waiting on the
        // process alone could hang, since a child with a full output pipe cannot go on to its
        // exit.
        if (::WaitForSingleObject(static_cast<HANDLE>(m_process), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(static_cast<HANDLE>(m_process), &code);
            m_status = static_cast<int>(code);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
            ::WaitForSingleObject(static_cast<HANDLE>(m_process), 10000);
            // The process itself ends with status 1, but -1 is recorded so that a time-out can be
            // told from an ordinary exit with 1.
            m_status = -1;
            break;
        }
        pump(20);
    }
    while (m_out_handle != nullptr || m_err_handle != nullptr) pump(100);
    return *m_status;
}

void BackgroundProcess::resume() {
    // The handle is there only for a child started held and not yet resumed, so a second call does
    // nothing.
    if (m_thread == nullptr) return;
    ::ResumeThread(static_cast<HANDLE>(m_thread));
    close_handle(m_thread);
}

// The stop request a console program gets on Windows (Ctrl-Break to its process group); a
// process that has not ended after a while is ended.
int BackgroundProcess::stop() {
    // No event is sent once the end has been recorded, because Windows may by then have given the
    // pid to another process.
    if (!m_status) {
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid));
        // The child has 10 seconds to end in its own way. After a forced end, wait() reads the
        // exit code as usual, so the result is then 1 and not the -1 of a time-out.
        if (::WaitForSingleObject(static_cast<HANDLE>(m_process), 10000) != WAIT_OBJECT_0)
            ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
    }
    return wait();
}

std::optional<int> own_process_group() { return std::nullopt; }

// Starts the program for a short run, waits for its end and returns the pid it had. The number
// stands for an ended process only until Windows hands it out again, so it should be used soon.
int ended_pid() {
    const std::u16string line = build_command_line(TALVO_BIN, {"--version"});
    std::wstring command(line.begin(), line.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(wide(TALVO_BIN).c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi))
        throw std::runtime_error("CreateProcessW failed");
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

namespace {

bool terminate_with(int pid, UINT status) {
    // The SYNCHRONIZE right is needed for the wait below; the right to terminate does not include
    // it.
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool ended = ::TerminateProcess(process, status) != 0;
    // TerminateProcess returns before the process is gone; wait (bounded) so that it is.
    if (ended) ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
    return ended;
}

}  // namespace

bool kill_process(int pid) { return terminate_with(pid, 1); }

// Nothing really faults in the process. It is ended with the status that an access violation
// leaves, so whoever reads its exit code sees a crash.
bool crash_process(int pid) { return terminate_with(pid, static_cast<UINT>(STATUS_ACCESS_VIOLATION)); }

fs::path write_launcher(const fs::path& dir, const std::string& stem, const fs::path& program) {
    const fs::path launcher = dir / (stem + ".cmd");
    // For the stem "tool" and the program C:\bin\tool.exe this makes tool.cmd with the line
    // @"C:\bin\tool.exe" %*. The @ keeps the command from being echoed, the quotes allow spaces in
    // the path, and %* passes all arguments on.
    write_text(launcher, "@\"" + program.string() + "\" %*\r\n");
    return launcher;
}

bool process_alive(int pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD code = 0;
    // Opening the process is not proof enough: an ended process can still be opened while somebody
    // holds a handle to it. The exit code tells the two apart.
    const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}

namespace {

// Suspends or resumes every thread of the process: true when there was one and none refused.
// After a thread's suspension a look at its context waits until it has stopped indeed (a
// suspension of another process's thread only starts on its way otherwise).
bool suspend_threads(int pid, bool suspend) {
    // A thread snapshot covers the whole system whatever pid is passed, so the loop has to pick
    // out the threads by their owner.
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    int done = 0;
    bool refused = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
        // The fields are copied and dwSize is set again before any continue, because the
        // enumeration may change dwSize and the next call needs it right.
        const DWORD owner = entry.th32OwnerProcessID;
        const DWORD id = entry.th32ThreadID;
        entry.dwSize = sizeof entry;
        if (owner != static_cast<DWORD>(pid)) continue;
        const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, id);
        if (thread == nullptr) continue;  // ended meanwhile
        if (suspend) {
            // SuspendThread returns the earlier suspend count, and -1 on failure. Windows counts
            // suspensions per thread, so a process paused twice has to be continued twice.
            if (::SuspendThread(thread) == static_cast<DWORD>(-1)) {
                refused = true;
            } else {
                CONTEXT context{};
                context.ContextFlags = CONTEXT_CONTROL;
                (void)::GetThreadContext(thread, &context);
                ++done;
            }
        } else if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
            refused = true;
        } else {
            ++done;
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snap);
    // A refusal undoes nothing: threads handled before it stay suspended or resumed although the
    // answer is false. A pid with no threads left also gives false.
    return done > 0 && !refused;
}

}  // namespace

bool pause_process(int pid) { return pid > 0 && suspend_threads(pid, true); }

bool continue_process(int pid) { return pid > 0 && suspend_threads(pid, false); }

// Tells whether somebody else holds the named mutex that belongs to a lock file. A file that
// cannot be opened, or a mutex that does not exist, counts as not taken.
bool lock_line_taken(const fs::path& lock_file, LockLineOf kind) {
    // Asking only for attributes, with all sharing allowed, keeps this look from getting in the
    // way of a process that uses the file. The reparse flag opens a link itself and not its
    // target.
    const HANDLE file = ::CreateFileW(lock_file.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!known) return false;
    // The name comes from the volume serial and the file index, so different paths to the same
    // file lead to the same mutex. A file deleted and made anew may lead to another one.
    const std::string name = lock_line::mutex_name(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                                                   kind == LockLineOf::file_lock ? "file" : "exclusion");
    // A line that nobody has open does not exist at all.
    const HANDLE line = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide(name).c_str());
    if (line == nullptr) return false;
    const DWORD waited = ::WaitForSingleObject(line, 0);
    // Both results mean that the look itself has just acquired the mutex, abandoned meaning that
    // its last owner ended without releasing it. It must be released again, or the test would hold
    // the line.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ::ReleaseMutex(line);
    ::CloseHandle(line);
    // Only a time-out shows another owner. A mutex already held by the calling thread is granted
    // to it again, so a thread's own hold reads as not taken.
    return waited == WAIT_TIMEOUT;
}

bool process_runs_program(int pid, const fs::path& folder) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD code = 0;
    wchar_t image[32768];
    // On the way in this is the buffer's room in characters; on success it becomes the path's
    // length without the NUL, which is what the path below is built from.
    DWORD size = static_cast<DWORD>(std::size(image));
    const bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                      ::QueryFullProcessImageNameW(process, 0, image, &size);
    ::CloseHandle(process);
    std::error_code ec;
    // The image path is used only if runs is true, since the buffer is otherwise not filled in.
    // Equivalent compares the folders themselves and not their spelling, and with an error code a
    // missing folder gives false instead of an exception.
    return runs && fs::equivalent(fs::path(std::wstring(image, size)).parent_path(), folder, ec);
}

std::optional<std::pair<int, int>> make_descriptor_pipe() { return std::nullopt; }

void close_descriptor(int) {}

std::string read_descriptor(int) { return {}; }

int copy_descriptor_of(int, const fs::path&) { return -1; }

int descriptor_bytes_ready(int) { return 0; }

// Ctrl-Break reaches only processes of the sender's own console; without one (under CTest, under
// Wine here) there is nobody to send it to.
bool stop_requests_reach_children() {
    // The call returns the number of processes on the console even when the array is too small for
    // them, so one slot is enough. Zero means the call failed, as it does without a console.
    DWORD ids[1];
    return ::GetConsoleProcessList(ids, 1) != 0;
}

// The pid is used as a process group id, so it has to belong to a child started in a group of its
// own, as BackgroundProcess starts them. True means the event was sent, not that the process has
// ended.
bool request_stop(int pid) { return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) != 0; }

bool give_to_another_user(const fs::path&) { return false; }

bool make_fifo(const fs::path&) { return false; }

int exit_status_under_memory_bound(std::uint64_t, const std::function<int()>&) {
    throw std::runtime_error("exit_status_under_memory_bound needs fork, which Windows has not");
}

std::string stderr_of_child(const std::function<void()>&) {
    throw std::runtime_error("stderr_of_child needs fork, which Windows has not");
}

// Pairs a name for messages with the action, so that a test can go through all the ways to ask for
// a stop. Here there is just the one.
std::vector<std::pair<std::string, std::function<bool(int)>>> stop_requests() {
    return {{"Ctrl-Break", [](int pid) { return request_stop(pid); }}};
}

// No pipe can be made full before a child gets it here: started() stays false.
BlockedWriter::BlockedWriter(const std::string&, const std::vector<std::string>&) {}

BlockedWriter::~BlockedWriter() = default;

bool BlockedWriter::blocked_on_output() const { return false; }

void BlockedWriter::kill_and_reap() {}

// There is no POSIX mode to report here, but a missing file still throws, so a wrong path in a
// test does not pass unnoticed.
std::optional<unsigned> posix_mode(const fs::path& path) {
    if (!fs::exists(path)) throw std::runtime_error("no such file: " + path.string());
    return std::nullopt;
}

NoBirthTimeMount::NoBirthTimeMount(const fs::path& dir) : m_dir(dir) {}

NoBirthTimeMount::~NoBirthTimeMount() = default;

bool AgeableFolder::ready() const { return true; }

void age_file(const fs::path& file, std::chrono::seconds age) {
    // FILETIME counts 100 ns steps from 1601; the UNIX epoch is 11644473600 s later.
    const auto since_epoch = talvo::now().time_since_epoch() - age;
    // Nanoseconds become 100 ns steps, and the distance between the epochs is added in the same
    // unit. One second after the UNIX epoch gives 10000000 + 116444736000000000 =
    // 116444736010000000.
    const auto steps = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100 +
                       11644473600LL * 10000000LL;
    FILETIME when{};
    when.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFFLL);
    when.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    // The right to write attributes is enough to set times. The backup flag is what allows a
    // folder to be opened like a file, so folders can be dated too.
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open to date: " + narrow(file.wstring()));
    // The creation and last-write times both get the new date. The null in the middle leaves the
    // last-access time as it is.
    const BOOL ok = ::SetFileTime(handle, &when, nullptr, &when);
    ::CloseHandle(handle);
    if (!ok) throw std::runtime_error("SetFileTime failed: " + narrow(file.wstring()));
}


// Two paths with the same number on one volume are the same file, as hard links are. The volume is
// not part of the number, so files on different volumes must not be compared by it. Links are
// followed here, unlike in lock_line_taken().
std::optional<std::uint64_t> file_identity(const fs::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(file, &info);
    ::CloseHandle(file);
    if (!ok) return std::nullopt;
    // An index with high part 1 and low part 2 gives 0x100000002. The cast comes before the shift
    // because a 32-bit value cannot be shifted by 32.
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}


StandardInputPipe::StandardInputPipe() {
    HANDLE read_end = nullptr, write_end = nullptr;
    // Without security attributes neither end is inheritable, so children started meanwhile do not
    // keep the write end open by accident.
    if (!::CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) throw std::runtime_error("CreatePipe failed");
    m_read = reinterpret_cast<std::intptr_t>(read_end);
    m_write = reinterpret_cast<std::intptr_t>(write_end);
    // The present handle has to be saved before it is replaced. Only the system's standard handle
    // changes; the C runtime's stdin and descriptor 0 stay as they were.
    m_saved = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE));
    if (!::SetStdHandle(STD_INPUT_HANDLE, read_end)) throw std::runtime_error("SetStdHandle failed");
}

StandardInputPipe::~StandardInputPipe() {
    // Standard input is put back before the pipe is closed, so the process is not left with a
    // closed handle as its input.
    restore();
    close_writer();
    ::CloseHandle(reinterpret_cast<HANDLE>(m_read));
}

std::size_t StandardInputPipe::write(std::string_view text) {
    std::size_t written = 0;
    // A write waits while the pipe is full, so text beyond the buffer needs somebody reading at
    // the same time. The loop ends early when a write fails, and the returned count then falls
    // short of the text's size.
    while (written < text.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1 << 20));
        if (!::WriteFile(reinterpret_cast<HANDLE>(m_write), text.data() + written, want, &n, nullptr) || n == 0) break;
        written += n;
    }
    return written;
}

void StandardInputPipe::close_writer() {
    // -1 marks the writer as closed, so a test can close it early to give the reader its end of
    // input, and the destructor's call then does nothing.
    if (m_write != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_write));
    m_write = -1;
}

void StandardInputPipe::restore() {
    // Restoring happens once only. If a test restores early and then sets another standard input,
    // the destructor does not overwrite it.
    if (m_restored) return;
    m_restored = true;
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(m_saved));
}

// True only when the pipe is empty and its writer closed. The probe is a real read: a byte still
// waiting is taken out and gives false, and with an open writer and an empty pipe the call blocks.
// Call close_writer() first.
bool StandardInputPipe::read_to_its_end() const {
    char probe = 0;
    DWORD n = 0;
    return !::ReadFile(reinterpret_cast<HANDLE>(m_read), &probe, 1, &n, nullptr) &&
           ::GetLastError() == ERROR_BROKEN_PIPE;
}

StandardInputFile::StandardInputFile(const fs::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW failed: " + narrow(path.wstring()));
    m_file = reinterpret_cast<std::intptr_t>(file);
    m_saved = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE));
    if (!::SetStdHandle(STD_INPUT_HANDLE, file)) throw std::runtime_error("SetStdHandle failed");
}

StandardInputFile::~StandardInputFile() {
    // As with the pipe, the saved handle goes back before the file is closed.
    restore();
    ::CloseHandle(reinterpret_cast<HANDLE>(m_file));
}

void StandardInputFile::restore() {
    if (m_restored) return;
    m_restored = true;
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(m_saved));
}

std::uint64_t StandardInputFile::position() const {
    LARGE_INTEGER at{};
    // Moving by zero from the current place reports the position without changing it. The handle
    // is the very one set as standard input, so this shows how far a reader has got through it. A
    // failure also reads as 0.
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(m_file), LARGE_INTEGER{}, &at, FILE_CURRENT)) return 0;
    return static_cast<std::uint64_t>(at.QuadPart);
}

// Only the sending side is closed: the peer sees the end of the data, and its answer can still be
// received.
void shut_down_sending(int socket_fd) { ::shutdown(static_cast<SOCKET>(socket_fd), SD_SEND); }

Socket connect_without_using(std::uint16_t port) {
    WSADATA data{};
    // Winsock has to be started before the first socket call in a process. Further starts are
    // allowed and only counted, so this works whether or not the program has done it already.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::runtime_error("WSASocketW failed");
    // The Socket takes the handle over before the steps below, which may throw.
    Socket socket(static_cast<int>(static_cast<std::intptr_t>(s)));
    // Non-blocking as the program's own sockets are; the connection is made once the listener can
    // accept it.
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) throw std::runtime_error("ioctlsocket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually reports WSAEWOULDBLOCK because the handshake is still going
    // on. The returned socket may therefore not be connected yet; any other error throws.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK)
        throw std::runtime_error("connect failed");
    return socket;
}

int fork_child(const std::function<int()>&) {
    throw std::runtime_error("fork_child needs fork, which Windows has not");
}

bool ends_by_itself(const std::function<bool()>&) {
    throw std::runtime_error("ends_by_itself needs fork, which Windows has not");
}

int wait_child(int) { throw std::runtime_error("wait_child waits for a forked child, which Windows has not"); }

bool child_ended(int) { throw std::runtime_error("child_ended looks at a forked child, which Windows has not"); }

// Making a user and running a process as it is not done here.
OtherUser::OtherUser() = default;

OtherUser::~OtherUser() = default;

int OtherUser::run_as(const std::function<int()>&) const { throw std::runtime_error("no other user on Windows here"); }

bool write_descriptor(int, std::string_view) { return false; }

std::string read_descriptor_bytes(int, std::size_t) { return {}; }

namespace {

// The environment block of another process, read from its parameters block (the pointer that
// follows the command line there); none when it cannot be read.
std::optional<std::wstring> environment_of(DWORD pid) {
    using QueryInformation = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    // The function is looked up in ntdll at run time, and the static keeps the result, so the
    // lookup happens once per test process.
    static const auto query = reinterpret_cast<QueryInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return std::nullopt;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    // Copies bytes out of the other process. A partial copy counts as a failure, so callers never
    // work on half-filled data.
    const auto read = [&](const void* at, void* into, SIZE_T bytes) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(process, at, into, bytes, &got) && got == bytes;
    };
    std::optional<std::wstring> block;
    PROCESS_BASIC_INFORMATION basic{};
    ULONG size = 0;
    PEB peb{};
    const char* parameters = nullptr;
    void* environment = nullptr;
    // The path runs from the basic information to the process's PEB and on to its parameters. The
    // addresses belong to the other process and must go through read(), never be followed
    // directly. A negative status means the query failed.
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, &size) >= 0 && basic.PebBaseAddress != nullptr &&
        read(basic.PebBaseAddress, &peb, sizeof peb) && peb.ProcessParameters != nullptr) {
        parameters = reinterpret_cast<const char*>(peb.ProcessParameters);
        // The pointer wanted comes right after the CommandLine field. In a 64-bit build that field
        // starts at 112 and takes 16 bytes, so the offset is 128.
        const std::size_t at = offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) + sizeof(UNICODE_STRING);
        if (read(parameters + at, &environment, sizeof environment) && environment != nullptr) {
            // Page by page up to the block's two closing NULs (or 1 MiB).
            std::wstring text;
            auto* next = static_cast<const char*>(environment);
            while (text.size() < (1u << 19)) {
                const auto address = reinterpret_cast<std::uintptr_t>(next);
                // Each read stops at a page boundary, because a read that runs into an unmapped
                // page fails as a whole. From an address ending in F10 the first read takes 240
                // bytes, and the following ones take full pages of 4096.
                const std::size_t bytes = 4096 - address % 4096;
                std::string chunk(bytes, '\0');
                if (!read(next, chunk.data(), bytes)) break;
                next += bytes;
                text.append(reinterpret_cast<const wchar_t*>(chunk.data()), bytes / sizeof(wchar_t));
                // The search runs over all the text gathered and not just the new chunk, so a pair
                // of NULs split between two pages is found as well.
                if (const auto end = text.find(std::wstring(2, L'\0')); end != std::wstring::npos) {
                    // The last variable keeps its closing NUL and the block's own is dropped: A=1,
                    // NUL, B=2, NUL, NUL has its pair at index 7 and is cut to 8 characters. If a
                    // read fails or the limit is reached first, no block is returned.
                    text.resize(end + 1);
                    block = std::move(text);
                    break;
                }
            }
        }
    }
    ::CloseHandle(process);
    return block;
}

}  // namespace

// Lists every process in the snapshot, the test itself included. A snapshot that cannot be taken
// gives an empty list and no error.
std::vector<int> listed_process_ids() {
    std::vector<int> pids;
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
        pids.push_back(static_cast<int>(entry.th32ProcessID));
    ::CloseHandle(snap);
    return pids;
}

// Windows keeps a process's arguments and environment in its memory, not in files.
std::optional<std::vector<std::string>> process_file_fields(int, std::string_view) {
    return std::nullopt;
}

// Finds running talvo.exe processes whose own environment names the given home. A process whose
// environment cannot be read is passed over, so an empty result does not prove that there is none.
std::vector<int> talvo_processes_of_home(const fs::path& home) {
    const std::wstring wanted = home.wstring();
    std::vector<int> pids;
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
        const DWORD pid = entry.th32ProcessID;
        entry.dwSize = sizeof entry;
        if (pid == ::GetCurrentProcessId() || ::_wcsicmp(entry.szExeFile, L"talvo.exe") != 0) continue;
        const auto block = environment_of(pid);
        if (!block) continue;
        for (std::size_t start = 0; start < block->size();) {
            // The end is held to the block's size in case no further NUL is found, since npos
            // would otherwise be used as a length.
            const std::size_t end = std::min(block->find(L'\0', start), block->size());
            const std::wstring_view variable(block->data() + start, end - start);
            start = end + 1;
            // The search starts at 1 for the same reason as in child_environment(): names such as
            // "=C:" begin with '='.
            const auto eq = variable.find(L'=', 1);
            if (eq == std::wstring_view::npos) continue;
            const std::wstring name(variable.substr(0, eq));
            const std::wstring value(variable.substr(eq + 1));
            // The value is compared as text, ignoring case only. The same folder spelled
            // otherwise, say with a closing backslash, does not match, so pass the home just as
            // the process was given it.
            if (::_wcsicmp(name.c_str(), L"QEL_HOME") == 0 && ::_wcsicmp(value.c_str(), wanted.c_str()) == 0) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
        }
    }
    ::CloseHandle(snap);
    return pids;
}

}  // namespace talvo::test
