#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_common.hpp"

namespace talvo {
namespace {

using win::Handle;

// Windows uses 259 for "still running" too, so a child that exits with it reads as unknown.
constexpr DWORD STILL_RUNNING_CODE = 259;

int reported_exit_code(DWORD code) { return code == STILL_RUNNING_CODE ? -1 : static_cast<int>(code); }

std::unexpected<Error> spawn_error(std::string_view text, DWORD err) {
    return fail(std::string(text), win::errno_of(err));
}

struct Pipe {
    Handle read;
    Handle write;
};

// A pipe whose `child_end` is inheritable and whose other end is not. The error is kept in
// GetLastError on failure.
std::optional<Pipe> make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return std::nullopt;
    Pipe pipe{Handle(read), Handle(write)};
    if (!::SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
    return pipe;
}

// The null device, opened inheritable for a child's standard stream.
Handle null_device(bool for_reading) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr));
}

// The parent's environment as (name, value) pairs, in its own order. A name may begin with "="
// (the per-drive folders the command interpreter keeps).
std::vector<std::pair<std::string, std::string>> parent_environment() {
    std::vector<std::pair<std::string, std::string>> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const auto equals = text.find(L'=', 1);
        if (equals == std::wstring_view::npos) continue;
        entries.emplace_back(win::narrow(text.substr(0, equals)), win::narrow(text.substr(equals + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

// The child's environment block with the overrides applied; none when there are no overrides
// (the child then inherits the parent's environment unchanged).
std::optional<std::u16string> child_environment(const std::vector<EnvOverride>& overrides) {
    if (overrides.empty()) return std::nullopt;
    auto entries = parent_environment();
    for (const auto& override_entry : overrides) {
        std::erase_if(entries, [&](const auto& entry) { return env_key_eq(entry.first, override_entry.name); });
        if (override_entry.value) entries.emplace_back(override_entry.name, *override_entry.value);
    }
    if (entries.empty()) return std::u16string(2, u'\0');  // an empty environment, not the parent's
    return build_environment_block(std::move(entries));
}

// The attribute list that limits what a child inherits to the handles named.
class HandleList {
public:
    HandleList() = default;
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (m_ready) ::DeleteProcThreadAttributeList(list());
    }

    // The error text and code of a failed step; none once the list holds the handles.
    std::optional<std::pair<std::string_view, DWORD>> init(std::vector<HANDLE> handles) {
        m_handles = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return std::pair{SPAWN_PROBE_FAILED, ::GetLastError()};
        m_buffer.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return std::pair{SPAWN_INIT_FAILED, ::GetLastError()};
        m_ready = true;
        if (!m_handles.empty() &&
            !::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                         m_handles.size() * sizeof(HANDLE), nullptr, nullptr))
            return std::pair{SPAWN_UPDATE_FAILED, ::GetLastError()};
        return std::nullopt;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data()); }
    bool inherits() const { return !m_handles.empty(); }

private:
    std::vector<unsigned char> m_buffer;
    std::vector<HANDLE> m_handles;
    bool m_ready = false;
};

struct Streams {
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

enum class Job { stay, break_away };

struct Started {
    Handle process;
    Handle thread;
    DWORD pid = 0;
};

// The command interpreter: cmd.exe in the system folder (never one found through PATH or the
// working folder).
std::wstring command_interpreter() {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    std::wstring path = n > 0 && n <= MAX_PATH ? std::wstring(folder, n) : std::wstring(L"C:\\Windows\\System32");
    return path + L"\\cmd.exe";
}

// Starts the child with exactly the streams given, which are also the only handles it inherits.
Result<Started> start_child(const std::string& program, const std::vector<std::string>& args,
                            const SpawnOptions& options, const Streams& streams, Job job,
                            DWORD extra_flags = 0) {
    // A quote can't stand in a Windows program name: the command line could not say where it ends.
    if (!spawn_words_are_well_formed(program, args, options.env) || program.find('"') != std::string::npos)
        return spawn_error(SPAWN_CREATE_FAILED, ERROR_INVALID_PARAMETER);

    // A relative path would otherwise be looked up from the child's new working folder.
    std::string file = program;
    if (options.cwd && file.find_first_of("/\\") != std::string::npos) {
        const std::filesystem::path given(win::wide(file));
        std::error_code ec;
        if (given.is_relative()) {
            const auto absolute = std::filesystem::absolute(given, ec);
            if (!ec) file = win::path_text(absolute);
        }
    }

    // A bare name is found as the command interpreter finds it (each folder of PATH, with each
    // PATHEXT extension in turn), so that a program installed as a batch script is found too.
    if (file.find_first_of("/\\:") == std::string::npos)
        if (const auto found = find_program(file)) file = win::path_text(*found);
    // A batch script runs only inside the command interpreter, named by its full path.
    std::wstring application;
    std::u16string line;
    if (is_batch_script(file)) {
        application = command_interpreter();
        const auto batch = build_batch_command_line(win::narrow(application), file, args);
        if (!batch) return spawn_error(SPAWN_BATCH_REFUSED, ERROR_INVALID_PARAMETER);
        line = *batch;
    } else {
        line = build_command_line(file, args);
    }

    std::vector<HANDLE> inherited;
    for (const HANDLE h : {streams.in, streams.out, streams.err})
        if (h != nullptr && h != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    HandleList list;
    if (const auto failed = list.init(inherited)) return spawn_error(failed->first, failed->second);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams.in;
    info.StartupInfo.hStdOutput = streams.out;
    info.StartupInfo.hStdError = streams.err;
    info.lpAttributeList = list.list();

    std::wstring command(line.begin(), line.end());
    const auto environment = child_environment(options.env);
    std::wstring block;
    if (environment) block.assign(environment->begin(), environment->end());
    std::wstring cwd;
    if (options.cwd) cwd = options.cwd->native();

    // No child gets a console window of its own.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | extra_flags;
    if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    const auto create = [&](DWORD with) {
        PROCESS_INFORMATION pi{};
        const BOOL ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), command.data(), nullptr, nullptr, list.inherits() ? TRUE : FALSE,
                                         with, environment ? block.data() : nullptr,
                                         options.cwd ? cwd.c_str() : nullptr, &info.StartupInfo, &pi);
        return std::pair{ok, pi};
    };
    auto [ok, pi] = create(job == Job::break_away ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
    // A job that does not let its processes break away refuses the flag: the child then stays in
    // it rather than not starting at all.
    if (!ok && job == Job::break_away && ::GetLastError() == ERROR_ACCESS_DENIED) std::tie(ok, pi) = create(flags);
    if (!ok) return spawn_error(SPAWN_CREATE_FAILED, ::GetLastError());
    return Started{Handle(pi.hProcess), Handle(pi.hThread), pi.dwProcessId};
}

// The job that holds every child bound to this process's life. It is made once and its handle is
// never closed, so the system closes it as the process ends, however it ends, and the job then
// kills what it still holds. It lets nothing break away, so what a bound child starts stays in it
// too (start_child then starts such a grandchild inside it rather than not at all).
HANDLE caller_job() {
    static const HANDLE job = [] {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) return made;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(made);
            return HANDLE{nullptr};
        }
        return made;
    }();
    return job;
}

