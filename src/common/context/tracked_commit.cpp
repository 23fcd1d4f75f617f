#include "common/context/tracked_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STAGING_INDEX = "talvo-index";
constexpr std::string_view UNCOMMITTED_LIST = "talvo-uncommitted";

// The failures of the innermost open CommitFailuresScope of this thread.
thread_local std::vector<CommitFailure>* t_failures = nullptr;

template <class T>
ContextResult<T> noted(const fs::path& worktree, ContextResult<T> result) {
    if (!result && t_failures && !is_nothing_to_commit(result.error()))
        t_failures->push_back(CommitFailure{worktree, result.error()});
    return result;
}

std::vector<std::string> read_uncommitted(const fs::path& git_dir) {
    std::vector<std::string> files;
    const auto text = read_own_file(git_dir / UNCOMMITTED_LIST);
    if (!text) return files;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && std::find(files.begin(), files.end(), line) == files.end()) files.emplace_back(line);
    }
    return files;
}

// Replaces the list with the files (removes it when there are none). A list that cannot be
// written is said: its files are then taken along only by a commit that names them.
void write_uncommitted(const fs::path& git_dir, const std::vector<std::string>& files) {
    const fs::path path = git_dir / UNCOMMITTED_LIST;
    if (files.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    std::string text;
    for (const auto& file : files) text += file + "\n";
    if (auto written = atomic_write_string(path, text); !written)
        print_err_line(fmt::format("WARNING: cannot note the uncommitted files in {}: {}", to_forward_slash(path),
                                   written.error().message));
}

std::vector<std::string> joined(std::vector<std::string> files, const std::vector<std::string>& more) {
    for (const auto& file : more)
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    return files;
}

bool exists_in(const fs::path& worktree, const std::string& file) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(worktree / utf8_to_path(file), ec));
}

std::vector<std::string> existing_in(const fs::path& worktree, const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const auto& file : files)
        if (exists_in(worktree, file)) found.push_back(file);
    return found;
}

