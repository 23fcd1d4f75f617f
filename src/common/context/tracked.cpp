#include "common/context/tracked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include <optional>
#include <system_error>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/text.hpp"
#include "common/context/git_locks.hpp"
#include "common/context/legacy_migration.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// refs/heads/main as a loose file or as a line of packed-refs ("{sha} refs/heads/main").
bool main_ref_exists(const fs::path& seed) {
    if (entry_exists(seed / "refs" / "heads" / "main")) return true;
    const auto packed = read_own_file(seed / "packed-refs");
    if (!packed) return false;
    std::string_view rest = *packed;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with('#') && !line.starts_with('^') && line.ends_with(" refs/heads/main")) return true;
    }
    return false;
}

// A seed counts as initialized only once its bootstrap reached `main`: a half-failed bootstrap
// leaves a HEAD without it, and the bootstrap's steps are safe to repeat.
bool seed_initialized(const fs::path& seed) {
    return entry_exists(seed / "HEAD") && main_ref_exists(seed);
}

ContextResult<std::string> git(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                               const std::optional<std::string>& stdin_bytes = std::nullopt,
                               const std::vector<GitEnvChange>& env = {}) {
    auto out = run_git_with_timeout(args, stdin_bytes, limit, env);
    if (!out) return std::unexpected(tracked_error_from_git(out.error()));
    return std::move(*out);
}

// git drops every record whose `gitdir` names a file that is gone, which after a move or restore of
// the home is every record of it: the worktrees are linked back first, and while one could not be,
// its record is worth more than the clean-up. Pruned under the seed's lock, as the doctor prunes:
// a record that another process is adding has no `gitdir` yet for a moment, and a prune then
// would remove it under that add. A prune that cannot have the lock is left for the next one.
void prune(const fs::path& seed) {
    auto lock = SeedLock::take();
    if (!lock) return;
    if (!link_home_worktrees(seed)) return;
    (void)run_git_with_timeout({"-C", path_to_utf8(seed), "worktree", "prune"}, std::nullopt, TRACKED_PRUNE_LIMIT);
}

// The empty tree, the tree of the bootstrap commit, as git names it in a seed of SHA-1 ids.
constexpr std::string_view EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Written in the seed once git has said that the empty tree is there although no loose object of
// it is (a gc packed it, or the seed names its objects otherwise), so that this is asked once.
constexpr std::string_view EMPTY_TREE_MARK = "talvo-empty-tree";

fs::path loose_empty_tree(const fs::path& seed) {
    return seed / "objects" / EMPTY_TREE.substr(0, 2) / EMPTY_TREE.substr(2);
}

// Writes the empty tree into the seed's objects and gives its id.
ContextResult<std::string> write_empty_tree(const fs::path& seed) {
    return git({"-C", path_to_utf8(seed), "hash-object", "-w", "-t", "tree", "--stdin"}, TRACKED_SETUP_LIMIT,
               std::string());
}

// Seeds bootstrapped before the empty tree was written name it in their first commit without
// holding it, which a check of the repository (`git fsck`) rejects: it is written when neither its
// loose object nor the mark is there. Nothing fails for it; a git that cannot write it now is
// asked again by the next command.
void mend_empty_tree(const fs::path& seed) {
    if (entry_exists(loose_empty_tree(seed)) || entry_exists(seed / EMPTY_TREE_MARK)) return;
    const auto tree = write_empty_tree(seed);
    if (!tree || entry_exists(loose_empty_tree(seed))) return;
    (void)atomic_write_string(seed / EMPTY_TREE_MARK, *tree + "\n");
}