constexpr std::string_view SPAWN_BIND_FAILED = "AssignProcessToJobObject failed";

// Puts a child started suspended into the caller's job and lets it run; a child that cannot be
// bound is ended before it has run anything, and its start fails.
Status bind_and_resume(Started& child, bool bound) {
    if (bound) {
        const HANDLE job = caller_job();
        const DWORD err = job == nullptr ? ::GetLastError()
                          : ::AssignProcessToJobObject(job, child.process.get()) ? ERROR_SUCCESS
                                                                                  : ::GetLastError();
        if (job == nullptr || err != ERROR_SUCCESS) {
            ::TerminateProcess(child.process.get(), 1);
            ::WaitForSingleObject(child.process.get(), INFINITE);
            return spawn_error(SPAWN_BIND_FAILED, err == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : err);
        }
    }
    ::ResumeThread(child.thread.get());
    child.thread.reset();
    return {};
}

// The start hook of a child that is still suspended.
void announce_start(const Started& child, const SpawnOptions& options) {
    if (!options.on_started) return;
    try {
        options.on_started(static_cast<Pid>(child.pid));
    } catch (...) {
    }
}

// Everything the pipe gives until its end or a failed read, in pieces of 4096 bytes; closes it.
std::string read_pipe_to_end(Handle pipe) {
    std::string out;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

// Writes the whole text unless the reader goes away first; closes the pipe.
std::optional<Error> write_pipe(Handle pipe, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!::WriteFile(pipe.get(), text.data() + done, chunk, &n, nullptr))
            return win::fail_system("write to child stdin", ::GetLastError()).error();
        if (n == 0) return Error{"write to child stdin: nothing written"};
        done += n;
    }
    return std::nullopt;
}

template <class F>
std::thread start_thread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error&) {
        fatal("failed to start a thread to read a child's output");
    }
}

