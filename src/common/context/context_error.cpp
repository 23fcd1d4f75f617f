/*
 * Turns a ContextError into text in two forms, each a switch over the kind: a sentence for users
 * and logs, and a compact variant form with the payload quoted. Neither changes the error, and
 * both leave sys_errno out, so two Io errors that compare unequal can print alike.
 */
#include "common/context/context_error.hpp"

#include <fmt/format.h>

#include "common/base/error_prefixes.hpp"
#include "common/base/text.hpp"
#include "platform/utf8.hpp"

namespace talvo {

// Kinds whose text is fixed ignore detail even when it is set. The foreign worktree text joins
// prefix and detail directly, so the prefix has to bring its own separator.
std::string ContextError::message() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return "git unavailable — tracked-dir not versioned";
        case Kind::GitFailed:
            return fmt::format("git failed: {}", detail);
        case Kind::Io:
            return fmt::format("io error: {}", detail);
        case Kind::InvalidId:
            return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", detail);
        case Kind::WorktreeFailed:
            return fmt::format("worktree add failed: {}", detail);
        case Kind::InvalidTrigger:
            return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", detail);
        case Kind::ForeignWorktree:
            return fmt::format("{}{}", FOREIGN_WORKTREE_PREFIX, detail);
        case Kind::GitSpawnFailed:
            return "git: spawn failed (binary missing?)";
        case Kind::GitTimedOut:
            return "git: timed out";
        case Kind::GitNonzeroExit:
            // Trimmed only for display: a detail of "fatal: x\n" reads "git: nonzero exit: fatal:
            // x" here, while debug() still shows the line feed.
            return fmt::format("git: nonzero exit: {}", trim_unicode_space(detail));
        case Kind::GitIo:
            return fmt::format("git: io error: {}", detail);
    }
    // Reached only by a kind value outside the enum. With no default case, compilers can warn when
    // a new kind is not handled.
    return {};
}

std::string ContextError::debug() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return "GitUnavailable";
        case Kind::GitFailed:
            return fmt::format("GitFailed({})", debug_quoted(detail));
        case Kind::Io:
            return fmt::format("Io({})", debug_quoted(detail));
        case Kind::InvalidId:
            return fmt::format("InvalidId({})", debug_quoted(detail));
        case Kind::WorktreeFailed:
            return fmt::format("WorktreeFailed({})", debug_quoted(detail));
        case Kind::InvalidTrigger:
            return fmt::format("InvalidTrigger({})", debug_quoted(detail));
        case Kind::ForeignWorktree:
            return fmt::format("ForeignWorktree({})", debug_quoted(detail));
        case Kind::GitSpawnFailed:
            return "GitSpawnFailed";
        case Kind::GitTimedOut:
            return "GitTimedOut";
        case Kind::GitNonzeroExit:
            return fmt::format("GitNonzeroExit({})", debug_quoted(detail));
        case Kind::GitIo:
            return fmt::format("GitIo({})", debug_quoted(detail));
    }
    return {};
}

}  // namespace talvo
