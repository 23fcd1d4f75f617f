// The lock files git leaves in the tracked store, and which of them no git can still hold.
//
// Git takes a file by creating FILE.lock beside it, and renames or removes the lock when it is
// done; a git that is killed leaves it, and every later git that needs the same file fails on it
// ("File exists", "cannot lock ref"). The locks of the store's seed:
//   *.lock                  the seed's own: HEAD.lock, packed-refs.lock, config.lock, ...
//   refs/**.lock            a ref while it is updated: a branch's refs/heads/a-ID.lock, p-NAME.lock
//   worktrees/X/*.lock      a worktree's own: HEAD.lock (its HEAD while a commit moves it),
//                           index.lock (its index), talvo-index.lock (the index a tracked commit's
//                           git stages into)
// and any other file whose name ends in ".lock", anywhere in the seed but its loose objects (a
// user's gc takes a few below objects/info and logs).
//
// When a lock is stale, so that no live git can hold it:
//   - any lock that is 0 bytes long, whose modification time lies in the past and more than
//     STALE_EMPTY_LOCK_SECS whole seconds back (a lock 60.9 s old is not stale yet, one 61 s old
//     is): git writes what a lock holds right after it takes it;
//   - a lock git takes only for a moment (GitLockHold::brief: the ref updates, HEAD.lock and the
//     other pseudo-refs written in capitals, everything below refs/, packed-refs.lock,
//     config.lock, config.worktree.lock, and talvo-index.lock) also once it is older than
//     longest_git_run(), the longest any git of this program runs;
//   - index.lock and every other lock (GitLockHold::open_ended) by the empty rule only: a user's
//     `git commit -e` waiting in its editor holds a non-empty index.lock for minutes.
// Every git of this program that updates a ref runs under the store's lock (SeedLock), so a
// caller that holds it meets no such git at work but one whose process was killed; the age rule
// keeps what a user's git holds.
//
// Nothing here runs git; the routines read and remove files of the seed only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "platform/error.hpp"

namespace talvo {

inline constexpr std::int64_t STALE_EMPTY_LOCK_SECS = 60;

// How long a git may hold a lock.
enum class GitLockHold : std::uint8_t {
    open_ended,  // as long as a user's editor stays open (index.lock), or not known
    brief,       // for a moment: stale once it is older than longest_git_run()
};

// A lock file of the seed as it was looked at.
struct GitLock {
    std::filesystem::path path;
    WallClock::duration age{};  // by the wall clock (now()); negative when its time lies ahead
    std::uintmax_t size = 0;
    GitLockHold hold = GitLockHold::open_ended;
    bool stale = false;  // by the rules above, at the moment it was looked at
};

// The lock at `path` (a file in the seed `seed`, both as the store names them: `seed_path()` and
// paths below it) as it is now: none when nothing is there, when it is no regular file (a link is
// not followed) or when its size or time cannot be read.
std::optional<GitLock> look_at_git_lock(const std::filesystem::path& seed, const std::filesystem::path& path);

// Why a stale lock is stale, as the removal lines below say it: ">60s old, 0 bytes", or ">Ns old,
// longer than any git of this program runs" (N: longest_git_run() in whole seconds, rounded up).
std::string why_git_lock_is_stale(const GitLock& lock);

// Every lock file of the seed, sorted by path. Reads folders only; none when there is no seed.
std::vector<GitLock> list_git_locks(const std::filesystem::path& seed);

// Looks at the lock again and removes it when it is stale then: the lock as it was when removed,
// none when it is not stale (or gone), the error of a removal that failed (the system's reason
// alone). Prints nothing.
Result<std::optional<GitLock>> remove_git_lock_if_stale(const std::filesystem::path& seed, const std::filesystem::path& path);

// For a commit about to run in the worktree, by a caller that holds the SeedLock: removes the stale
// locks of the worktree's admin folder in this home's seed (its *.lock files) and of the branch its
// HEAD names (refs/heads/BRANCH.lock in the seed), each said on standard error:
//   "tracked: removed stale NAME at PATH (>60s old, 0 bytes)" (the empty rule), or
//   "tracked: removed stale NAME at PATH (>Ns old, longer than any git of this program runs)",
// or, when the removal fails, "WARNING: failed to remove stale NAME at PATH: REASON (continuing)";
// the path with forward slashes. A worktree whose `.git` names no admin folder of this home's seed
// has nothing removed. Never fails; the commit goes on either way.
void remove_stale_worktree_locks(const std::filesystem::path& worktree);

// The admin folder's index.lock removed when it is stale (by the empty rule), said as above.
void remove_stale_index_lock(const std::filesystem::path& admin);

}  // namespace talvo