ContextResult<void> bootstrap(const fs::path& seed) {
    const std::string s = path_to_utf8(seed);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"init", "--bare", s},
                                               {"-C", s, "config", "gc.worktreePruneExpire", "never"},
                                               {"-C", s, "config", "core.autocrlf", "false"},
                                               {"-C", s, "config", "core.eol", "lf"}}) {
        if (auto done = git(args, TRACKED_SETUP_LIMIT); !done) return std::unexpected(done.error());
    }
    auto tree = write_empty_tree(seed);
    if (!tree) return std::unexpected(tree.error());
    auto commit = git({"-C", s, "-c", fmt::format("user.name={}", BOOTSTRAP_NAME), "-c",
                       fmt::format("user.email={}", BOOTSTRAP_EMAIL), "commit-tree", *tree, "-m", "init: tracked seed"},
                      TRACKED_SETUP_LIMIT, std::nullopt, bootstrap_identity_env());
    if (!commit) return std::unexpected(commit.error());
    if (auto done = git({"-C", s, "update-ref", "refs/heads/main", *commit}, TRACKED_SETUP_LIMIT); !done)
        return std::unexpected(done.error());
    if (auto done = git({"-C", s, "symbolic-ref", "HEAD", "refs/heads/main"}, TRACKED_SETUP_LIMIT); !done)
        return std::unexpected(done.error());
    return {};
}

// The path a link file of git names: the text of its first line after the prefix, taken relative
// to `base` when it is relative (git may write either form); empty without such a line.
fs::path linked_path(const fs::path& file, std::string_view prefix, const fs::path& base) {
    auto text = read_own_file(file);
    if (!text) return {};
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(prefix) || line.size() == prefix.size()) return {};
    line.remove_prefix(prefix.size());
    const fs::path named = utf8_to_path(line);
    return named.is_absolute() ? named.lexically_normal() : (base / named).lexically_normal();
}

bool lies_under(const fs::path& path, const fs::path& folder) {
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// How a present worktree is linked to the seed: git's admin folder of it in this seed (`admin`,
// git names a second worktree of the same folder name "alpha1"), whether the worktree's `.git`
// names it (`forward`) and whether its `gitdir` names the worktree's `.git` back (`backward`).
struct SeedLink {
    fs::path admin;
    bool forward = false;
    bool backward = false;
};

// Both link files hold absolute paths, so a copy of the home (`cp -a`) links its worktrees to the
// original's seed, and git run in one would commit there. A worktree whose `.git` names a folder
// outside this seed's `worktrees` is this seed's only when the seed holds a record of that name
// that no other worktree of this home claims; anything else is refused, never followed. A refusal
// because the seed holds no record of that name at all sets `unrecorded` when it is given.
ContextResult<SeedLink> read_seed_link(const fs::path& seed, const fs::path& worktree, bool* unrecorded = nullptr) {
    const fs::path dot_git = worktree / ".git";
    const fs::path named = linked_path(dot_git, "gitdir: ", worktree);
    const auto refused = [&](std::string_view reason) {
        return std::unexpected(ContextError::foreign_worktree(
            fmt::format("{} is not linked to this home's seed {} (its .git names {}), and cannot be linked back: {}",
                        to_forward_slash(worktree), to_forward_slash(seed),
                        named.empty() ? std::string("no git dir") : to_forward_slash(named), reason)));
    };
    if (named.empty()) return refused("its .git is no file with a \"gitdir: \" line");
    const fs::path admin_root = canonical_or_self(seed / "worktrees");
    const fs::path resolved = canonical_or_self(named);
    SeedLink link;
    link.forward = resolved.parent_path() == admin_root;
    const std::string id = path_to_utf8(link.forward ? resolved.filename() : named.filename());
    if (!validate_id_chars(id)) return refused(fmt::format("{} is no worktree record's name", id));
    link.admin = admin_root / utf8_to_path(id);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(link.admin, ec)) ||
        !fs::is_regular_file(fs::symlink_status(link.admin / "HEAD", ec))) {
        if (unrecorded) *unrecorded = true;
        return refused(fmt::format("this seed holds no worktree record {}", id));
    }

    const fs::path own = canonical_or_self(dot_git);
    const fs::path back = linked_path(link.admin / "gitdir", "", link.admin);
    const fs::path back_resolved = back.empty() ? fs::path() : canonical_or_self(back);
    link.backward = back_resolved == own;
    // The record of another worktree of this home is that one's: taking it over would leave the
    // other one linked to nothing.
    if (!link.backward && !back_resolved.empty() && lies_under(back_resolved, canonical_or_self(tracked_root())) &&
        fs::exists(fs::symlink_status(back_resolved, ec)))
        return refused(fmt::format("its record {} belongs to {}", id, to_forward_slash(back_resolved)));
    return link;
}

