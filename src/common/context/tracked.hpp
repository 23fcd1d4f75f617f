// The tracked store: one bare repository `seed` in the tracked root holding every branch, a linked
// worktree agents/ID on the branch "a-" + id for each agent and projects/NAME on "p-" + name for
// each project, made on demand.
//
// Layout under the tracked root (TRACKED):
//   seed/                 bare repository; `main` holds one empty bootstrap commit, HEAD points at it;
//                         settings gc.worktreePruneExpire=never, core.autocrlf=false, core.eol=lf
//   seed/talvo-empty-tree the empty tree's id, written once git has said the empty tree is in the
//                         seed while no loose object of it is (packed by a gc)
//   seed/**.lock          git's locks (git_locks: which of them are stale)
//   seed/worktrees/X/     git's record of a linked worktree (X is git's name for it, read from the
//                         worktree's `.git` file: a second worktree named alpha becomes "alpha1")
//   agents/ID/            live_context.md, memformat.xml, info.json, sessions.log, daemon.log
//   projects/NAME/        one slice file ID.md per agent
//   seed.lock             the store's lock (SeedLock): held while git writes what every worktree
//                         shares (the seed's config, its refs and its worktree records)
//   .relink-STAMP/NAME    the staging worktree of restore_worktree_record, only while it runs
//
// Every git call goes through run_git_with_timeout; without a `git` program every operation fails
// with GitUnavailable after one warning per process. Messages go to standard error only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/git_locks.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/trailer_scope.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace talvo {

// The identity of the bootstrap commit and of every payload commit.
inline constexpr std::string_view BOOTSTRAP_NAME = "qel-bootstrap";
inline constexpr std::string_view BOOTSTRAP_EMAIL = "qel-bootstrap@localhost";

// The environment of a command that records BOOTSTRAP_NAME as author and committer: git's identity
// variables would take precedence over the "-c user.name=" and "-c user.email=" options.
const std::vector<GitEnvChange>& bootstrap_identity_env();

// Time limits of the store's git calls.
inline constexpr std::chrono::milliseconds TRACKED_SETUP_LIMIT{2000};
inline constexpr std::chrono::milliseconds TRACKED_PRUNE_LIMIT{500};
inline constexpr std::chrono::milliseconds TRACKED_QUERY_LIMIT{500};  // a question that writes nothing
// The runner cuts a longer limit to GIT_LIMIT_MAX, which the stale-lock rule of git_locks counts on.
static_assert(TRACKED_SETUP_LIMIT <= GIT_LIMIT_MAX);

// How long a caller waits for the store's lock before it gives up with an Io error: far longer
// than the bootstrap or a commit holds it, so only a stuck holder makes a caller give up.
inline constexpr std::chrono::milliseconds SEED_LOCK_WAIT{15000};


// The store's lock, `seed.lock` in the tracked root (created with the root when missing). Git keeps
// the seed's config and refs safe only against itself by failing the loser ("could not lock config
// file"), so everything that writes them takes this lock first: the bootstrap, adding a worktree,
// commits and every prune (the store's and the doctor's). Taken again on a thread that holds it
// already, it only counts (the outermost one holds the file lock), so a holder may call into the
// store freely. Released on destruction.
class SeedLock {
public:
    static ContextResult<SeedLock> take();
    SeedLock(SeedLock&& other) noexcept;
    SeedLock& operator=(SeedLock&&) = delete;
    SeedLock(const SeedLock&) = delete;
    ~SeedLock();

private:
    SeedLock() = default;
    std::optional<FileLock> m_lock;  // the outermost holder's lock
    bool m_counted = false;
};

// A git run's error as the store reports it: GitSpawnFailed becomes GitUnavailable (the first time
// in a process with the warning "WARNING: git unavailable — tracked-dir not versioned
// (commune/signoff still functional)"), GitTimedOut GitFailed("git timed out"), GitNonzeroExit
// GitFailed with git's text, GitIo Io; the store's own kinds stay as they are.
ContextError tracked_error_from_git(const ContextError& error);

// Non-empty, and only ASCII letters, digits, "_" and "-". No length limit.
bool validate_id_chars(std::string_view id);

// "agents" or "projects"; agent_worktree_path or project_worktree_path; agent_branch or project_branch.
std::string_view scope_folder(TrailerScope scope);
std::filesystem::path scope_worktree_path(TrailerScope scope, std::string_view name);
std::string scope_branch(TrailerScope scope, std::string_view name);

// The seed's path. Makes the seed when it is not initialized (HEAD and refs/heads/main, loose or
// packed, both present), else writes the empty tree of the bootstrap commit into it when neither
// its loose object nor seed/talvo-empty-tree is there (a seed of an earlier version lacks it),
// links this home's worktrees back (link_home_worktrees) and prunes it; then runs the legacy
// migration (its result ignored).
ContextResult<std::filesystem::path> ensure_seed();

