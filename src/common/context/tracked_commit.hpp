// Commits of tracked files: subjects, and one commit per payload in the worktree that holds it.
//
// A subject is "{kind}: {id} {what}", followed by " — {excerpt}" when the body's excerpt is not
// empty. A message is the subject, then a blank line and the stamp trailers of the current
// directory in the commit's scope. Every commit is made as BOOTSTRAP_NAME <BOOTSTRAP_EMAIL>
// whatever the user's git configuration says.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/tracked.hpp"

namespace talvo {

// The time limit of the usual entry points.
inline constexpr std::chrono::milliseconds TRACKED_COMMIT_LIMIT{500};

// The body's first line, trimmed, cut to 50 characters with "…" appended when cut.
std::string cap_short_50(std::string_view body);

// "{kind}: {id} {what} — {cap_short_50(body)}", or "{kind}: {id} {what}" when the excerpt is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view what,
                                   std::string_view body);

// Stages each file (a path relative to the worktree) with `git add -- FILE`, then commits the
// index with the subject and the trailers. The first failing step returns its converted error
// (files staged before it stay staged); nothing to commit is a GitFailed like any other.
ContextResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds limit);

// Makes sure of the agent's worktree (its error returned unchanged, nothing staged) and commits
// there in Agent scope, within TRACKED_COMMIT_LIMIT or the given limit.
ContextResult<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                         std::string_view subject);
ContextResult<void> commit_agent_payload_with_timeout(std::string_view agent_id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds limit);
// The same for a project's worktree, in Project scope.
ContextResult<void> commit_project_payload(std::string_view project_name, const std::vector<std::string>& files,
                                           std::string_view subject);

}  // namespace talvo
