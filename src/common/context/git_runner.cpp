#include "common/context/git_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/base/console.hpp"
#include "common/base/current_dir.hpp"
#include "common/records/paths.hpp"
#include "platform/decimal.hpp"
#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace talvo {

// As the scope's rule keeps it; `no` (the value-initialized one) while every call got to an end.
enum class GitCallsScope::Cause : std::uint8_t { no, not_found, not_started, timed_out, not_waited };

namespace {

namespace fs = std::filesystem;

using GaveUp = GitCallsScope::Cause;

std::array<std::atomic<bool>, 3> g_warned{};

std::mutex g_calls_mutex;
GitCallsScope::State g_calls;  // guarded by g_calls_mutex

bool lies_under(const fs::path& path, const fs::path& folder) {
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The path made absolute (from the current folder for an empty one) with its dots taken out and
// no separator at its end; the path itself where that fails.
fs::path absolute_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path dir = folder.empty() ? current_dir_or_empty() : fs::absolute(folder, ec);
    if (ec || dir.empty()) dir = folder;
    dir = dir.lexically_normal();
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
}

// The repository a call asks about, as the scope's rule counts them: its folder, or the tracked
// root for every folder of the store (a hanging disk under the store is the same for all of it).
std::string repository_of(const fs::path& folder) {
    const fs::path dir = absolute_folder(folder);
    const fs::path store = absolute_folder(tracked_root());
    return path_to_utf8(lies_under(dir, store) ? store : dir);
}

// The folder a call of run_git_with_timeout names: its "-C" options (each one taken from the
// folder of the one before, as git takes them), and for `init` the folder it makes, its last
// argument; empty (the current folder) without either.
fs::path folder_of_call(const std::vector<std::string>& args) {
    fs::path folder;
    std::size_t at = 0;
    for (; at < args.size(); ++at) {
        if ((args[at] == "-C" || args[at] == "-c") && at + 1 < args.size()) {
            if (args[at] == "-C") folder /= utf8_to_path(args[at + 1]);
            ++at;
        } else if (!args[at].starts_with('-')) {
            break;
        }
    }
    if (at + 1 < args.size() && args[at] == "init" && !args.back().starts_with('-'))
        folder /= utf8_to_path(args.back());
    return folder;
}

// What ends a call in the repository before git starts, when the open scope has met it: a git
// that could not be found, started or waited for, or a time-out in that same repository.
std::optional<GitCallsScope::State> given_up(const std::string& repository) {
    const std::lock_guard lock(g_calls_mutex);
    if (!g_calls.open) return std::nullopt;
    if (g_calls.cause != GaveUp::no) return g_calls;
    if (!g_calls.timed_out.contains(repository)) return std::nullopt;
    return GitCallsScope::State{.open = true, .cause = GaveUp::timed_out, .detail = {}, .timed_out = {}};
}

// Keeps how a run in the repository ended when it ended in one of the failures of the rule: a
// time-out for that repository, any other failure for every call, unless one of those was kept
// already in the open scope.
void note_end(const Result<DeadlineOutput>& run, std::chrono::milliseconds limit, const std::string& repository) {
    GaveUp cause = GaveUp::no;
    std::string detail;
    if (!run)
        cause = run.error().sys_errno == ENOENT || run.error().sys_errno == ENOTDIR ? GaveUp::not_found
                                                                                    : GaveUp::not_started;
    else if (run->timed_out)
        cause = GaveUp::timed_out;
    else if (run->wait_error) {
        cause = GaveUp::not_waited;
        detail = run->wait_error->message;
    }
    if (cause == GaveUp::no) return;
    std::string line;
    {
        const std::lock_guard lock(g_calls_mutex);
        if (!g_calls.open || g_calls.cause != GaveUp::no) return;
        // Said once per repository, by the call that trips the rule there. A git that is missing
        // or cannot be started is said by the callers' own warnings (the stamp's, the tracked
        // store's).
        if (cause == GaveUp::timed_out) {
            if (g_calls.timed_out.insert(repository).second)
                line = fmt::format(WARN_GIT_GIVEN_UP_FORMAT, limit.count(), repository);
        } else {
            g_calls.cause = cause;
            g_calls.detail = detail;
            if (cause == GaveUp::not_waited) line = fmt::format(WARN_GIT_GIVEN_UP_WAIT_FORMAT, detail);
        }
    }
    if (!line.empty()) print_err_line(line);
}

}  // namespace

GitCallsScope::GitCallsScope() {
    const std::lock_guard lock(g_calls_mutex);
    m_saved = std::exchange(g_calls, State{.open = true, .cause = GaveUp::no, .detail = {}, .timed_out = {}});
}

GitCallsScope::~GitCallsScope() {
    const std::lock_guard lock(g_calls_mutex);
    g_calls = std::move(m_saved);
}

namespace {

// The limit a git child gets: `limit` times GIT_LIMIT_SCALE_VARIABLE when that holds a whole
// number from 2 to GIT_LIMIT_SCALE_MAX, else `limit` itself.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    const auto text = env_var(GIT_LIMIT_SCALE_VARIABLE);
    const auto scale = text ? parse_unsigned_decimal(*text, GIT_LIMIT_SCALE_MAX) : std::nullopt;
    return scale && *scale >= 2 ? limit * static_cast<int>(*scale) : limit;
}

// The limit of a git of the runners with a caller's limit.
std::chrono::milliseconds writer_limit(std::chrono::milliseconds limit) {
    return scaled(std::min(limit, GIT_LIMIT_MAX));
}

