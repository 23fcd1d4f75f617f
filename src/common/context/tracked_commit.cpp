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

// Git's own lock of a worktree's index, `index.lock` in its git dir, taken as git takes it: the
// file is created and never opened while it is there, so git and this lock exclude each other.
// The empty file is removed on destruction; a holder killed leaves it, and the stale-lock rule of
// ensure_worktree removes it once it is old.
class IndexLock {
public:
    // Tries until the lock is free, for up to INDEX_LOCK_WAIT; a lock still held then is a
    // GitFailed that names it, any other failure to create it an Io error.
    static ContextResult<IndexLock> take(const fs::path& git_dir) {
        const fs::path path = git_dir / "index.lock";
        const auto deadline = std::chrono::steady_clock::now() + INDEX_LOCK_WAIT;
        bool said = false;
        for (;;) {
            auto made = write_new_file(path, "");
            if (made) return IndexLock(path);
            if (made.error().sys_errno != EEXIST) return std::unexpected(ContextError::io(made.error()));
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected(
                    ContextError::git_failed(fmt::format("{} is held by another git process (waited {}ms)",
                                                         to_forward_slash(path), INDEX_LOCK_WAIT.count())));
            if (!said) {
                print_err_line(fmt::format("tracked: waiting for {} (held by another git process, up to {}ms)",
                                           to_forward_slash(path), INDEX_LOCK_WAIT.count()));
                said = true;
            }
            std::this_thread::sleep_for(INDEX_LOCK_POLL);
        }
    }
    IndexLock(IndexLock&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    IndexLock& operator=(IndexLock&&) = delete;
    IndexLock(const IndexLock&) = delete;
    ~IndexLock() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove(m_path, ec);
    }

private:
    explicit IndexLock(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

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

ContextResult<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                       std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit) {
    const std::string dir = path_to_utf8(worktree);
    // The stamp asks git about the current directory: done before the locks, to hold them briefly.
    const std::string trailers = commit_trailers(stamp(), scope);
    // A commit writes its branch's ref in the seed, which every worktree shares.
    auto lock = SeedLock::take();
    if (!lock) return std::unexpected(lock.error());
    remove_stale_worktree_locks(worktree);
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return std::unexpected(ContextError::git_failed(fmt::format("{} has no .git", dir)));
    std::error_code ec;
    const fs::path git_dir_path = fs::absolute(*git_dir, ec);
    if (ec) return std::unexpected(ContextError::io(fail_errno("absolute " + dir, ec.value()).error()));

    const std::vector<std::string> left = read_uncommitted(git_dir_path);
    // What a failure leaves for the next commit: this one's files and those earlier ones left.
    const auto keep_for_next = [&] {
        std::vector<std::string> kept;
        for (const auto& file : joined(files, left))
            if (fs::exists(fs::symlink_status(worktree / utf8_to_path(file), ec))) kept.push_back(file);
        write_uncommitted(git_dir_path, kept);
    };
    auto index_lock = IndexLock::take(git_dir_path);
    if (!index_lock) {
        keep_for_next();
        return std::unexpected(index_lock.error());
    }

    const fs::path index = git_dir_path / "index";
    const fs::path staging = git_dir_path / STAGING_INDEX;
    // A git killed while it wrote the copy left its lock, which nobody else takes.
    fs::remove(fs::path(staging).concat(".lock"), ec);
    if (fs::exists(fs::symlink_status(index, ec))) {
        if (auto copied = copy_file_atomically(index, staging); !copied) {
            keep_for_next();
            return std::unexpected(ContextError::io(copied.error()));
        }
    } else {
        fs::remove(staging, ec);
    }
    const std::vector<GitEnvChange> on_staging{{"GIT_INDEX_FILE", path_to_utf8(staging)}};
    for (const auto& file : files) {
        // "--": a slot file of an agent whose id begins with "-" is not an option.
        if (auto added = run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit, on_staging);
            !added) {
            fs::remove(staging, ec);
            keep_for_next();
            return std::unexpected(tracked_error_from_git(added.error()));
        }
    }
    // The files earlier commits left: one gone since has nothing left to commit, and one that cannot
    // be staged stays listed without failing this commit.
    std::vector<std::string> still_left;
    for (const auto& file : left) {
        if (std::find(files.begin(), files.end(), file) != files.end()) continue;
        if (!fs::exists(fs::symlink_status(worktree / utf8_to_path(file), ec))) continue;
        if (!run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit, on_staging))
            still_left.push_back(file);
    }

    ContextResult<void> outcome;
    // Status 0: the staged files are as HEAD has them (git would refuse the commit).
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

    // Staged, whether or not the commit was made: the copy is the index from now on.
    if (auto installed = replace_file(staging, index); !installed) {
        print_err_line(fmt::format("WARNING: cannot replace the index of {}: {} (staged again by the next commit)",
                                   to_forward_slash(worktree), installed.error().message));
        keep_for_next();
        return outcome;
    }
    if (outcome || is_nothing_to_commit(outcome.error()))
        write_uncommitted(git_dir_path, still_left);
    else
        keep_for_next();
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