// Brings the worktree's own index up to date with the branch for the files (`git reset -q --
// FILES`, in which git takes the index lock and lets go of it). While another git holds the lock
// the reset is tried again each time the lock is gone, for up to INDEX_REFRESH_WAIT. Git's error
// otherwise.
ContextResult<void> refresh_worktree_index(const std::string& dir, const fs::path& git_dir,
                                           const std::vector<std::string>& files, std::chrono::milliseconds limit) {
    if (files.empty()) return {};
    std::vector<std::string> args{"-C", dir, "reset", "-q", "--"};
    args.insert(args.end(), files.begin(), files.end());
    // The worktree's own index, whatever the caller's environment names.
    const std::vector<GitEnvChange> own_index{{"GIT_INDEX_FILE", std::nullopt}};
    const fs::path lock = git_dir / "index.lock";
    const auto deadline = std::chrono::steady_clock::now() + INDEX_REFRESH_WAIT;
    for (;;) {
        auto reset = run_git_with_timeout(args, std::nullopt, limit, own_index);
        if (reset) return {};
        const bool held = reset.error().kind == ContextError::Kind::GitNonzeroExit &&
                          reset.error().detail.find("index.lock") != std::string::npos;
        if (!held || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(tracked_error_from_git(reset.error()));
        std::error_code ec;
        while (fs::exists(fs::symlink_status(lock, ec)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(INDEX_LOCK_POLL);
    }
}

ContextResult<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                       std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit) {
    const std::string dir = path_to_utf8(worktree);
    // The stamp asks git about the current directory: done before the locks, to hold them briefly.
    const std::string trailers = commit_trailers(stamp(), scope);
    auto context_lock = ContextLock::take(worktree);
    if (!context_lock) return std::unexpected(context_lock.error());
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return std::unexpected(ContextError::git_failed(fmt::format("{} has no .git", dir)));
    std::error_code ec;
    const fs::path git_dir_path = fs::absolute(*git_dir, ec);
    if (ec) return std::unexpected(ContextError::io(fail_errno("absolute " + dir, ec.value()).error()));

    // Named before anything runs: whatever ends this commit from here on, killed or failed, the
    // next commit of the worktree stages them.
    const std::vector<std::string> left = read_uncommitted(git_dir_path);
    const std::vector<std::string> named = existing_in(worktree, joined(files, left));
    write_uncommitted(git_dir_path, named);

    const fs::path staging = git_dir_path / STAGING_INDEX;
    const std::vector<GitEnvChange> on_staging{{"GIT_INDEX_FILE", path_to_utf8(staging)}};
    std::vector<std::string> staged;
    ContextResult<void> outcome;
    {
        // A commit writes its branch's ref in the seed, which every worktree shares.
        auto seed_lock = SeedLock::take();
        if (!seed_lock) return std::unexpected(seed_lock.error());
        // A git killed while it held the locks of this worktree's branch would refuse the commit.
        remove_stale_worktree_locks(worktree);
        // What a commit killed half-way left of the private index: nobody else uses it.
        fs::remove(fs::path(staging).concat(".lock"), ec);
        fs::remove(staging, ec);
        const auto remove_staging = [&] { fs::remove(staging, ec); };
        // The branch tip, not what the worktree's index holds: an index left behind its branch by
        // a commit that was killed, or files the user staged there, never reach this commit.
        if (auto read = run_git_with_timeout({"-C", dir, "read-tree", "HEAD"}, std::nullopt, limit, on_staging);
            !read) {
            remove_staging();
            return std::unexpected(tracked_error_from_git(read.error()));
        }
        for (const auto& file : files) {
            // "--": a slot file of an agent whose id begins with "-" is not an option.
            if (auto added = run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit, on_staging);
                !added) {
                remove_staging();
                return std::unexpected(tracked_error_from_git(added.error()));
            }
            staged.push_back(file);
        }
        // The files earlier commits left: one gone since has nothing left to commit, and one that
        // cannot be staged stays listed without failing this commit.
        for (const auto& file : left) {
            if (std::find(files.begin(), files.end(), file) != files.end() || !exists_in(worktree, file)) continue;
            if (run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit, on_staging))
                staged.push_back(file);
        }

        // Status 0: the staged files are as the branch has them (git would refuse the commit).
        if (run_git_with_timeout({"-C", dir, "diff", "--cached", "--quiet"}, std::nullopt, limit, on_staging)) {
            outcome = std::unexpected(ContextError::git_failed(std::string(NOTHING_TO_COMMIT)));
        } else {
            const std::string message =
                trailers.empty() ? std::string(subject) : fmt::format("{}\n\n{}", subject, trailers);
            std::vector<GitEnvChange> env = bootstrap_identity_env();
            env.insert(env.end(), on_staging.begin(), on_staging.end());
            auto committed = run_git_with_timeout(
                {"-C", dir, "-c", fmt::format("user.name={}", BOOTSTRAP_NAME), "-c",
                 fmt::format("user.email={}", BOOTSTRAP_EMAIL), "commit", "--allow-empty-message", "-m", message},
                std::nullopt, limit, env);
            if (!committed) outcome = std::unexpected(tracked_error_from_git(committed.error()));
        }
        remove_staging();
    }
    if (!outcome && !is_nothing_to_commit(outcome.error())) return outcome;

    // The branch holds the staged files now (or held them already): the worktree's index is
    // brought to it, without the store's lock, since another git may hold the index a while.
    if (auto refreshed = refresh_worktree_index(dir, git_dir_path, staged, limit); !refreshed) {
        print_err_line(fmt::format("tracked: the index of {} stays behind its branch for now ({}); the next commit "
                                   "there brings it up to date",
                                   to_forward_slash(worktree), refreshed.error().message()));
        return outcome;
    }
    std::vector<std::string> still_left;
    for (const auto& file : named)
        if (std::find(staged.begin(), staged.end(), file) == staged.end()) still_left.push_back(file);
    write_uncommitted(git_dir_path, still_left);
    return outcome;
}

}  // namespace

bool is_nothing_to_commit(const ContextError& error) {
    return error.kind == ContextError::Kind::GitFailed && error.detail == NOTHING_TO_COMMIT;
}

std::string cap_short_50(std::string_view body) {
    return first_line_capped(body, 50);
}

std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view what,
                                   std::string_view body) {
    const std::string excerpt = cap_short_50(body);
    if (excerpt.empty()) return fmt::format("{}: {} {}", kind, id, what);
    return fmt::format("{}: {} {} — {}", kind, id, what, excerpt);
}