// git's admin folder of a present worktree in this home's seed, once both of its link files name
// this home's own: a worktree copied with its home is linked back to the copy's seed, the
// record's `gitdir` first. The links are written here rather than by `git worktree repair`, which
// also rewrites the links of every other record of the seed, in a copy those of the original.
ContextResult<fs::path> own_admin_folder(const fs::path& seed, const fs::path& worktree) {
    auto link = read_seed_link(seed, worktree);
    if (!link) return std::unexpected(link.error());
    if (link->forward && link->backward) return link->admin;
    // The links are the seed's worktree records: written under its lock, and looked at again there.
    auto lock = SeedLock::take();
    if (!lock) return std::unexpected(lock.error());
    link = read_seed_link(seed, worktree);
    if (!link) return std::unexpected(link.error());
    if (!link->backward)
        if (auto written =
                atomic_write_string(link->admin / "gitdir", to_forward_slash(canonical_or_self(worktree / ".git")) + "\n");
            !written)
            return std::unexpected(ContextError::io(written.error()));
    if (!link->forward)
        if (auto written = atomic_write_string(worktree / ".git", "gitdir: " + to_forward_slash(link->admin) + "\n");
            !written)
            return std::unexpected(ContextError::io(written.error()));
    if (!link->forward || !link->backward)
        print_err_line(fmt::format("tracked: linked {} back to this home's seed {}", to_forward_slash(worktree),
                                   to_forward_slash(seed)));
    return link->admin;
}

bool contains_lowercase(std::string_view text, std::string_view needle) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find(needle) != std::string::npos;
}

// `worktree add` of the branch from main, then, when the branch or folder survives from an earlier
// worktree, a prune and the add of the existing branch.
ContextResult<void> add_worktree(const fs::path& seed, const std::string& relative, const std::string& branch) {
    const std::string s = path_to_utf8(seed);
    auto first = run_git_with_timeout({"-C", s, "worktree", "add", relative, "-b", branch, "main"}, std::nullopt,
                                      TRACKED_SETUP_LIMIT);
    if (first) return {};
    const ContextError& error = first.error();
    if (error.kind == ContextError::Kind::GitTimedOut)
        return std::unexpected(ContextError::git_failed("worktree add timed out"));
    if (error.kind != ContextError::Kind::GitNonzeroExit) return std::unexpected(tracked_error_from_git(error));
    if (!contains_lowercase(error.detail, "already exists") &&
        !contains_lowercase(error.detail, "already used by worktree"))
        return std::unexpected(ContextError::worktree_failed(error.detail));
    prune(seed);
    auto second =
        run_git_with_timeout({"-C", s, "worktree", "add", relative, branch}, std::nullopt, TRACKED_SETUP_LIMIT);
    if (second) return {};
    const ContextError& again = second.error();
    if (again.kind == ContextError::Kind::GitTimedOut)
        return std::unexpected(ContextError::git_failed("worktree add (fallback) timed out"));
    if (again.kind != ContextError::Kind::GitNonzeroExit) return std::unexpected(tracked_error_from_git(again));
    return std::unexpected(ContextError::worktree_failed(again.detail));
}

}  // namespace

fs::path canonical_or_self(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

std::optional<fs::path> worktree_git_dir(const fs::path& worktree) {
    const fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dot_git, ec))) return dot_git;
    fs::path named = linked_path(dot_git, "gitdir: ", worktree);
    if (named.empty()) return std::nullopt;
    return named;
}

namespace {

// A folder agents/ID or projects/NAME that holds a `.git`.
struct HomeWorktree {
    TrailerScope scope;
    std::string name;
    fs::path worktree;
};

// This home's worktrees, agents then projects, each folder's entries in the order the system
// lists them.
std::vector<HomeWorktree> home_worktrees() {
    std::vector<HomeWorktree> found;
    for (const TrailerScope scope : {TrailerScope::Agent, TrailerScope::Project}) {
        std::error_code ec;
        for (fs::directory_iterator it(tracked_root() / scope_folder(scope), ec), end; !ec && it != end;
             it.increment(ec)) {
            // Only names an id may have: the folders set aside while a worktree is added start with ".".
            std::string name = path_to_utf8(it->path().filename());
            std::error_code kind;
            if (!validate_id_chars(name) || !fs::is_directory(it->symlink_status(kind))) continue;
            fs::path worktree = scope_worktree_path(scope, name);
            if (!entry_exists(worktree / ".git")) continue;
            found.push_back({scope, std::move(name), std::move(worktree)});
        }
    }
    return found;
}

}  // namespace

