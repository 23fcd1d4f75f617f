// Commits of tracked files: subjects, and one commit per payload in the worktree that holds it.
//
// A subject is "{kind}: {id} {what}", followed by " — {excerpt}" when the body's excerpt is not
// empty. A message is the subject, then a blank line and the stamp trailers of the current
// directory in the commit's scope. Every commit is made as BOOTSTRAP_NAME <BOOTSTRAP_EMAIL>
// whatever the user's git configuration says.
//
// Other git processes work in the same worktrees (an editor's view of a folder runs `git status`
// there each time a file changes; a user's own commit holds git's index lock while its editor is
// open), and a commit can be killed at any instant. So a commit never takes git's index lock of
// the worktree itself and never commits what the worktree's index holds: it stages its files on
// a private index read from the branch tip, commits that, and only then brings the worktree's own
// index up to date for the files it committed (git takes and lets go of the index lock for that,
// tried again for INDEX_REFRESH_WAIT while another git holds it). What the user staged by hand
// stays staged and out of the memory commit. Files in the worktree's git dir (worktree_git_dir):
//   talvo-index          the private index, read from the branch tip (GIT_INDEX_FILE); removed once
//                        the commit has ended; only a commit holding the worktree's ContextLock
//                        uses it, so what a killed one left (the file, git's lock of it) is removed
//   talvo-uncommitted    the files, relative to the worktree, one a line, whose newest content may
//                        not be on the branch or in the worktree's index yet: written before a
//                        commit's first git runs (so a commit killed at any instant leaves its files
//                        named), and rewritten once it has ended with the files it could not commit
//                        or bring the index up to date for; every commit stages those still there
//                        with its own
// Commits of one worktree, and each read-modify-write of its files, are one at a time under its
// ContextLock; the store's lock (SeedLock) is held only while git writes the branch, never while
// waiting for another git, so one worktree's git never holds up another's commit. Under it the
// commit first removes the locks of the worktree's record and branch that a git killed while it
// held them left and no git can hold any more (common/context/git_locks).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/tracked.hpp"
#include "platform/files.hpp"

namespace talvo {

// The time limit of the usual entry points.
inline constexpr std::chrono::milliseconds TRACKED_COMMIT_LIMIT{500};

// How long a commit that has been made tries to bring the worktree's index up to date while
// another git holds its lock: tried again the moment the lock is gone (looked at every
// INDEX_LOCK_POLL), so a git that takes it again and again (a status run in a loop) cannot keep
// the refresh out for the whole wait. An index still held then is left behind its branch until
// the next commit of the worktree; the commit stands.
inline constexpr std::chrono::milliseconds INDEX_REFRESH_WAIT{2000};
inline constexpr std::chrono::milliseconds INDEX_LOCK_POLL{1};

// How long a read-modify-write of a worktree's file or a commit waits for the worktree's
// ContextLock: far longer than a commit holds it, so only a stuck holder makes a caller give up.
inline constexpr std::chrono::milliseconds CONTEXT_LOCK_WAIT{30000};

// The lock of one worktree of the store, `.NAME.context.lock` beside the worktree in its scope's
// folder (TRACKED/agents/.ID.context.lock, TRACKED/projects/.NAME.context.lock). Held by every
// commit of the worktree, and by a writer of one of its files from the read it changes to the end
// of the commit that follows (an amendment, a routed slice, a pending section), so that of two
// writers at once neither loses the other's words and each one's words reach a commit. Taken
// again on a thread that holds it already, it only counts. Taken before the store's lock and before
// any lock of a single file of the worktree (the ledger's, the pending sections'), never after.
// Released on destruction; a holder that is killed lets go with its process.
class ContextLock {
public:
    // The lock of the worktree at the path (a folder in the store, or anywhere: its lock file is
    // beside it). An Io error when the lock file cannot be made or the lock is not had within
    // CONTEXT_LOCK_WAIT.
    static ContextResult<ContextLock> take(const std::filesystem::path& worktree);
    // The lock of the agent's worktree, or of the project's; InvalidId for a name the store refuses.
    static ContextResult<ContextLock> take_agent(std::string_view agent_id);
    static ContextResult<ContextLock> take_project(std::string_view project_name);

    ContextLock(ContextLock&& other) noexcept;
    ContextLock& operator=(ContextLock&&) = delete;
    ContextLock(const ContextLock&) = delete;
    ~ContextLock();

private:
    ContextLock() = default;
    std::string m_key;               // the lock file's path; empty once moved from
    std::optional<FileLock> m_lock;  // the outermost holder's lock on this thread
};

// The lock file of a worktree's ContextLock.
std::filesystem::path context_lock_path(const std::filesystem::path& worktree);

// The detail of the GitFailed of a commit whose files are as the branch holds them already.
inline constexpr std::string_view NOTHING_TO_COMMIT = "nothing to commit";
bool is_nothing_to_commit(const ContextError& error);

// The body's first line, trimmed, cut to 50 characters with "…" appended when cut.
std::string cap_short_50(std::string_view body);

// "{kind}: {id} {what} — {cap_short_50(body)}", or "{kind}: {id} {what}" when the excerpt is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view what,
                                   std::string_view body);

// Under the worktree's ContextLock: lists the files (paths relative to the worktree) in
// talvo-uncommitted, reads the branch tip into the private index, stages each file there with
// `git add -- FILE` and the files that earlier commits left listed (one that cannot be staged
// stays listed, and fails nothing), and commits that index with the subject and the trailers under
// the store's lock; then brings the worktree's own index up to date for those files (a failure to
// is said on standard error and left to the next commit; the commit stands) and lists what is
// still not committed. The first failing step returns its converted error, with the files still
// listed for the next commit of the worktree. Nothing to commit is a GitFailed with
// NOTHING_TO_COMMIT, without a commit run.
ContextResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit);

// Lists the files (paths relative to the worktree) in talvo-uncommitted before a writer changes
// them, so that a writer killed between its write and its commit leaves them to the next commit of
// the worktree. The caller holds the worktree's ContextLock. Nothing for a folder that is no
// worktree (the plain folder of a store without git); a list that cannot be written is said.
void note_uncommitted(const std::filesystem::path& worktree, const std::vector<std::string>& files);

// Makes sure of the agent's worktree (its error returned unchanged, nothing staged) and commits
// there in Agent scope, within TRACKED_COMMIT_LIMIT or the given limit.
ContextResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject);
ContextResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds limit);
// The same for a project's worktree, in Project scope.
ContextResult<void> commit_project_payload(std::string_view project_name, const std::vector<std::string>& files,
                                           std::string_view subject);

// A commit that failed, other than for nothing to commit: the worktree, and why.
struct CommitFailure {
    std::filesystem::path worktree;
    ContextError error;
};

// While one lives on this thread, every failure of the commits above (commit_payload and the entry
// points, whose worktree could not be made ready too) is noted in it, for its opener to say: the
// commits the router makes deep inside its routing fail no caller, and an opener learns of them so.
// Scopes nest; a failure is noted in the innermost one only.
class CommitFailuresScope {
public:
    CommitFailuresScope();
    ~CommitFailuresScope();
    CommitFailuresScope(const CommitFailuresScope&) = delete;
    CommitFailuresScope& operator=(const CommitFailuresScope&) = delete;
    const std::vector<CommitFailure>& failures() const { return m_failures; }

private:
    std::vector<CommitFailure> m_failures;
    std::vector<CommitFailure>* m_outer = nullptr;
};

// "tracked commit failed in {worktree}: {error} (payload still on disk; the next commit there takes
// it along)", for a log.
std::string commit_failure_line(const CommitFailure& failure);

}  // namespace talvo