void note_uncommitted(const fs::path& worktree, const std::vector<std::string>& files) {
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return;
    std::vector<std::string> listed = read_uncommitted(*git_dir);
    const std::size_t before = listed.size();
    listed = joined(std::move(listed), files);
    if (listed.size() != before) write_uncommitted(*git_dir, listed);
}

ContextResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit) {
    return noted(worktree, commit_in_worktree(worktree, files, subject, scope, limit));
}

ContextResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject) {
    return commit_agent_payload_with_timeout(agent_id, files, subject, TRACKED_COMMIT_LIMIT);
}

ContextResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds limit) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree)
        return noted(scope_worktree_path(TrailerScope::Agent, agent_id),
                     ContextResult<void>(std::unexpected(worktree.error())));
    return commit_payload(*worktree, files, subject, TrailerScope::Agent, limit);
}

ContextResult<void> commit_project_payload(std::string_view project_name, const std::vector<std::string>& files,
                                           std::string_view subject) {
    auto worktree = ensure_project_worktree(project_name);
    if (!worktree)
        return noted(scope_worktree_path(TrailerScope::Project, project_name),
                     ContextResult<void>(std::unexpected(worktree.error())));
    return commit_payload(*worktree, files, subject, TrailerScope::Project, TRACKED_COMMIT_LIMIT);
}

namespace {

// The ContextLocks this thread holds, by lock file, each with its count; only the outermost one
// of a file holds the file lock.
thread_local std::vector<std::pair<std::string, int>> t_context_locks;

}  // namespace

fs::path context_lock_path(const fs::path& worktree) {
    fs::path folder = worktree.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder.parent_path() / fmt::format(".{}.context.lock", path_to_utf8(folder.filename()));
}

ContextResult<ContextLock> ContextLock::take(const fs::path& worktree) {
    const fs::path path = context_lock_path(worktree);
    ContextLock held;
    held.m_key = path_to_utf8(path);
    const auto mine = std::find_if(t_context_locks.begin(), t_context_locks.end(),
                                   [&](const auto& entry) { return entry.first == held.m_key; });
    if (mine != t_context_locks.end()) {
        ++mine->second;
        return held;
    }
    if (auto made = create_private_dirs(path.parent_path()); !made)
        return std::unexpected(ContextError::io(made.error()));
    auto lock = FileLock::acquire(path, CONTEXT_LOCK_WAIT);
    if (!lock) return std::unexpected(ContextError::io(lock.error()));
    held.m_lock = std::move(*lock);
    t_context_locks.emplace_back(held.m_key, 1);
    return held;
}

ContextResult<ContextLock> ContextLock::take_agent(std::string_view agent_id) {
    if (!validate_id_chars(agent_id)) return std::unexpected(ContextError::invalid_id(agent_id));
    return take(scope_worktree_path(TrailerScope::Agent, agent_id));
}

ContextResult<ContextLock> ContextLock::take_project(std::string_view project_name) {
    if (!validate_id_chars(project_name)) return std::unexpected(ContextError::invalid_id(project_name));
    return take(scope_worktree_path(TrailerScope::Project, project_name));
}

ContextLock::ContextLock(ContextLock&& other) noexcept
    : m_key(std::exchange(other.m_key, {})), m_lock(std::move(other.m_lock)) {
    other.m_lock.reset();
}

ContextLock::~ContextLock() {
    if (m_key.empty()) return;
    const auto mine = std::find_if(t_context_locks.begin(), t_context_locks.end(),
                                   [&](const auto& entry) { return entry.first == m_key; });
    if (mine != t_context_locks.end() && --mine->second == 0) t_context_locks.erase(mine);
}

CommitFailuresScope::CommitFailuresScope() : m_outer(std::exchange(t_failures, &m_failures)) {}

CommitFailuresScope::~CommitFailuresScope() {
    t_failures = m_outer;
}

std::string commit_failure_line(const CommitFailure& failure) {
    // One line, whatever git's text holds.
    const std::string message = failure.error.message();
    std::string reason;
    for (const char c : trim_unicode_space(message)) {
        if (c != '\n' && c != '\r')
            reason += c;
        else if (!reason.ends_with(' '))
            reason += ' ';
    }
    return fmt::format("tracked commit failed in {}: {} (payload still on disk; the next commit there takes it along)",
                       to_forward_slash(failure.worktree), reason);
}

}  // namespace talvo