std::vector<UnlinkedWorktree> unlinked_home_worktrees(const fs::path& seed) {
    std::vector<UnlinkedWorktree> found;
    for (const HomeWorktree& own : home_worktrees()) {
        const auto link = read_seed_link(seed, own.worktree);
        if (!link || (link->forward && link->backward)) continue;
        found.push_back({own.worktree, link->admin, linked_path(link->admin / "gitdir", "", link->admin)});
    }
    return found;
}

std::vector<RefusedWorktree> refused_home_worktrees(const fs::path& seed) {
    std::vector<RefusedWorktree> found;
    for (HomeWorktree& own : home_worktrees()) {
        bool unrecorded = false;
        auto link = read_seed_link(seed, own.worktree, &unrecorded);
        if (link) continue;
        found.push_back({own.scope, std::move(own.name), std::move(own.worktree), std::move(link.error().detail),
                         unrecorded});
    }
    return found;
}

ContextResult<bool> seed_has_branch(std::string_view branch) {
    const std::string ref = fmt::format("refs/heads/{}", branch);
    auto listed = git({"-C", path_to_utf8(seed_path()), "for-each-ref", "--format=%(refname)", ref}, TRACKED_QUERY_LIMIT);
    if (!listed) return std::unexpected(listed.error());
    // The pattern also matches the refs below refs/heads/BRANCH/.
    std::string_view rest = *listed;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        if (rest.substr(0, lf) == ref) return true;
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
    return false;
}

namespace {

// A record is given back through a worktree that git adds in a staging folder of the tracked root,
// `.relink-STAMP/NAME`, whose links are then turned to the worktree in this home's folder.
constexpr std::string_view RELINK_STAGING_PREFIX = ".relink-";

// What a relink that ended half-way left, looked for under the seed's lock (while one runs it
// holds the lock): the staging folders, and each record that still names one, which is no
// worktree's. A record that names the folder in this home already is kept: its index was written
// first.
void remove_leftovers_locked(const fs::path& seed) {
    const fs::path root = canonical_or_self(tracked_root());
    const auto staged = [&](const fs::path& path) {
        if (path.empty() || !lies_under(path, root) || path == root) return false;
        return path_to_utf8(*path.lexically_relative(root).begin()).starts_with(RELINK_STAGING_PREFIX);
    };
    std::error_code ec;
    for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path names = linked_path(it->path() / "gitdir", "", it->path());
        std::error_code removed;
        if (!names.empty() && staged(canonical_or_self(names))) fs::remove_all(it->path(), removed);
    }
    for (fs::directory_iterator it(tracked_root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removed;
        if (path_to_utf8(it->path().filename()).starts_with(RELINK_STAGING_PREFIX)) fs::remove_all(it->path(), removed);
    }
}

ContextError relink_error(const ContextError& error) {
    if (error.kind == ContextError::Kind::GitTimedOut) return ContextError::git_failed("worktree add timed out");
    if (error.kind == ContextError::Kind::GitNonzeroExit) return ContextError::worktree_failed(error.detail);
    return tracked_error_from_git(error);
}

}  // namespace

void remove_relink_leftovers() {
    // A record of a relink names its staging folder, which goes last: without one, there is nothing.
    bool staged = false;
    std::error_code ec;
    for (fs::directory_iterator it(tracked_root(), ec), end; !ec && it != end && !staged; it.increment(ec))
        staged = path_to_utf8(it->path().filename()).starts_with(RELINK_STAGING_PREFIX);
    if (!staged) return;
    if (auto lock = SeedLock::take()) remove_leftovers_locked(seed_path());
}

