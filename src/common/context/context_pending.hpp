// Three small writers of an agent's context memory: the pending sections of unconsumed drop files,
// the amendment after a signoff, and the drift suppression markers; and the per-turn commit hook.
//
// Drop files, WORKDIR/.claude/ID-commune.md and WORKDIR/.claude/ID-signoff.md, are written by a
// Self for its Psyche and deleted only by the wrapper; they are read here and never changed. Until
// the wrapper consumes one, a download appends it to live_context.md and to the payload as
//   "\n## Pending Commune (written {local time})\n{text}" (or "Pending Signoff"),
// with a line feed added when the text has none at its end; once only: a section already in the
// file (or the payload) is not added again. The check and the append hold the lock
// TRACKED/agents/.ID.pending.lock.
//
// An amendment appends to live_context.md
//   "\n\n## Post-Signoff Amendment ({local time})\n{yaml_frontmatter of the stamp}{message}\n"
// after the old text with its trailing white space removed, and rewrites the file whole; the kept
// copy of the last direct live write (context_router) gets the same section the same way.
//
// Suppression markers: HOMEDIR/suppressions/ID__PROJECT.marker, empty files whose existence is the
// whole signal. Local times are "%Y-%m-%dT%H:%M:%S%:z".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/tracked.hpp"
#include "platform/error.hpp"

namespace talvo {

// Appends the pending section of each drop file of the agent in `working_dir` (commune, then
// signoff) to live_context.md in the agent's worktree and then to `payload` (a line feed first when
// the payload does not end with one), each unless it is there already (the heading carries the drop
// file's modification time, so an unchanged drop gives the same section). A section that cannot be
// appended to the file is left out of the payload too, with the warning "psyche-download: failed
// to append pending {kind} for {id} to {path}: {error} (drop file retained for retry)". True when
// anything was appended to the payload. Without drop files (or for an id that validate_agent_id
// refuses) nothing is written anywhere.
bool append_pending_sections(std::string& payload, const std::filesystem::path& working_dir,
                             std::string_view agent_id);

struct AmendSignoffOutcome {
    bool amended = false;
    bool operator==(const AmendSignoffOutcome&) const = default;
};

// "AmendSignoffOutcome { amended: true }".
std::string debug_string(const AmendSignoffOutcome& outcome);

// Appends the trimmed message as an amendment section, then moves the commune cursor, bumps the
// tracked agent record (trigger "signoff") and commits live_context.md (and info.json when the
// bump rewrote it) under "amend-signoff: {id} live_context — {excerpt}". Error texts:
//   "empty amendment body", "INVALID_ID:{id}", "failed to create worktree dir: {}",
//   "NO-CONTEXT:{id} (nothing to amend — no stored context)", "failed to read context file: {}",
//   "failed to write amended context: {}".
// Without a worktree (git missing) the amendment goes into the plain folder with one warning.
// Failures after the write (cursor, record, commit) only warn, once per process.
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view agent_id, std::string_view message);

// Writes the empty marker of the pair. Both names must pass validate_agent_id first ("INVALID_ID:"
// and the refused value; nothing touched). Other errors: "failed to create suppression dir: {}",
// "failed to write suppression marker: {}". A second call succeeds again.
Status suppress_drift_result(std::string_view agent_id, std::string_view project);

// True when the pair's marker exists; false for a pair that can have no marker.
bool is_suppressed(std::string_view agent_id, std::string_view project);

// "WARNING: tracked commit failed for {id}: {error} (payload still on disk; further failures
// silenced)" on standard error, the first time in the process only.
void warn_tracked_commit_failed_once(std::string_view agent_id, const ContextError& error);

// The wrapper's per-turn commit hook. It does nothing: the router commits the context files when it
// writes them.
void git_commit_context(const std::filesystem::path& psyche_dir, std::string_view state);

}  // namespace talvo