// A thread of the system's own, so that a read it is blocked in can be cancelled.
class IoThread {
public:
    explicit IoThread(std::function<void()> body) : m_body(std::move(body)) {
        m_handle = Handle(::CreateThread(nullptr, 0, &IoThread::run, this, 0, nullptr));
        if (!m_handle.valid()) fatal("failed to start a thread to read a child's output");
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread() { join(); }
    HANDLE handle() const { return m_handle.get(); }
    void cancel() { ::CancelSynchronousIo(m_handle.get()); }
    void join() {
        if (m_handle.valid()) ::WaitForSingleObject(m_handle.get(), INFINITE);
        m_handle.reset();
    }

private:
    static DWORD WINAPI run(void* self) {
        static_cast<IoThread*>(self)->m_body();
        return 0;
    }
    std::function<void()> m_body;
    Handle m_handle;
};

DWORD wait_for_exit(const Started& child) {
    ::WaitForSingleObject(child.process.get(), INFINITE);
    DWORD code = STILL_RUNNING_CODE;
    ::GetExitCodeProcess(child.process.get(), &code);
    return code;
}

// Ends the processes below `root` found in the table, then `root` (the tree of a group leader).
void end_tree_now(Pid root) {
    for (const auto child : child_processes(root)) end_tree_now(static_cast<Pid>(child));
    const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(root)));
    if (process.valid()) ::TerminateProcess(process.get(), 1);
}

}  // namespace

Result<CapturedOutput> spawn_capture_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
    auto out = make_pipe(false);
    if (!out) return spawn_error(SPAWN_PIPE_STDOUT_FAILED, ::GetLastError());
    auto err = make_pipe(false);
    if (!err) return spawn_error(SPAWN_PIPE_STDERR_FAILED, ::GetLastError());
    std::optional<Pipe> in;
    Handle null_in;
    if (options.stdin_text) {
        in = make_pipe(true);
        if (!in) return spawn_error(SPAWN_PIPE_STDIN_FAILED, ::GetLastError());
    } else {
        null_in = null_device(true);
    }

    const Streams streams{in ? in->read.get() : null_in.get(), out->write.get(), err->write.get()};
    // A bound child leaves the job of whatever started us too, for the caller's own job to hold it
    // (where that job lets nothing go, the caller's job is nested in it). Any other child stays in
    // the caller's job, as it stays in the caller's process group on POSIX, so that a deadline
    // that ends the caller's tree ends it too.
    // A child on its own leaves it too, as a detached child does.
    const bool bound = options.lifetime == ChildLifetime::ends_with_caller;
    const bool own = options.group == ChildGroup::own;
    auto child = start_child(program, args, options, streams, bound || own ? Job::break_away : Job::stay,
                             (bound ? CREATE_SUSPENDED : 0) | (own ? CREATE_NEW_PROCESS_GROUP : 0));
    if (!child) return std::unexpected(child.error());
    if (bound) announce_start(*child, options);
    if (auto resumed = bind_and_resume(*child, bound); !resumed) return std::unexpected(resumed.error());
    // The parent keeps only its ends, so each pipe reports its end once the child is done.
    out->write.reset();
    err->write.reset();
    null_in.reset();

    CapturedOutput result;
    std::thread writer;
    if (in) {
        in->read.reset();
        writer = start_thread([pipe = std::move(in->write), &text = *options.stdin_text, &result]() mutable {
            result.stdin_error = write_pipe(std::move(pipe), text);
        });
    }
    std::thread reader = start_thread(
        [pipe = std::move(out->read), &result]() mutable { result.stdout_text = read_pipe_to_end(std::move(pipe)); });
    result.stderr_text = read_pipe_to_end(std::move(err->read));
    reader.join();
    if (writer.joinable()) writer.join();
    result.exit_code = reported_exit_code(wait_for_exit(*child));
    return result;
}