ContextResult<fs::path> restore_worktree_record(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name)) return std::unexpected(ContextError::invalid_id(name));
    const fs::path seed = seed_path();
    const fs::path worktree = scope_worktree_path(scope, name);
    auto lock = SeedLock::take();
    if (!lock) return std::unexpected(lock.error());
    remove_leftovers_locked(seed);
    // Looked at again under the lock: another process may have given it its record meanwhile.
    bool unrecorded = false;
    auto link = read_seed_link(seed, worktree, &unrecorded);
    if (link) return worktree;
    if (!unrecorded) return std::unexpected(link.error());
    const std::string branch = scope_branch(scope, name);
    auto has_branch = seed_has_branch(branch);
    if (!has_branch) return std::unexpected(has_branch.error());
    if (!*has_branch)
        return std::unexpected(ContextError::foreign_worktree(
            fmt::format("{}, and its branch {} is not in this seed", link.error().detail, branch)));

    const fs::path staging_root = tracked_root() / fmt::format("{}{}", RELINK_STAGING_PREFIX, unique_stamp());
    if (auto made = create_private_dirs(staging_root); !made) return std::unexpected(ContextError::io(made.error()));
    const fs::path staging = staging_root / utf8_to_path(name);
    const auto failed = [&](const ContextError& error) {
        remove_leftovers_locked(seed);
        return std::unexpected(error);
    };
    // Without a checkout: the worktree's files stay where they are, and git writes only the record.
    if (auto added = run_git_with_timeout(
            {"-C", path_to_utf8(seed), "worktree", "add", "--no-checkout", path_to_utf8(staging), branch},
            std::nullopt, TRACKED_SETUP_LIMIT);
        !added)
        return failed(relink_error(added.error()));
    const fs::path admin = linked_path(staging / ".git", "gitdir: ", staging);
    if (admin.empty()) return failed(ContextError::worktree_failed("git wrote no .git for the record"));
    // The index of the branch's last commit, before the record names the folder of this home: what
    // the folder holds beyond that commit then shows as changed, and a commit takes along only
    // what it adds, never the removal of every file that a missing index would make.
    if (auto indexed = run_git_with_timeout({"-C", path_to_utf8(staging), "read-tree", "HEAD"}, std::nullopt,
                                            TRACKED_SETUP_LIMIT);
        !indexed)
        return failed(relink_error(indexed.error()));
    // The worktree's `.git` first: until the record names it back, the staging folder holds the
    // record, and what a process that ends here leaves is removed with the staging folder.
    if (auto written = atomic_write_string(worktree / ".git", "gitdir: " + to_forward_slash(admin) + "\n"); !written)
        return failed(ContextError::io(written.error()));
    if (auto written =
            atomic_write_string(admin / "gitdir", to_forward_slash(canonical_or_self(worktree / ".git")) + "\n");
        !written)
        return failed(ContextError::io(written.error()));
    std::error_code ec;
    fs::remove_all(staging_root, ec);
    return worktree;
}

bool link_home_worktrees(const fs::path& seed) {
    // What git's prune drops: a record whose `gitdir` cannot be read or names a file that is gone.
    const auto dropped = [](const fs::path& named) {
        std::error_code ec;
        return named.empty() || !fs::exists(named, ec);
    };
    bool prune_safe = true;
    for (const UnlinkedWorktree& unlinked : unlinked_home_worktrees(seed)) {
        // A record that names a worktree still there (in a copy of the home, the original's) is
        // safe from the prune; the worktree is linked back once it is used.
        if (!dropped(unlinked.record_names)) continue;
        if (own_admin_folder(seed, unlinked.worktree)) continue;
        // Read again: another process may have linked it meanwhile.
        if (dropped(linked_path(unlinked.admin / "gitdir", "", unlinked.admin))) prune_safe = false;
    }
    return prune_safe;
}

const std::vector<GitEnvChange>& bootstrap_identity_env() {
    static const std::vector<GitEnvChange> env{{"GIT_AUTHOR_NAME", std::nullopt},
                                               {"GIT_AUTHOR_EMAIL", std::nullopt},
                                               {"GIT_COMMITTER_NAME", std::nullopt},
                                               {"GIT_COMMITTER_EMAIL", std::nullopt}};
    return env;
}

namespace {

// How many SeedLocks this thread holds; only the outermost one holds the file lock.
thread_local int t_seed_lock_depth = 0;

}  // namespace

ContextResult<SeedLock> SeedLock::take() {
    SeedLock held;
    if (t_seed_lock_depth == 0) {
        const fs::path root = tracked_root();
        if (auto made = create_private_dirs(root); !made) return std::unexpected(ContextError::io(made.error()));
        auto lock = FileLock::acquire(root / "seed.lock", SEED_LOCK_WAIT);
        if (!lock) return std::unexpected(ContextError::io(lock.error()));
        held.m_lock = std::move(*lock);
    }
    ++t_seed_lock_depth;
    held.m_counted = true;
    return held;
}

