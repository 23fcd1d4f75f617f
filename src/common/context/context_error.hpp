// The one error of the context memory: the tracked store's failures and those of a single git run,
// told apart by their kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

struct ContextError {
    enum class Kind : std::uint8_t {
        GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger,
        // A worktree whose links lead out of this home's seed (a copied home's), and that could
        // not be linked back to it.
        ForeignWorktree,
        // One run of git (git_runner): not started, over its limit, a status other than 0, a failed wait.
        GitSpawnFailed, GitTimedOut, GitNonzeroExit, GitIo
    };
    Kind kind = Kind::GitUnavailable;
    // GitFailed and WorktreeFailed: git's text or a fixed text; Io and GitIo: the system's error
    // text; InvalidId: the refused id; InvalidTrigger: the refused trigger; ForeignWorktree: the
    // worktree, where it is linked and why it was not linked back; GitNonzeroExit: git's standard
    // error, complete and untrimmed. Empty for the others.
    std::string detail;
    int sys_errno = 0;  // Io only

    static ContextError git_failed(std::string text) { return {Kind::GitFailed, std::move(text)}; }
    static ContextError io(const Error& error) { return {Kind::Io, error.message, error.sys_errno}; }
    static ContextError invalid_id(std::string_view id) { return {Kind::InvalidId, std::string(id)}; }
    static ContextError worktree_failed(std::string text) { return {Kind::WorktreeFailed, std::move(text)}; }
    static ContextError invalid_trigger(std::string_view trigger) {
        return {Kind::InvalidTrigger, std::string(trigger)};
    }
    static ContextError foreign_worktree(std::string text) { return {Kind::ForeignWorktree, std::move(text)}; }

    // "git unavailable — tracked-dir not versioned", "git failed: {}", "io error: {}",
    // "invalid id: {} (must match [A-Za-z0-9_-]+)", "worktree add failed: {}",
    // "invalid trigger: {} (must be one of boot|pulse|commune|signoff)", "FOREIGN_WORKTREE: {}"; a run of git:
    // "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: {detail trimmed}",
    // "git: io error: {detail}".
    std::string message() const;
    // The variant's name, then the payload quoted in parentheses when there is one:
    // `GitUnavailable`, `GitFailed("git timed out")`.
    std::string debug() const;
    bool operator==(const ContextError&) const = default;
};

template <class T>
using ContextResult = std::expected<T, ContextError>;

}  // namespace talvo
