/*
 * Finds lock files under a seed folder, decides from size, age and place in the tree whether each
 * is stale, and deletes the stale ones. Everything rests on one look at a path, which yields a
 * filled-in record or nothing. Listing keeps those records, while removal takes a fresh look right
 * before it deletes. The worktree routine gathers candidate paths first, then passes them one by
 * one to a helper that removes and prints. No state is kept between calls, so a verdict holds just
 * for the moment of its look.
 */
#include "common/context/git_locks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "common/base/console.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOCK_SUFFIX = ".lock";

// A pseudo-ref's name, as git writes them in a git dir: HEAD, ORIG_HEAD, AUTO_MERGE, ...
bool is_pseudo_ref(std::string_view name) {
    // The empty check matters because all_of is true for an empty range: a file named just ".lock"
    // leaves an empty name here and must not count as brief.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// A file of a git dir (the seed's own, or a worktree's admin folder) that git takes only for a
// moment.
bool is_brief_in_git_dir(std::string_view file) {
    // "index" is left out on purpose of the rule: an index.lock then stays open_ended, and age
    // alone never makes it stale.
    return is_pseudo_ref(file) || file == "packed-refs" || file == "config" || file == "config.worktree" ||
           file == "talvo-index";
}

// How the lock at `relative` (its path in the seed) is held.
GitLockHold hold_of(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(path_to_utf8(part));
    // A path with no relative form arrives empty and gets open_ended, the cautious answer, since
    // the age rule then cannot apply.
    if (parts.empty() || !parts.back().ends_with(LOCK_SUFFIX)) return GitLockHold::open_ended;
    const std::string_view file = std::string_view(parts.back()).substr(0, parts.back().size() - LOCK_SUFFIX.size());
    // Depth decides as well as name: worktrees/X/HEAD.lock has three parts and is brief,
    // worktrees/X/refs/bisect/bad.lock has more than three with "refs" third and is brief, but
    // logs/HEAD.lock matches no case and stays open_ended.
    const bool brief = (parts.size() == 1 && is_brief_in_git_dir(file)) || parts[0] == "refs" ||
                       (parts[0] == "worktrees" && parts.size() == 3 && is_brief_in_git_dir(file)) ||
                       (parts[0] == "worktrees" && parts.size() > 3 && parts[2] == "refs");
    return brief ? GitLockHold::brief : GitLockHold::open_ended;
}

bool stale_by_empty_rule(const GitLock& lock) {
    return lock.size == 0 && lock.age > WallClock::duration::zero() &&
           std::chrono::duration_cast<std::chrono::seconds>(lock.age).count() > STALE_EMPTY_LOCK_SECS;
}

bool stale_by_age_rule(const GitLock& lock) {
    return lock.hold == GitLockHold::brief && lock.age > longest_git_run();
}

// Removes the lock when it is stale now, saying so on standard error.
void remove_and_say(const fs::path& seed, const fs::path& path) {
    const auto removed = remove_git_lock_if_stale(seed, path);
    // Success with an empty optional means nothing was removed, so a missing or still fresh lock
    // prints nothing.
    if (removed && !*removed) return;
    const std::string name = path_to_utf8(path.filename());
    if (removed)
        print_err_line(fmt::format("tracked: removed stale {} at {} ({})", name, to_forward_slash(path),
                                   why_git_lock_is_stale(**removed)));
    else
        print_err_line(fmt::format("WARNING: failed to remove stale {} at {}: {} (continuing)", name,
                                   to_forward_slash(path), removed.error().message));
}

// The lock of the branch the admin folder's HEAD names ("ref: refs/heads/BRANCH"), when that is a
// ref whose every part is a plain name.
std::optional<fs::path> branch_lock(const fs::path& seed, const fs::path& admin) {
    const auto text = read_own_file(admin / "HEAD");
    if (!text) return std::nullopt;
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view PREFIX = "ref: refs/heads/";
    // A detached HEAD holds a commit id instead of this prefix, so it names no branch and yields
    // no lock.
    if (!line.starts_with(PREFIX) || line.size() == PREFIX.size()) return std::nullopt;
    const std::string_view ref = line.substr(std::string_view("ref: ").size());
    fs::path path = seed;
    std::size_t start = 0;
    // Walks the ref part by part: "refs/heads/a-x" becomes seed/refs/heads/a-x, then gains
    // ".lock". Refusing empty, "." and ".." parts, backslashes and colons keeps text read from
    // HEAD from steering the path out of the seed.
    for (;;) {
        // With no further slash find gives npos, which min turns into the end of the ref; that
        // marks the last part.
        const std::size_t end = std::min(ref.find('/', start), ref.size());
        const std::string_view part = ref.substr(start, end - start);
        const bool plain = !part.empty() && part != "." && part != ".." &&
                           std::none_of(part.begin(), part.end(), [](char c) {
                               // Without the cast, bytes of a UTF-8 name could be negative where
                               // char is signed and would be refused as control characters.
                               return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == ':';
                           });
        if (!plain) return std::nullopt;
        path /= utf8_to_path(part);
        if (end == ref.size()) break;
        start = end + 1;
    }
    return path.concat(LOCK_SUFFIX);
}

}  // namespace