SeedLock::SeedLock(SeedLock&& other) noexcept
    : m_lock(std::move(other.m_lock)), m_counted(std::exchange(other.m_counted, false)) {
    other.m_lock.reset();
}

SeedLock::~SeedLock() {
    if (m_counted) --t_seed_lock_depth;
}

ContextError tracked_error_from_git(const ContextError& error) {
    switch (error.kind) {
        case ContextError::Kind::GitSpawnFailed:
            warn_once(GitWarning::TrackedStoreWithoutGit, WARN_TRACKED_STORE_WITHOUT_GIT);
            return ContextError{};
        case ContextError::Kind::GitTimedOut:
            return ContextError::git_failed("git timed out");
        case ContextError::Kind::GitNonzeroExit:
            return ContextError::git_failed(error.detail);
        case ContextError::Kind::GitIo:
            return ContextError{ContextError::Kind::Io, error.detail};
        case ContextError::Kind::GitUnavailable:
        case ContextError::Kind::GitFailed:
        case ContextError::Kind::Io:
        case ContextError::Kind::InvalidId:
        case ContextError::Kind::WorktreeFailed:
        case ContextError::Kind::InvalidTrigger:
        case ContextError::Kind::ForeignWorktree:
            return error;  // already the store's own
    }
    return ContextError{};
}

