// Running the `git` program: the quick query with a fixed limit, the runner with a caller's limit
// and a typed error, the scope in which a repository whose git hung, or a git that could not run,
// is asked nothing more, and the warn-once flags of everything that depends on git.
//
// Every child is started by name through PATH with an argument vector (never a shell), in a
// process group of its own; when its limit passes, the whole group is ended (a git that can write
// given a moment to take its locks away first, GIT_END_GRACE) and reaped before the call returns,
// so no call leaves a child or a helper of it behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context_error.hpp"

namespace talvo {

// The limit of run_git.
inline constexpr std::chrono::milliseconds RUN_GIT_LIMIT{500};

// Every git child's limit (RUN_GIT_LIMIT and a caller's) is multiplied by the whole number this
// variable holds, from 2 to GIT_LIMIT_SCALE_MAX; unset or anything else leaves the limits as they
// are. The test suites set it, so that git on a machine loaded past what the limits allow for
// still answers in them; the cases that are about a limit passing set it back.
inline constexpr const char* GIT_LIMIT_SCALE_VARIABLE = "TALVO_GIT_LIMIT_SCALE";
inline constexpr int GIT_LIMIT_SCALE_MAX = 100;

// The longest limit a git child is given before the scale: a caller's longer limit is cut to it,
// so that no git of this program runs longer than longest_git_run().
inline constexpr std::chrono::milliseconds GIT_LIMIT_MAX{2000};
static_assert(RUN_GIT_LIMIT <= GIT_LIMIT_MAX);

// A git of the runners with a caller's limit (the ones that write: add, commit, a ref update, a
// worktree added) that is still running at its limit is sent SIGTERM with its process group,
// on which git removes the lock files it holds, and is killed only when it has not ended within
// this grace (scaled as the limits are). The quick queries (run_git, ask_git) write nothing and
// are killed at once. Windows has no such signal for a git without a console: its tree is ended
// at once there (SpawnOptions::end_grace).
inline constexpr std::chrono::milliseconds GIT_END_GRACE{1000};

// The longest a git child of this program can run, and so hold a lock of git's: GIT_LIMIT_MAX and
// GIT_END_GRACE, each multiplied as GIT_LIMIT_SCALE_VARIABLE says in this process.
std::chrono::milliseconds longest_git_run();

// The trimmed standard output of `git -C DIR ARGS...` when it ran within RUN_GIT_LIMIT, exited
// with status 0 and printed valid UTF-8 (possibly the empty text); std::nullopt otherwise.
// Standard input and standard error are the null device.
std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// How a quick query ended.
enum class GitReply {
    answered,          // `text` holds the answer
    not_a_repository,  // git ran and said that the folder is in no repository
    refused,           // git ran and failed otherwise, or printed something that is not UTF-8
    not_found,         // there is no `git` program to start
    timed_out,         // git did not end within RUN_GIT_LIMIT
    unavailable,       // git could not be started otherwise, or could not be waited for
};
struct GitAnswer {
    GitReply reply = GitReply::unavailable;
    std::optional<std::string> text;
};

// run_git that also tells why there is no answer. Git's standard error is read (never shown) to
// tell a folder outside any repository from other failures, and git runs in the C locale for it,
// so that it says so in its own untranslated words.
GitAnswer ask_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs `git ARGS...` exactly as given (the caller adds "-C" and the folder). Standard input gets the
// bytes when there are some and is then closed, else it is the null device. Exit status 0 gives the
// standard output (ill-formed UTF-8 replaced by U+FFFD) trimmed of white space; another status gives
// NonzeroExit with the standard error decoded the same way. The limit (at most GIT_LIMIT_MAX)
// passing gives TimedOut whatever the child's status; the child is then ended with GIT_END_GRACE.
// Nothing is printed.
std::expected<std::string, ContextError> run_git_with_timeout(const std::vector<std::string>& args,
                                                          const std::optional<std::string>& stdin_bytes,
                                                          std::chrono::milliseconds limit);

// The same with changes to the child's environment (a variable without a value is removed).
struct GitEnvChange {
    std::string name;
    std::optional<std::string> value;
};
std::expected<std::string, ContextError> run_git_with_timeout(const std::vector<std::string>& args,
                                                          const std::optional<std::string>& stdin_bytes,
                                                          std::chrono::milliseconds limit,
                                                          const std::vector<GitEnvChange>& env);

// Both streams of a run that exited with status 0, each decoded as run_git_with_timeout decodes
// standard output (lossy UTF-8, trimmed). For commands that report on standard error what a caller
// reads, such as the prune dry run's "Removing worktrees/..." lines. Errors as run_git_with_timeout.
struct GitStreams {
    std::string out;
    std::string err;
};
std::expected<GitStreams, ContextError> run_git_streams_with_timeout(const std::vector<std::string>& args,
                                                                 std::chrono::milliseconds limit);

// Git that timed out, could not be found, or could not be started or waited for would not do
// better for the next question. While a GitCallsScope is open, the first such call (of any of the
// runners above) makes later ones give the same failure at once, without starting git: a
// time-out only those that ask the same repository, a git that is missing, cannot be started or
// cannot be waited for every one. The repository of a call is the folder it names ("-C", or the
// folder `init` makes; the current folder without either), and every folder of the tracked store
// (its seed and each worktree, which share the seed) counts as the store. So a git that hangs
// costs a scope at most one time-out per repository it asks. The first time-out in a repository
// prints WARN_GIT_GIVEN_UP_FORMAT naming it, a failed wait WARN_GIT_GIVEN_UP_WAIT_FORMAT, once; a
// missing or unstartable git is said by the warnings of the callers (the stamp's, the tracked
// store's). Git's ordinary failures (any exit status) change nothing. Outside every scope each
// call stands alone.
//
// A command opens one scope for its whole run; a process that runs for hours opens one for each
// unit of its work (the wrapper: its start, each iteration of its loop), so that one slow moment
// costs that unit only. A scope starts afresh, whatever its enclosing one has met, and gives the
// enclosing one back its own state when it ends. Shared by the threads of the process.
class GitCallsScope {
public:
    GitCallsScope();
    ~GitCallsScope();
    GitCallsScope(const GitCallsScope&) = delete;
    GitCallsScope& operator=(const GitCallsScope&) = delete;

