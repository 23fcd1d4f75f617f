// Child processes started without a shell and without inherited descriptors.
//
// Every routine here starts the program by name through PATH (a name with a "/" is used as a
// path), passes the program text as argv[0] followed by the arguments, resets the child's signal
// mask and dispositions, and lets the child inherit nothing but the standard streams it is given:
// every other descriptor of the parent is closed in the child, whether or not it was opened
// close-on-exec. A program that cannot be started (not found, not executable, a working folder
// that does not exist) is a start failure reported to the caller, never a child that exits at once.
// The child's environment is the parent's with the given overrides applied.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace talvo {

// One change to the child's environment: the variable is set to `value`, or removed when there is
// none. Every inherited entry whose name matches (env_key_eq) is dropped first, nothing else is.
struct EnvOverride {
    std::string name;
    std::optional<std::string> value;
};

// What becomes of a started child when the process that started it ends.
enum class ChildLifetime {
    // The child runs on.
    independent,
    // The child is ended as the caller ends, however it ends (killed included), so that nothing it
    // started for one task outlives it. POSIX: the child gets SIGKILL as its parent-death signal,
    // which the kernel sends when the starting thread ends, so start such children from a thread
    // that lives as long as the process. Windows: the child is put in a job object that kills its
    // processes when the caller's last handle to it closes.
    ends_with_caller,
};

// Where a captured child stands among the processes around its caller.
enum class ChildGroup {
    // With the caller: in its process group (POSIX) and in its job (Windows), so that whatever ends
    // the caller's tree through its group or its job ends the child too.
    callers,
    // POSIX: leads a process group of its own in the caller's session. A child that ends with its
    // caller and leads its own group takes what it starts there along when the caller is ended by
    // a signal it can catch: until the child is reaped, a SIGTERM, SIGINT, SIGHUP or SIGQUIT that
    // finds its default disposition first sends SIGKILL to the group, then ends the caller as it
    // would have; the child runs nothing of its program before its group is guarded so. Windows:
    // as `callers`; the caller's job holds what the child starts.
    leads_own,
    // On its own, as a detached child is started: a session of its own (POSIX), a process group of
    // its own outside the job of whatever started the caller, where that job lets it go (Windows).
    own,
};

struct SpawnOptions {
    std::vector<EnvOverride> env;
    // Captured and waited runs only; a detached child always runs on.
    ChildLifetime lifetime = ChildLifetime::independent;
    // spawn_capture_no_inherit only; a detached child is always on its own, a deadline run's child
    // always leads a group of its own.
    ChildGroup group = ChildGroup::callers;
    // Children that end with their caller (captured and deadline runs): called in the caller with
    // the child's id once the child exists and before it runs the program (POSIX: the child waits
    // until the call has returned; Windows: the child is held suspended until then), so that what
    // the call records is in place before the program can start anything. Ignored otherwise.
    std::function<void(Pid)> on_started;
    // The child's working folder; the parent's when absent.
    std::optional<std::filesystem::path> cwd;
    // Captured runs only: the bytes fed to the child's standard input, which is then closed. Without
    // it the child's standard input is the null device.
    std::optional<std::string> stdin_text;
    // Deadline runs only: how a child still running at its deadline is ended. Without a grace the
    // whole group is killed at once. With one (POSIX) the group is first sent SIGTERM, which a
    // program can handle to take its own leftovers away (git removes its lock files on it), and
    // is killed with SIGKILL only once the child has ended and closed its output, or once the
    // grace has passed. Windows ends the tree at once either way: a child without a console gets
    // no signal it could handle, and a tree is ended only by terminating it.
    std::optional<std::chrono::milliseconds> end_grace;
};

// The outcome of a captured run. `exit_code` is the child's exit status, or -1 when a signal ended
// it. The members carry a suffix because `stdout` and `stderr` are macros of the C library.
struct CapturedOutput {
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;
    // Captured runs with `stdin_text` only: why the input could not be written whole (for
    // instance a child that exited without reading it).
    std::optional<Error> stdin_error;
};

// Start-failure texts of Windows, without any system error text (the error is kept in
// Error::sys_errno). On POSIX a start failure names how the program was being started and the
// program ("posix_spawnp of 'git' failed", "fork/exec of 'claude' failed"), and the pipes are
// "pipe2 (stdout) failed" and the like.
inline constexpr std::string_view SPAWN_PIPE_STDOUT_FAILED = "CreatePipe (stdout) failed";
inline constexpr std::string_view SPAWN_PIPE_STDERR_FAILED = "CreatePipe (stderr) failed";
inline constexpr std::string_view SPAWN_PIPE_STDIN_FAILED = "CreatePipe (stdin) failed";
inline constexpr std::string_view SPAWN_PROBE_FAILED = "InitializeProcThreadAttributeList size probe failed";
inline constexpr std::string_view SPAWN_INIT_FAILED = "InitializeProcThreadAttributeList init failed";
inline constexpr std::string_view SPAWN_UPDATE_FAILED = "UpdateProcThreadAttribute failed";
inline constexpr std::string_view SPAWN_CREATE_FAILED = "CreateProcessW failed";