bool validate_id_chars(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view scope_folder(TrailerScope scope) {
    return scope == TrailerScope::Agent ? "agents" : "projects";
}

fs::path scope_worktree_path(TrailerScope scope, std::string_view name) {
    return scope == TrailerScope::Agent ? agent_worktree_path(name) : project_worktree_path(name);
}

std::string scope_branch(TrailerScope scope, std::string_view name) {
    return scope == TrailerScope::Agent ? agent_branch(name) : project_branch(name);
}

namespace {

// The worktrees made ready inside the open EnsuredWorktreesScope, by scope and name.
thread_local std::map<std::pair<TrailerScope, std::string>, fs::path>* t_ensured = nullptr;

// ensure_seed, also telling whether it pruned the seed just now (its fast path), so that the
// worktree step does not prune the same seed a second time in a row.
ContextResult<fs::path> prepare_seed(bool& pruned) {
    pruned = false;
    const fs::path seed = seed_path();
    if (seed_initialized(seed)) {
        mend_empty_tree(seed);
        prune(seed);
        pruned = true;
        (void)migrate_legacy(OrphanRecovery::on);
        return seed;
    }
    if (auto made = create_private_dirs(seed); !made) return std::unexpected(ContextError::io(made.error()));
    {
        auto lock = SeedLock::take();
        if (!lock) return std::unexpected(lock.error());
        // The bootstrap of another process may have finished while this one waited.
        if (!seed_initialized(seed))
            if (auto done = bootstrap(seed); !done) return std::unexpected(done.error());
    }
    (void)migrate_legacy(OrphanRecovery::off);
    return seed;
}

}  // namespace

ContextResult<fs::path> ensure_seed() {
    bool pruned = false;
    return prepare_seed(pruned);
}

EnsuredWorktreesScope::EnsuredWorktreesScope() {
    if (t_ensured) return;
    t_ensured = new std::map<std::pair<TrailerScope, std::string>, fs::path>();
    m_outermost = true;
}

EnsuredWorktreesScope::~EnsuredWorktreesScope() {
    if (!m_outermost) return;
    delete t_ensured;
    t_ensured = nullptr;
}

namespace {

ContextResult<fs::path> prepare_worktree(TrailerScope scope, std::string_view name);

}  // namespace

ContextResult<fs::path> ensure_worktree(TrailerScope scope, std::string_view name) {
    if (!validate_id_chars(name)) return std::unexpected(ContextError::invalid_id(name));
    if (!t_ensured) return prepare_worktree(scope, name);
    const auto key = std::make_pair(scope, std::string(name));
    if (const auto known = t_ensured->find(key); known != t_ensured->end() && entry_exists(known->second / ".git"))
        return known->second;
    auto worktree = prepare_worktree(scope, name);
    if (worktree && t_ensured) (*t_ensured)[key] = *worktree;
    return worktree;
}

namespace {

// Copies the files of the folder `from` over those of `to`, folders made 0700 as they are met.
// Only folders and regular files are copied, each read without following a link; anything else
// (a link, a FIFO) is an error once the rest is copied, so that the folder is kept.
Status copy_files_back(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    Status outcome;
    fs::recursive_directory_iterator it(from, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().lexically_relative(from);
        const auto status = it->symlink_status(ec);
        if (ec) break;
        Status done;
        if (fs::is_directory(status)) {
            done = create_private_dirs(target);
        } else if (fs::is_regular_file(status)) {
            done = copy_file_atomically(it->path(), target);
        } else {
            done = fail(fmt::format("{}: not a regular file", path_to_utf8(it->path())), EINVAL);
        }
        if (!done && outcome) outcome = done;
    }
    if (ec) return fail(fmt::format("list {}: {}", path_to_utf8(from), ec.message()), ec.value());
    return outcome;
}

ContextResult<fs::path> prepare_worktree(TrailerScope scope, std::string_view name) {
    bool pruned = false;
    auto seed = prepare_seed(pruned);
    if (!seed) return std::unexpected(seed.error());
    if (!pruned) prune(*seed);

    const fs::path worktree = scope_worktree_path(scope, name);
    if (entry_exists(worktree / ".git")) {
        auto admin = own_admin_folder(*seed, worktree);
        if (!admin) return std::unexpected(admin.error());
        // An empty index.lock of a git that died blocks the worktree for good.
        remove_stale_index_lock(*admin);
        return worktree;
    }

    // Adding writes the seed's refs and worktree records, and a folder being checked out by a
    // racer must not be taken for one to move aside: one adder at a time, and the check again.
    auto lock = SeedLock::take();
    if (!lock) return std::unexpected(lock.error());
    if (entry_exists(worktree / ".git")) {
        if (auto admin = own_admin_folder(*seed, worktree); !admin) return std::unexpected(admin.error());
        return worktree;
    }

    // A folder without `.git` (the context written while git was unavailable) makes every add
    // fail with "already exists": it steps aside, and its files, newer than any commit, go back
    // over the checkout.
    std::optional<fs::path> aside;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(worktree, ec))) {
        fs::path moved = worktree.parent_path() / fmt::format(".{}.aside-{}", name, unique_stamp());
        fs::rename(worktree, moved, ec);
        if (!ec) aside = std::move(moved);
        // Gone meanwhile: another process moved it first.
        else if (entry_exists(worktree))
            return std::unexpected(
                ContextError::io(fail_errno(fmt::format("move {} aside", path_to_utf8(worktree)), ec.value()).error()));
    }

    const std::string relative = fmt::format("../{}/{}", scope_folder(scope), name);
    auto added = add_worktree(*seed, relative, scope_branch(scope, name));
    // Another process added the same worktree meanwhile.
    if (!added && added.error().kind == ContextError::Kind::WorktreeFailed && entry_exists(worktree / ".git"))
        added = {};

    if (aside) {
        if (added) {
            if (auto copied = copy_files_back(*aside, worktree); copied)
                fs::remove_all(*aside, ec);
            else
                print_err_line(fmt::format("WARNING: cannot copy {} back into {}: {} (kept)", path_to_utf8(*aside),
                                           path_to_utf8(worktree), copied.error().message));
        } else if (!entry_exists(worktree)) {
            fs::rename(*aside, worktree, ec);
        }
    }
    if (!added) return std::unexpected(added.error());
    return worktree;
}

}  // namespace

ContextResult<fs::path> ensure_agent_worktree(std::string_view agent_id) {
    return ensure_worktree(TrailerScope::Agent, agent_id);
}

ContextResult<fs::path> ensure_project_worktree(std::string_view project_name) {
    return ensure_worktree(TrailerScope::Project, project_name);
}

ContextResult<fs::path> agent_context_folder(std::string_view agent_id) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (worktree || worktree.error().kind != ContextError::Kind::GitUnavailable) return worktree;
    fs::path folder = agent_worktree_path(agent_id);
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(ContextError::io(made.error()));
    return folder;
}

}  // namespace talvo