    // How a call of git failed before git got to an answer (none while every call got to an end).
    enum class Cause : std::uint8_t;

    // What the scopes of the process have met: the open one's, or, held by a scope, what the
    // enclosing one had met when it opened.
    struct State {
        bool open = false;
        Cause cause{};                    // what ends every call (value-initialized: none)
        std::string detail;               // a failed wait: the system's reason
        std::set<std::string> timed_out;  // the repositories in which a call ran past its limit
    };

private:
    State m_saved;
};

// The line said once in a scope for each repository in which a call ran past its limit (the
// limit in milliseconds, then the repository's folder), and the line said once when a call could
// not be waited for ({} is the system's reason).
inline constexpr std::string_view WARN_GIT_GIVEN_UP_FORMAT =
    "WARNING: git timed out (>{}ms) in {}; asking git nothing more there in this command\n";
inline constexpr std::string_view WARN_GIT_GIVEN_UP_WAIT_FORMAT =
    "WARNING: git could not be waited for ({}); asking git nothing more in this command\n";

// The process-wide warn-once flags: each warning is printed at most once per process.
enum class GitWarning : std::uint8_t { StampWithoutGit, TrackedStoreWithoutGit, TrackedCommitFailed };

// A stamp whose git could not be started (other than for want of the program) or waited for.
inline constexpr std::string_view WARN_STAMP_WITHOUT_GIT =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";
inline constexpr std::string_view WARN_STAMP_GIT_NOT_FOUND =
    "WARNING: git not found; stamping machine+project only\n";
inline constexpr std::string_view WARN_STAMP_GIT_TIMED_OUT =
    "WARNING: git timed out (>500ms); stamping machine+project only\n";
// Git ran in a repository but gave no HEAD commit (none made yet, or git refused the repository).
inline constexpr std::string_view WARN_STAMP_WITHOUT_HEAD_FORMAT =
    "WARNING: git gave no HEAD commit in {}; stamping machine+project only\n";
inline constexpr std::string_view WARN_TRACKED_STORE_WITHOUT_GIT =
    "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n";

// Sets the flag; true only for the call that found it unset (atomic, so one caller wins a race).
bool take_warn_once(GitWarning flag);

// take_warn_once, then the text on standard error when this call took the flag.
void warn_once(GitWarning flag, std::string_view text);

}  // namespace talvo