// Runs the program with its standard output and standard error captured and waits for it without
// a time-out. Standard output is read on a second thread while the calling thread reads standard
// error (and a third feeds `stdin_text`), so a child that fills both pipes never blocks.
Result<CapturedOutput> spawn_capture_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                                const SpawnOptions& options = {});

// Where a deadline run's standard error goes.
enum class ErrorStream { capture, null_device };

// The outcome of a run with a deadline. `timed_out` is set when the deadline passed before the
// child had ended and closed its output; the child was then ended (SpawnOptions::end_grace), its
// whole process group killed and the child reaped, so `output.exit_code` is -1 and the output is
// what arrived before the end. `wait_error` holds the failure met while waiting for the child (the
// child was then killed at once and reaped, its exit code -1 too).
struct DeadlineOutput {
    CapturedOutput output;
    bool timed_out = false;
    std::optional<Error> wait_error;
};

// Runs the program as the leader of a process group of its own, with its standard output (and,
// with ErrorStream::capture, its standard error) captured and `stdin_text` fed to it, all in one
// poll loop bounded by the deadline `limit` from now. The run ends once the child has exited and
// both pipes report end of file; at the deadline (after the end grace, when there is one) the group
// is killed with SIGKILL while the child is still unreaped (so its id cannot have been reused),
// which also stops helpers the child started that would hold the pipes open. Blocks until the child
// has been reaped, so it lasts at most `limit` and the grace. Only start failures are errors.
Result<DeadlineOutput> spawn_capture_with_deadline(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit, const SpawnOptions& options = {},
                                                   ErrorStream error_stream = ErrorStream::capture);

// Sends SIGKILL to every process of the group led by `leader`. Refuses ids that are not a
// positive process id, 1, the caller's own id and the caller's own group, without signalling
// anything. The caller must know the group is still held (its leader not yet reaped).
Status kill_process_group(Pid leader);

// Starts the program in a session of its own with the null device as its three standard streams
// and does not wait for it; the child outlives the caller. The caller never leaves a zombie: a
// detached thread reaps the child when it ends. `stdin_text` is not used.
Result<Pid> spawn_detached_no_inherit(const std::string& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options = {});

// True when two environment variable names denote the same variable on this platform (exact
// comparison on POSIX, without regard to letter case on Windows).
bool env_key_eq(std::string_view a, std::string_view b);

// The Windows command line of a program and its arguments, as UTF-16 text (NUL-terminated through
// the string's own terminator): the program between double quotes, then each argument after a
// blank between double quotes, written so that the standard argument parser reads back exactly
// the argument given (a double quote as backslash and quote, backslashes before a quote or
// before the closing quote doubled). Ill-formed UTF-8 becomes U+FFFD.
std::u16string build_command_line(std::string_view program, const std::vector<std::string>& args);

// The arguments the standard Windows parser reads from a command line (the program first, taken up
// to the next double quote when it starts with one, else up to the first blank or tab).
std::vector<std::string> parse_command_line(std::u16string_view line);

// True when the program file is a batch script (its name ends in ".cmd" or ".bat", in any letter
// case): Windows starts one only through its command interpreter.
bool is_batch_script(std::string_view program);

// The command line on which the command interpreter `interpreter` runs the batch script with the
// arguments and nothing else: `"INTERPRETER" /d /v:off /s /c ""SCRIPT" "ARG" ..."`, no AutoRun
// commands, no delayed expansion. Between the double quotes the interpreter takes & | < > ^ ( ) as
// plain text, and trailing backslashes are doubled so that the script's own programs read each
// argument back as given. What the interpreter would still act on there cannot be escaped
// reliably, so none when the script or an argument holds a double quote, "%", "!", a carriage
// return or a line feed.
std::optional<std::u16string> build_batch_command_line(std::string_view interpreter, std::string_view script,
                                                       const std::vector<std::string>& args);

// The error text of a batch script that cannot be given its arguments safely.
inline constexpr std::string_view SPAWN_BATCH_REFUSED =
    "a batch script cannot be given a double quote, %, ! or a line break in its arguments";

// Whether a program name, its arguments and the environment overrides can reach a child unchanged:
// no NUL anywhere, a program name, and override names that are neither empty nor hold "=".
bool spawn_words_are_well_formed(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<EnvOverride>& env);

// The environment block a Windows child is given: the entries sorted by name without regard to
// letter case (as the system requires), each NAME=VALUE in UTF-16 ended by a NUL, and one more NUL
// at the end. None for an empty list (the child then inherits the parent's environment).
std::optional<std::u16string> build_environment_block(std::vector<std::pair<std::string, std::string>> entries);

}  // namespace talvo
