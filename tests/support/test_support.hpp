// Helpers shared by the unit and end-to-end suites.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvo {
class Socket;
}

namespace talvo::test {

namespace fs = std::filesystem;

// True on Windows, where paths are UTF-16 (no byte paths), environment values are UTF-16 and the
// suites run under Wine here (no symbolic links can be made, no folder times set).
inline bool on_windows() { return fs::path::preferred_separator == '\\'; }

#define SKIP_ON_WINDOWS(reason)                                            \
    do {                                                                   \
        if (::talvo::test::on_windows()) GTEST_SKIP() << "on Windows: " << (reason); \
    } while (false)

// The system's text for a folder opened as a file to be written: EISDIR on POSIX; Windows refuses
// such an open with access denied.
inline std::string folder_write_error_text() { return on_windows() ? "Permission denied" : "Is a directory"; }

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Sets an environment variable for the lifetime of the object and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A temporary home: QEL_HOME, HOME, USERPROFILE-free environment pointing into one folder.
class TempHome {
public:
    TempHome();
    const fs::path& root() const { return m_dir.path(); }
    fs::path home() const { return m_dir.path() / "home"; }

private:
    TempDir m_dir;
    ScopedEnv m_qel_home;
    ScopedEnv m_home;
    ScopedEnv m_localappdata;
    ScopedEnv m_userprofile;
    ScopedEnv m_config;
    ScopedEnv m_session;
    ScopedEnv m_xdg;
};

// The homes that TempHome (and copy_home) made since the last call, in order, taken out of the
// list (for the check that nothing of a test's home is left running after it).
std::vector<fs::path> take_homes_made();

// Copies the home folder `from` with everything in it to `to`, as `cp -a` copies a home whose
// processes run (records, pid files and lock files alike, none of their holders; links stay links;
// a file that goes while the copy is made, a database's journal say, is left out), and counts the
// copy among the homes of the test. Other failures throw.
void copy_home(const fs::path& from, const fs::path& to);

// The running talvo processes (any copy of the program, known by its file name) whose environment
// names the home as QEL_HOME; the calling process is never among them.
std::vector<int> talvo_processes_of_home(const fs::path& home);

// The ids in the system's process table at the moment of the look.
std::vector<int> listed_process_ids();
// The NUL-separated fields of one file of a process's entry in /proc (cmdline, environ, ...); none
// when the process has ended, also when it ends between the look at the table and the read, or the
// file cannot be read otherwise. None where the system keeps no such files (Windows).
std::optional<std::vector<std::string>> process_file_fields(int pid, std::string_view file);

// Sets the process's current folder for the lifetime of the object and restores the old one after.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(m_old); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path m_old;
};

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_text{};
    std::map<std::string, std::optional<std::string>> env{};  // nullopt removes the variable
    std::optional<fs::path> cwd{};
    int timeout_ms = 60000;
    // The child's standard output is this descriptor (the caller keeps and closes its own copy)
    // instead of a pipe that is read for it.
    std::optional<int> stdout_fd{};
    // For a BackgroundProcess: the process is made but runs nothing of the program until resume()
    // (POSIX: the forked child stops itself before its exec, and is stopped when the constructor
    // returns; Windows: it is created suspended). Its id and start time are its own from the start.
    bool start_held = false;
    // The name the child is called by (its argv[0]; on Windows the first word of its command line)
    // in place of the program's path. Windows: for a BackgroundProcess only.
    std::optional<std::string> argv0{};
};

// Runs a program (by path) with an argument vector, feeding stdin and capturing both streams.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a program (by path) with this process's own standard streams and waits for it: its exit
// code, or -1 when it could not be started or did not exit by itself.
int run_with_own_streams(const std::string& program, const std::vector<std::string>& args);

// A byte-range lock taken through a handle of its own, held until the object goes. Windows
// (LockFileEx): bytes locked so cannot be read or written through any other handle either, so a
// range that can be locked is one that others can read and write. POSIX has no such lock between
// the handles of one process: nothing is locked and held() is false.
class RangeLock {
public:
    RangeLock(const fs::path& file, std::uint64_t offset, std::uint64_t length);
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;
    ~RangeLock();
    bool held() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
    std::uint64_t m_offset = 0;
    std::uint64_t m_length = 0;
};

// Runs the built talvo binary.
RunResult run_talvo(const std::vector<std::string>& args, const RunOptions& options = {});