std::optional<GitLock> look_at_git_lock(const fs::path& seed, const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto age = age_of(path);
    if (!age) return std::nullopt;
    // Compared as resolved, so that a caller naming the seed through a link names the same lock.
    const fs::path relative =
        (canonical_or_self(path.parent_path()) / path.filename()).lexically_relative(canonical_or_self(seed));
    GitLock lock{path, *age, size, hold_of(relative), false};
    // Set last, because both rules read the age, size and hold already stored in the record.
    lock.stale = stale_by_empty_rule(lock) || stale_by_age_rule(lock);
    return lock;
}

std::string why_git_lock_is_stale(const GitLock& lock) {
    // Asked first, so an empty brief lock that meets both rules is reported as empty. The lock
    // must be stale: for any other the text below would be untrue.
    if (stale_by_empty_rule(lock)) return fmt::format(">{}s old, 0 bytes", STALE_EMPTY_LOCK_SECS);
    const auto hold = std::chrono::ceil<std::chrono::seconds>(longest_git_run());
    return fmt::format(">{}s old, longer than any git of this program runs", hold.count());
}

std::vector<GitLock> list_git_locks(const fs::path& seed) {
    std::vector<GitLock> locks;
    std::error_code ec;
    const fs::path objects = seed / "objects";
    fs::recursive_directory_iterator it(seed, fs::directory_options::skip_permission_denied, ec);
    // An error while opening or advancing ends the walk, and the locks found until then are still
    // returned.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        const auto status = it->symlink_status(kind);
        if (kind) continue;
        if (fs::is_directory(status)) {
            // The loose objects' folders (objects/00 to objects/ff) hold objects only, and many.
            const std::string name = path_to_utf8(it->path().filename());
            // Must happen before the next increment, which would otherwise descend. objects/info
            // and objects/pack do not match and are still walked.
            if (it->path().parent_path() == objects && name.size() == 2 &&
                std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
                it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status) || !path_to_utf8(it->path().filename()).ends_with(LOCK_SUFFIX)) continue;
        // A lock released since the walk saw it gives no record and is left out.
        if (auto lock = look_at_git_lock(seed, it->path())) locks.push_back(std::move(*lock));
    }
    std::sort(locks.begin(), locks.end(), [](const GitLock& a, const GitLock& b) { return a.path < b.path; });
    return locks;
}

Result<std::optional<GitLock>> remove_git_lock_if_stale(const fs::path& seed, const fs::path& path) {
    auto lock = look_at_git_lock(seed, path);
    // Judged on this new look, not on a caller's earlier record, since the lock may have been
    // released and taken again meanwhile.
    if (!lock || !lock->stale) return std::optional<GitLock>();
    std::error_code ec;
    if (fs::remove(path, ec); ec) return fail(ec.message(), ec.value());
    return lock;
}

void remove_stale_worktree_locks(const fs::path& worktree) {
    const fs::path seed = seed_path();
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return;
    // Only a record of this home's seed: a `.git` that names a folder elsewhere names no lock of it.
    const fs::path admin = canonical_or_self(*git_dir);
    const fs::path records = canonical_or_self(seed / "worktrees");
    // A path ending in a separator has the folder itself as its parent, so "worktrees/" would pass
    // the comparison without the filename check.
    if (admin.parent_path() != records || !admin.has_filename()) return;
    // Rebuilt from the seed's own spelling, so the printed paths do not show the resolved form.
    const fs::path in_seed = seed / "worktrees" / admin.filename();
    std::vector<fs::path> candidates;
    std::error_code ec;
    // Paths are collected before anything is deleted, so the folder does not change under its
    // iterator.
    for (fs::directory_iterator it(in_seed, ec), end; !ec && it != end; it.increment(ec))
        if (path_to_utf8(it->path().filename()).ends_with(LOCK_SUFFIX)) candidates.push_back(it->path());
    // Directory order is unspecified; sorting makes the printed lines come in a steady order, with
    // the branch's lock after them.
    std::sort(candidates.begin(), candidates.end());
    // This path may well not exist; the look inside the removal then finds nothing and stays
    // silent.
    if (auto branch = branch_lock(seed, in_seed)) candidates.push_back(std::move(*branch));
    for (const fs::path& path : candidates) remove_and_say(seed, path);
}

void remove_stale_index_lock(const fs::path& admin) {
    remove_and_say(seed_path(), admin / "index.lock");
}

}  // namespace talvo
