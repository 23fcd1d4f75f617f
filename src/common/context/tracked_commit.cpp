#include "common/context/tracked_commit.hpp"

#include <fmt/format.h>

#include "common/context/stamp.hpp"
#include "platform/path_text.hpp"

namespace talvo {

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
    const std::string dir = path_to_utf8(worktree);
    // The stamp asks git about the current directory: done before the lock, to hold it briefly.
    const std::string trailers = commit_trailers(stamp(), scope);
    // A commit writes its branch's ref in the seed, which every worktree shares.
    auto lock = SeedLock::take();
    if (!lock) return std::unexpected(lock.error());
    for (const auto& file : files) {
        // "--": a slot file of an agent whose id begins with "-" is not an option.
        if (auto added = run_git_with_timeout({"-C", dir, "add", "--", file}, std::nullopt, limit); !added)
            return std::unexpected(tracked_error_from_git(added.error()));
    }
    const std::string message = trailers.empty() ? std::string(subject) : fmt::format("{}\n\n{}", subject, trailers);
    auto committed = run_git_with_timeout(
        {"-C", dir, "-c", fmt::format("user.name={}", BOOTSTRAP_NAME), "-c",
         fmt::format("user.email={}", BOOTSTRAP_EMAIL), "commit", "--allow-empty-message", "-m", message},
        std::nullopt, limit, bootstrap_identity_env());
    if (!committed) return std::unexpected(tracked_error_from_git(committed.error()));
    return {};
}

ContextResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject) {
    return commit_agent_payload_with_timeout(agent_id, files, subject, TRACKED_COMMIT_LIMIT);
}

ContextResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds limit) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return std::unexpected(worktree.error());
    return commit_payload(*worktree, files, subject, TrailerScope::Agent, limit);
}

ContextResult<void> commit_project_payload(std::string_view project_name, const std::vector<std::string>& files,
                                           std::string_view subject) {
    auto worktree = ensure_project_worktree(project_name);
    if (!worktree) return std::unexpected(worktree.error());
    return commit_payload(*worktree, files, subject, TrailerScope::Project, TRACKED_COMMIT_LIMIT);
}

}  // namespace talvo