// Writes into the folder a launcher of the program under the name that a lookup along PATH finds,
// as a program installed through a script is: a shell script `stem` (POSIX), a batch script
// `stem.cmd` (Windows), which runs the program with its own arguments and standard streams.
// Returns the launcher's path.
fs::path write_launcher(const fs::path& dir, const std::string& stem, const fs::path& program);

// The separator of PATH's entries.
inline char path_list_separator() { return on_windows() ? ';' : ':'; }
// A program's file name on this system ("claude.exe" on Windows).
inline std::string exe_name(const std::string& stem) { return on_windows() ? stem + ".exe" : stem; }

// The stand-in for the host session's program: a `claude` that runs its arguments as its child
// (tests/fixtures/ancestry/claude; tests/helpers/host_win32.cpp on Windows).
std::string host_program();

// Runs the program as the child of the host, after writing each (template, file) pair's file
// from its template with HOSTPID turned into the host's process id. The host's own first output
// line ("claude-pid=N") is cut from the output and its number kept in `host_pid`.
struct HostRun : RunResult {
    long host_pid = -1;
};
HostRun run_under_host(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<fs::path, fs::path>>& fills = {}, const RunOptions& options = {});

// A program running in the background with its standard output read line by line.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // The next whole line of standard output (without its line feed), or none after the time-out
    // or at the end of the output.
    std::optional<std::string> read_line(int timeout_ms = 10000);
    // Waits until standard error holds the text (or the time-out passes); true when it does.
    bool wait_for_err(const std::string& text, int timeout_ms = 10000);
    // Sends SIGTERM and waits for the exit; returns the exit status (-1 when killed by a signal).
    int stop();
    // Waits for the exit without signalling.
    int wait(int timeout_ms = 30000);
    // Lets a process started with RunOptions::start_held run its program.
    void resume();
    const std::string& err() { pump(0); return m_err; }
    int pid() const { return m_pid; }

private:
    void pump(int timeout_ms);
    int m_pid = -1;
    int m_out = -1;
    int m_errfd = -1;
    // Where the system's handles are not descriptors (Windows): the process and the read ends of
    // its output pipes.
    void* m_process = nullptr;
    void* m_out_handle = nullptr;
    void* m_err_handle = nullptr;
    // A held process's main thread until resume() (Windows).
    void* m_thread = nullptr;
    std::string m_out_buf;
    std::string m_err;
    std::optional<int> m_status;
};

RunOptions talvo_env(std::map<std::string, std::optional<std::string>> env = {});
BackgroundProcess start_talvo(const std::vector<std::string>& args, const RunOptions& options = {});

// The id of a process that has ended and been reaped, so that no process holds it for now.
int ended_pid();
// The id of this process's process group, where the system has such groups (none on Windows).
std::optional<int> own_process_group();

// Ends the process at once, without letting it clean up (SIGKILL; TerminateProcess on Windows).
// Only for processes the test started; false when it could not be signalled.
bool kill_process(int pid);
// Ends the process at once as a crash would (SIGSEGV; on Windows the exit status of an access
// violation), so that its parent sees a program that did not end by itself. Only for processes
// the test started; false when it could not be signalled.
bool crash_process(int pid);
// Stops the process where it is, as a stop signal or a debugger does (SIGSTOP; on Windows the
// whole process is suspended), and lets it go on again (SIGCONT; resumed). Only for processes the
// test started; false when it could not be done.
bool pause_process(int pid);
bool continue_process(int pid);
// Whose line a look at a lock file's line looks at: a FileLock's, or a HolderLock's exclusion.
enum class LockLineOf { file_lock, holder_lock };
// True while a waiter is in line for the lock of the lock file (the one next in line keeps the
// line while it waits, platform/lock_line.hpp). On Windows a look at a free line holds it for an
// instant.
bool lock_line_taken(const fs::path& lock_file, LockLineOf kind);
// True while a process with the id runs (a zombie counts as ended).
bool process_alive(int pid);
// True while the process with the id runs a program from the folder.
bool process_runs_program(int pid, const fs::path& folder);

// Polls the condition every 50 ms until it holds; the bound only catches a hang. True when it held.
template <class F>
bool wait_until(F&& condition, int timeout_ms = 60000) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A program that sleeps for a minute unless it is ended first; the destructor ends it. Its
// process is no talvo process, so that a perch record naming it names a process to be left alone.
class Sleeper {
public:
    Sleeper();
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_process->pid()); }
    bool is_running() const { return process_alive(m_process->pid()); }

private:
    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<BackgroundProcess> m_process;
};