std::vector<std::string> in_folder(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", path_to_utf8(dir)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

}  // namespace

std::chrono::milliseconds longest_git_run() {
    return writer_limit(GIT_LIMIT_MAX) + scaled(GIT_END_GRACE);
}

std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const std::string repository = repository_of(dir);
    if (given_up(repository)) return std::nullopt;
    const auto limit = scaled(RUN_GIT_LIMIT);
    auto run = spawn_capture_with_deadline("git", in_folder(dir, args), limit, {}, ErrorStream::null_device);
    note_end(run, limit, repository);
    if (!run || run->timed_out || run->wait_error || run->output.exit_code != 0) return std::nullopt;
    if (!is_valid_utf8(run->output.stdout_text)) return std::nullopt;
    return std::string(trim_unicode_space(run->output.stdout_text));
}

GitAnswer ask_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const std::string repository = repository_of(dir);
    if (const auto given = given_up(repository)) {
        switch (given->cause) {
            case GaveUp::not_found: return {GitReply::not_found, std::nullopt};
            case GaveUp::timed_out: return {GitReply::timed_out, std::nullopt};
            default: return {GitReply::unavailable, std::nullopt};
        }
    }
    SpawnOptions options;
    options.env.push_back(EnvOverride{"LC_ALL", "C"});
    const auto limit = scaled(RUN_GIT_LIMIT);
    auto run = spawn_capture_with_deadline("git", in_folder(dir, args), limit, options, ErrorStream::capture);
    note_end(run, limit, repository);
    if (!run) {
        const int err = run.error().sys_errno;
        return {err == ENOENT || err == ENOTDIR ? GitReply::not_found : GitReply::unavailable, std::nullopt};
    }
    if (run->timed_out) return {GitReply::timed_out, std::nullopt};
    if (run->wait_error) return {GitReply::unavailable, std::nullopt};
    if (run->output.exit_code != 0) {
        const bool outside = run->output.stderr_text.find("not a git repository") != std::string::npos;
        return {outside ? GitReply::not_a_repository : GitReply::refused, std::nullopt};
    }
    if (!is_valid_utf8(run->output.stdout_text)) return {GitReply::refused, std::nullopt};
    return {GitReply::answered, std::string(trim_unicode_space(run->output.stdout_text))};
}

std::expected<std::string, ContextError> run_git_with_timeout(const std::vector<std::string>& args,
                                                          const std::optional<std::string>& stdin_bytes,
                                                          std::chrono::milliseconds limit) {
    return run_git_with_timeout(args, stdin_bytes, limit, {});
}

namespace {

// The run with both streams decoded, or the error that ends it before its exit status counts.
std::expected<GitStreams, ContextError> run_git_decoded(const std::vector<std::string>& args,
                                                    const std::optional<std::string>& stdin_bytes,
                                                    std::chrono::milliseconds limit,
                                                    const std::vector<GitEnvChange>& env) {
    const std::string repository = repository_of(folder_of_call(args));
    if (const auto given = given_up(repository)) {
        switch (given->cause) {
            case GaveUp::timed_out: return std::unexpected(ContextError{ContextError::Kind::GitTimedOut, {}});
            case GaveUp::not_waited: return std::unexpected(ContextError{ContextError::Kind::GitIo, given->detail});
            default: return std::unexpected(ContextError{ContextError::Kind::GitSpawnFailed, {}});
        }
    }
    SpawnOptions options;
    options.stdin_text = stdin_bytes;
    for (const auto& change : env) options.env.push_back(EnvOverride{change.name, change.value});
    options.end_grace = scaled(GIT_END_GRACE);
    const auto scaled_limit = writer_limit(limit);
    auto run = spawn_capture_with_deadline("git", args, scaled_limit, options, ErrorStream::capture);
    note_end(run, scaled_limit, repository);
    if (!run) return std::unexpected(ContextError{ContextError::Kind::GitSpawnFailed, {}});
    if (run->wait_error) return std::unexpected(ContextError{ContextError::Kind::GitIo, run->wait_error->message});
    if (run->timed_out) return std::unexpected(ContextError{ContextError::Kind::GitTimedOut, {}});
    if (run->output.exit_code != 0)
        return std::unexpected(ContextError{ContextError::Kind::GitNonzeroExit, utf8_lossy(run->output.stderr_text)});
    return GitStreams{std::string(trim_unicode_space(utf8_lossy(run->output.stdout_text))),
                      std::string(trim_unicode_space(utf8_lossy(run->output.stderr_text)))};
}

}  // namespace

std::expected<std::string, ContextError> run_git_with_timeout(const std::vector<std::string>& args,
                                                          const std::optional<std::string>& stdin_bytes,
                                                          std::chrono::milliseconds limit,
                                                          const std::vector<GitEnvChange>& env) {
    auto run = run_git_decoded(args, stdin_bytes, limit, env);
    if (!run) return std::unexpected(run.error());
    return std::move(run->out);
}

std::expected<GitStreams, ContextError> run_git_streams_with_timeout(const std::vector<std::string>& args,
                                                                 std::chrono::milliseconds limit) {
    return run_git_decoded(args, std::nullopt, limit, {});
}

bool take_warn_once(GitWarning flag) {
    return !g_warned[static_cast<std::size_t>(flag)].exchange(true, std::memory_order_relaxed);
}

void warn_once(GitWarning flag, std::string_view text) {
    if (take_warn_once(flag)) print_err_line(text);
}

}  // namespace talvo