Result<DeadlineOutput> spawn_capture_with_deadline(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit, const SpawnOptions& options,
                                                   ErrorStream error_stream) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;

    auto out = make_pipe(false);
    if (!out) return spawn_error(SPAWN_PIPE_STDOUT_FAILED, ::GetLastError());
    std::optional<Pipe> err;
    Handle null_err;
    if (error_stream == ErrorStream::capture) {
        err = make_pipe(false);
        if (!err) return spawn_error(SPAWN_PIPE_STDERR_FAILED, ::GetLastError());
    } else {
        null_err = null_device(false);
    }
    std::optional<Pipe> in;
    Handle null_in;
    if (options.stdin_text) {
        in = make_pipe(true);
        if (!in) return spawn_error(SPAWN_PIPE_STDIN_FAILED, ::GetLastError());
    } else {
        null_in = null_device(true);
    }

    // The child and everything it starts run in a job of their own, so the deadline ends the whole
    // tree (and so does this process's own end: the job is closed with it). A process the tree
    // starts detached asks to leave the job and may, as a session of its own leaves the group on
    // POSIX: it outlives the run, however the run ends.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.valid()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    const Streams streams{in ? in->read.get() : null_in.get(), out->write.get(),
                          err ? err->write.get() : null_err.get()};
    auto child = start_child(program, args, options, streams, Job::stay, CREATE_SUSPENDED);
    if (!child) return std::unexpected(child.error());
    // The run's job already ends the child with the caller (its only handle is ours and the call
    // lasts as long as the child); without it a bound child goes to the caller's own job.
    const bool in_job = job.valid() && ::AssignProcessToJobObject(job.get(), child->process.get());
    const bool bound = options.lifetime == ChildLifetime::ends_with_caller && !in_job;
    if (options.lifetime == ChildLifetime::ends_with_caller) announce_start(*child, options);
    if (auto resumed = bind_and_resume(*child, bound); !resumed) return std::unexpected(resumed.error());
    out->write.reset();
    if (err) err->write.reset();
    null_err.reset();
    null_in.reset();

    DeadlineOutput result;
    std::optional<IoThread> writer;
    if (in) {
        in->read.reset();
        writer.emplace([pipe = std::make_shared<Handle>(std::move(in->write)), &text = *options.stdin_text, &result] {
            result.output.stdin_error = write_pipe(std::move(*pipe), text);
        });
    }
    Handle out_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle err_done(::CreateEventW(nullptr, TRUE, err ? FALSE : TRUE, nullptr));
    const auto out_pipe = std::make_shared<Handle>(std::move(out->read));
    IoThread out_reader([&, out_pipe] {
        result.output.stdout_text = read_pipe_to_end(std::move(*out_pipe));
        ::SetEvent(out_done.get());
    });
    std::optional<IoThread> err_reader;
    if (err) {
        const auto err_pipe = std::make_shared<Handle>(std::move(err->read));
        err_reader.emplace([&, err_pipe] {
            result.output.stderr_text = read_pipe_to_end(std::move(*err_pipe));
            ::SetEvent(err_done.get());
        });
    }

    // The run ends once the child has exited and both pipes are at their end.
    const std::array<HANDLE, 3> waited{child->process.get(), out_done.get(), err_done.get()};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD wait_ms = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
        const DWORD got = ::WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(), TRUE, wait_ms);
        if (got < WAIT_OBJECT_0 + waited.size()) break;
        if (got == WAIT_TIMEOUT) {
            result.timed_out = true;
            break;
        }
        result.wait_error = win::fail_system("wait for a child", ::GetLastError()).error();
        break;
    }

    if (result.timed_out || result.wait_error) {
        // Ended at once, whatever options.end_grace says: a child without a console gets no
        // signal it could handle to take its own leftovers away (a console control event reaches
        // only the processes of a console), and terminating is the only end of a tree here. What
        // such a child leaves (git's lock files) is for its callers to find.
        if (in_job) {
            ::TerminateJobObject(job.get(), 1);
        } else {
            end_tree_now(static_cast<Pid>(child->pid));
        }
        // A helper outside the job may still hold a pipe open: give the readers a moment, then
        // cancel their reads.
        if (::WaitForMultipleObjects(2, waited.data() + 1, TRUE, 1000) == WAIT_TIMEOUT) {
            out_reader.cancel();
            if (err_reader) err_reader->cancel();
        }
        if (writer) writer->cancel();
    }
    out_reader.join();
    if (err_reader) err_reader->join();
    if (writer) writer->join();
    const DWORD code = wait_for_exit(*child);
    result.output.exit_code = result.timed_out || result.wait_error ? -1 : reported_exit_code(code);
    return result;
}

Status kill_process_group(Pid leader) {
    if (leader <= 1 || static_cast<DWORD>(leader) == ::GetCurrentProcessId() || is_self_or_ancestor(leader))
        return fail("refusing to kill process group " + std::to_string(leader));
    const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(leader)));
    if (!process.valid()) return win::fail_system("kill process group", ::GetLastError());
    end_tree_now(leader);
    return {};
}

Result<Pid> spawn_detached_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
    // The null device on all three streams: nothing of the parent's is handed down.
    Handle in = null_device(true);
    Handle out = null_device(false);
    Handle err = null_device(false);
    const Streams streams{in.get(), out.get(), err.get()};
    // Outside the job of whatever started the parent, so that the child outlives it; a process
    // group of its own, so that a console's Ctrl-C to the parent does not reach it.
    auto child = start_child(program, args, options, streams, Job::break_away, CREATE_NEW_PROCESS_GROUP);
    if (!child) return std::unexpected(child.error());
    return static_cast<Pid>(child->pid);
}

bool env_key_eq(std::string_view a, std::string_view b) {
    const std::wstring wa = win::wide(a), wb = win::wide(b);
    return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace talvo