// Git cannot be run as a child of the Windows programs under Wine here.
inline bool can_run_git() { return !on_windows(); }
#define SKIP_WITHOUT_GIT()                                                                        \
    do {                                                                                          \
        if (!::talvo::test::can_run_git()) GTEST_SKIP() << "needs git, which cannot run here";     \
    } while (false)
// A PATH of the system's own program folders only, without the fixtures or the user's programs:
// /usr/bin:/bin on POSIX; on Windows the PATH as it is (which never holds the fixture folders).
std::string system_program_path();
// The current PATH with git taken out, for the scenarios that run with git missing: where git can
// run, a folder (made once per process) of links to every program of the PATH's folders except
// git; elsewhere the PATH as it is.
std::string path_without_git();

// A pipe of two descriptors (read end, write end) for RunOptions::stdout_fd, where the system
// has such descriptors for a child (none on Windows); close each with close_descriptor.
std::optional<std::pair<int, int>> make_descriptor_pipe();
void close_descriptor(int fd);
// Everything the descriptor gives until its end; how many bytes it holds that are not read yet.
std::string read_descriptor(int fd);
// A descriptor of this process for the very open file that process `pid` has open on `file`, with
// the locks that belong to that open file (which so outlive the process); -1 where the system
// gives no such copy (Windows, where a process's locks end with it) or the process has no such
// file open. Closed with close_descriptor.
int copy_descriptor_of(int pid, const fs::path& file);
int descriptor_bytes_ready(int fd);
// Asks the process to stop as the system's stop request does (SIGTERM; on Windows Ctrl-Break to
// the process group a BackgroundProcess gets). Only for processes the test started.
bool request_stop(int pid);
// Whether request_stop and BackgroundProcess::stop can reach a child at all: a Windows process
// without a console has no stop request to send.
bool stop_requests_reach_children();
#define SKIP_UNLESS_STOP_REQUESTS_REACH()                                                            \
    do {                                                                                             \
        if (!::talvo::test::stop_requests_reach_children())                                          \
            GTEST_SKIP() << "no stop request can reach a child here (a Windows test without a console)"; \
    } while (false)
// The system's ways of asking a process to stop, by name (SIGTERM, SIGINT, SIGHUP on POSIX;
// Ctrl-Break on Windows), each sending its request to a process the test started.
std::vector<std::pair<std::string, std::function<bool(int)>>> stop_requests();

// A program started with its standard output a one-page pipe that is full already, so that its
// first write of a line blocks; where that cannot be arranged (Windows) started() is false.
class BlockedWriter {
public:
    BlockedWriter(const std::string& program, const std::vector<std::string>& args);
    ~BlockedWriter();
    BlockedWriter(const BlockedWriter&) = delete;
    BlockedWriter& operator=(const BlockedWriter&) = delete;
    bool started() const { return m_pid > 0; }
    int pid() const { return m_pid; }
    // True while it waits to write into the full pipe.
    bool blocked_on_output() const;
    void kill_and_reap();

private:
    int m_pid = -1;
    int m_read = -1;
};

// A pipe whose read end is this process's standard input while the object lives (the old one is
// put back by restore() or the destructor); the test writes the input into the other end.
class StandardInputPipe {
public:
    StandardInputPipe();
    ~StandardInputPipe();
    StandardInputPipe(const StandardInputPipe&) = delete;
    StandardInputPipe& operator=(const StandardInputPipe&) = delete;
    // Writes the text, waiting while the pipe is full: how many bytes went in before a write
    // failed (the reader gone).
    std::size_t write(std::string_view text);
    // Ends the input: the reader sees its end once it has read what the pipe holds.
    void close_writer();
    void restore();
    // After close_writer: true when the pipe gives nothing more, its end at once.
    bool read_to_its_end() const;

private:
    std::intptr_t m_read = -1;
    std::intptr_t m_write = -1;
    std::intptr_t m_saved = -1;
    bool m_restored = false;
};

// A file that is this process's standard input while the object lives (the old one is put back
// by restore() or the destructor).
class StandardInputFile {
public:
    explicit StandardInputFile(const fs::path& path);
    ~StandardInputFile();
    StandardInputFile(const StandardInputFile&) = delete;
    StandardInputFile& operator=(const StandardInputFile&) = delete;
    void restore();
    // How far into the file standard input has been read.
    std::uint64_t position() const;

private:
    std::intptr_t m_file = -1;
    std::intptr_t m_saved = -1;
    bool m_restored = false;
};

