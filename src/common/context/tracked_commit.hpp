// Commits of tracked files: subjects, and one commit per payload in the worktree that holds it.
//
// A subject is "{kind}: {id} {what}", followed by " — {excerpt}" when the body's excerpt is not
// empty. A message is the subject, then a blank line and the stamp trailers of the current
// directory in the commit's scope. Every commit is made as BOOTSTRAP_NAME <BOOTSTRAP_EMAIL>
// whatever the user's git configuration says.
//
// Other git processes work in the same worktrees (an editor's view of a folder runs `git status`
// there each time a file changes, which holds git's index lock for a moment). A commit takes that
// lock itself, as git takes it, and holds it from its first `add` to the end, so that it never
// loses the lock half-way: files in the worktree's git dir (worktree_git_dir):
//   index.lock           git's own lock of the index: created by the commit (never opened when it
//                        is there), empty, removed when the commit ends
//   talvo-index          the copy of the index that the commit's git runs on (GIT_INDEX_FILE), since
//                        git would refuse the index whose lock is taken; it replaces the index once
//                        the files are staged, whether or not the commit is then made
//   talvo-uncommitted    the files, relative to the worktree, one a line, that failed commits left
//                        uncommitted; every commit stages those still there with its own, and the
//                        list keeps only those that are still not committed
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/tracked.hpp"

namespace talvo {

// The time limit of the usual entry points.
inline constexpr std::chrono::milliseconds TRACKED_COMMIT_LIMIT{500};

// How long a commit waits for another git process to let go of the worktree's index lock. The
// lock is tried again every INDEX_LOCK_POLL and taken the moment it is free, so a git that takes it
// again and again (a status run in a loop) cannot keep the commit out for the whole wait.
inline constexpr std::chrono::milliseconds INDEX_LOCK_WAIT{5000};
inline constexpr std::chrono::milliseconds INDEX_LOCK_POLL{1};

// The detail of the GitFailed of a commit whose files are as the branch holds them already.
inline constexpr std::string_view NOTHING_TO_COMMIT = "nothing to commit";
bool is_nothing_to_commit(const ContextError& error);

// The body's first line, trimmed, cut to 50 characters with "…" appended when cut.
std::string cap_short_50(std::string_view body);

// "{kind}: {id} {what} — {cap_short_50(body)}", or "{kind}: {id} {what}" when the excerpt is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view what,
                                   std::string_view body);

// Stages each file (a path relative to the worktree) with `git add -- FILE`, and the files that
// failed commits left (talvo-uncommitted; one that cannot be staged stays listed, and fails nothing),
// then commits the index with the subject and the trailers. Holds the store's lock and the index
// lock for the whole of it: an index lock that another process holds is waited for (INDEX_LOCK_WAIT,
// "tracked: waiting for ..." said once on standard error), and one still held then is a GitFailed
// naming it. The first failing step returns its converted error (files staged before it stay
// staged). Nothing to commit is a GitFailed with NOTHING_TO_COMMIT, without a commit run. After any
// other failure the commit's files are listed in talvo-uncommitted, so that the next commit of the
// worktree takes them along.
ContextResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit);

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