// The worktree's path, made when missing (its name checked with validate_id_chars first; nothing
// is touched for a refused name). A present worktree must be linked to this home's seed both ways
// (its `.git` names a record in seed/worktrees, whose `gitdir` names the `.git` back): one whose
// links lead elsewhere, as a copied home's lead into the original's store, is linked back to this
// seed's record of the name its `.git` gives, or refused with ForeignWorktree when there is no such
// record or another worktree of this home holds it. It then has an empty index.lock older than
// 60 s removed (remove_stale_index_lock). A folder without `.git` in the worktree's place (written while git was unavailable) is
// moved aside while the worktree is added, and its files are then copied over the checkout.
ContextResult<std::filesystem::path> ensure_worktree(TrailerScope scope, std::string_view name);
ContextResult<std::filesystem::path> ensure_agent_worktree(std::string_view agent_id);
ContextResult<std::filesystem::path> ensure_project_worktree(std::string_view project_name);
// A worktree of this home (a folder agents/ID or projects/NAME holding a `.git`) whose links do
// not both name this home's seed yet, but which ensure_worktree would link back: the seed holds
// the record its `.git` names, and no other worktree of this home holds it. Both links hold
// absolute paths, so a home moved, restored or copied to another path keeps those of its old place.
struct UnlinkedWorktree {
    std::filesystem::path worktree;
    std::filesystem::path admin;        // the record in the seed, seed/worktrees/X
    std::filesystem::path record_names; // the `.git` that the record's `gitdir` names (empty: none)
};

// The path with its links and dots resolved as far as it exists (how the links between a worktree
// and its record are compared); the path itself where that fails.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// The worktrees of this home that are not linked to the seed both ways, in the order agents then
// projects, each folder's entries in the order the system lists them. Reads a few small files and
// writes nothing; no git call.
std::vector<UnlinkedWorktree> unlinked_home_worktrees(const std::filesystem::path& seed);

// Links back to the seed, as ensure_worktree does, each worktree of unlinked_home_worktrees whose
// record a prune of the seed would drop (its `gitdir` names no file that exists, as after a move or
// a restore of the home; a copy's records still name the original's worktrees, which are there),
// and tells whether a prune may run: false while such a record could not be linked back (the
// worktree is left as it is, and ensure_worktree refuses it later). Writes nothing when no record
// of this home's worktrees is at risk. Every prune of the seed comes after it, and only on true.
bool link_home_worktrees(const std::filesystem::path& seed);

// The folder git keeps a worktree's index and locks in: its `.git` when that is a folder, else the
// folder its `.git` file names ("gitdir: "; taken relative to the worktree when relative); none
// when it has neither. Reads one small file; no git call.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// A worktree of this home that ensure_worktree refuses (ForeignWorktree), with the refusal's text.
// `unrecorded`: the refusal is that this seed holds no record of the name its `.git` gives, as
// after `git worktree prune` in the seed of a home moved or restored to another path, which drops
// every record of it; restore_worktree_record gives such a worktree a record again.
struct RefusedWorktree {
    TrailerScope scope;
    std::string name;
    std::filesystem::path worktree;
    std::string reason;
    bool unrecorded = false;
};

// The worktrees of this home that ensure_worktree refuses, in the order of unlinked_home_worktrees.
// Reads a few small files and writes nothing; no git call.
std::vector<RefusedWorktree> refused_home_worktrees(const std::filesystem::path& seed);

// Whether this home's seed holds the branch (refs/heads/BRANCH); asks git, writes nothing.
ContextResult<bool> seed_has_branch(std::string_view branch);

// Gives a worktree of this home that this seed holds no record of a record on its own branch
// (scope_branch of its name) again, under SeedLock, and returns its path. No file of the folder but
// its `.git` is touched: the record's index is that of the branch's last commit, so what the folder holds
// beyond it shows as changed and is committed by the next commit that adds it (what was staged
// in the lost index is no longer staged). A worktree that has its record (given back meanwhile)
// is returned as it is. Errors: the refusal of ensure_worktree for a worktree refused for
// another reason; ForeignWorktree also when the branch is not in this seed; WorktreeFailed with
// git's text when git does not add the record (the branch checked out by another record, for
// instance). What a run that ended half-way left is removed first (remove_relink_leftovers).
ContextResult<std::filesystem::path> restore_worktree_record(TrailerScope scope, std::string_view name);

// Removes, under SeedLock, what a restore_worktree_record that ended half-way left: its staging
// folder and the record git added for it. Writes nothing when there is none.
void remove_relink_leftovers();

// Where the agent's context files are written: its worktree, or, when there is no git to make one,
// the plain folder in the worktree's place (made with its parents): what is written there is kept,
// only not versioned, and a later worktree takes it over. Every other failure is returned.
ContextResult<std::filesystem::path> agent_context_folder(std::string_view agent_id);

// While one lives on this thread, ensure_worktree answers a worktree it has already made ready in
// its lifetime from that answer, as long as the worktree's `.git` entry is still there, instead of
// preparing the store again: one operation that writes and commits several files prepares it
// once. Scopes nest; the outermost one keeps the answers.
class EnsuredWorktreesScope {
public:
    EnsuredWorktreesScope();
    ~EnsuredWorktreesScope();
    EnsuredWorktreesScope(const EnsuredWorktreesScope&) = delete;
    EnsuredWorktreesScope& operator=(const EnsuredWorktreesScope&) = delete;

private:
    bool m_outermost = false;
};

}  // namespace talvo