// A loopback connection to the port made with the system's own calls alone and not used since the
// connect: nothing read or written, none of the program's own steps after a connect. Under Wine the
// table of connections names a socket's owning process only once that process has used the socket.
// Throws when no connection can be made.
Socket connect_without_using(std::uint16_t port);

// Ends the sending half of a connection (the peer reads the end of its input), as a sender that
// cut its frame short would.
void shut_down_sending(int socket_fd);

// Whether a test can run a body of its own in a child process (fork on POSIX; Windows has none).
inline bool can_fork() { return !on_windows(); }
// Runs `body` in a forked child and returns its pid; the child's exit status is body's result.
// Throws where the system cannot fork.
int fork_child(const std::function<int()>& body);
// Runs `body` in a forked child within a bound that only catches a hang (a child still running
// then is killed). True when the child ended by itself and `body` held. Throws where the system
// cannot fork.
bool ends_by_itself(const std::function<bool()>& body);
// The exit status of a child of this process (fork_child, OtherUser::run_as) once it has ended; -1
// when a signal ended it.
int wait_child(int pid);
// True once that child has ended, leaving it to wait_child.
bool child_ended(int pid);

// A throwaway OS user for the lifetime of the object, where the test may make one (root on POSIX,
// with useradd); never on Windows, where exists() is false.
class OtherUser {
public:
    OtherUser();
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    bool exists() const { return m_uid != 0; }
    // Runs `body` in a forked child that has become the user for good and returns its pid; the
    // child's exit status is body's result (100 when it could not become the user).
    int run_as(const std::function<int()>& body) const;

private:
    std::string m_name;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
};

// Writes all the bytes into a descriptor of make_descriptor_pipe; reads exactly `count` bytes
// from one (fewer at its end).
bool write_descriptor(int fd, std::string_view bytes);
std::string read_descriptor_bytes(int fd, std::size_t count);

// Gives the folder to another user, where the test may (root on POSIX); false otherwise.
bool give_to_another_user(const fs::path& path);
// Makes a named pipe (FIFO) at the path; false where the system has none (Windows).
bool make_fifo(const fs::path& path);
// What can stand at a path in place of a file of its own, by name, each made at the path it is
// given: a symbolic link to `target`, a second name (a hard link) of `target`, a FIFO. A maker
// answers false where this system cannot make it.
std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> file_stand_ins(const fs::path& target);

// The permission bits of a file (mode & 07777) where the system keeps POSIX modes; none where it
// keeps none (Windows), so that a test checks them only where they exist. Throws when the file
// cannot be looked at.
std::optional<unsigned> posix_mode(const fs::path& path);

// What tells one file apart from another on its volume (the inode number, the file index on
// Windows), so that a test can see a file replaced by a new one of the same name; none when the
// file cannot be looked at.
std::optional<std::uint64_t> file_identity(const fs::path& path);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
// Every regular file below the folder but those below its entries named `skip` (a worktree's
// `.git`, for instance), by its path relative to the folder, with its bytes.
std::map<std::string, std::string> file_contents(const fs::path& folder, const std::string& skip = "");

// A ramfs mounted on an existing folder for the lifetime of the object: a file system that keeps
// no creation time, so that a test can age a file through its modification time. Mounting needs
// privileges; where it cannot be done mounted() is false and the test skips. Destroy it before
// the folder is removed.
class NoBirthTimeMount {
public:
    explicit NoBirthTimeMount(const fs::path& dir);
    ~NoBirthTimeMount();
    NoBirthTimeMount(const NoBirthTimeMount&) = delete;
    NoBirthTimeMount& operator=(const NoBirthTimeMount&) = delete;
    bool mounted() const { return m_mounted; }

private:
    fs::path m_dir;
    bool m_mounted = false;
};

// A folder whose files a test can date with age_file so that the program sees them that old: on
// POSIX a NoBirthTimeMount on it (its files age from their modification time); on Windows the
// folder as it is, whose files' creation times can be set. ready() is false where it cannot be had.
class AgeableFolder {
public:
    explicit AgeableFolder(const fs::path& dir) : m_mount(dir) {}
    bool ready() const;

private:
    NoBirthTimeMount m_mount;
};

// Dates the file `age` before now by the program's wall clock, which a ScopedClock may pin (after
// now for a negative age): its modification time and, where the system lets a test set it
// (Windows), its creation time.
void age_file(const fs::path& file, std::chrono::seconds age);

// True when the folder's files keep a creation time of their own, which a change of their
// modification time leaves alone (Wine gives the modification time as the creation time).
bool keeps_creation_times(const fs::path& dir);

}  // namespace talvo::test
