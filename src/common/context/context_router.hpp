// The two-slice router: writes a payload's live slice into the agent's live_context.md and its
// project slice into the agent's slot file of its project, and commits each written worktree.
//
// Every file the precedence router writes starts with the precedence marker, one line
//   <!-- qel:source={source} qel:routed_at={UTC %Y-%m-%dT%H:%M:%SZ} -->
// on line 1, or right after a front matter at the head of the text (front_matter_end). "direct"
// is the user's own word (a commune or signoff), "llm" the Psyche's; an "llm" write is held back
// while the file carries a "direct" marker younger than the route-guard window. A written file is
// replaced whole (atomically): front matter of the slice, marker, rest of the slice.
//
// Slot files:
//   TRACKED/agents/ID/live_context.md    the live slot
//   TRACKED/projects/NAME/ID.md          the project slot; NAME from the agent's recorded cwd
//   TRACKED/agents/.ID.live-direct.md    a copy of the last "direct" write of the live slot,
//                                        outside the worktree (direct_live_copy_path)
//
// The Psyche writes live_context.md itself with its tools, and such a write replaces the file,
// marker and all. So the guard of an "llm" write of the live slot also reads the copy: when the
// file no longer holds the words of the last direct write (a write replaced them; lines added
// around them, by hand or by the Psyche, leave them there) and has no later "direct" marker of its
// own, the copy's marker is the one judged, and a write it holds back puts the copy back into the
// file ("[ROUTE-GUARD] kept the direct live slice of ..."), so that what the user just stated
// survives both the guard's decision and the Psyche's own write. A file that still holds them is
// never written over with the copy. The project slot is written only here.
//
// Nothing here fails its caller: every fate is a SliceWriteState in the outcome, printed lines go
// to standard error, and a failed commit leaves the written file uncommitted, for the next commit of
// its worktree to take along; a caller that says such failures learns of them through a
// CommitFailuresScope (common/context/tracked_commit).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/slice_write_state.hpp"
#include "platform/error.hpp"

namespace talvo {

inline constexpr std::string_view SOURCE_DIRECT = "direct";
inline constexpr std::string_view SOURCE_LLM = "llm";

struct RouteOutcome {
    SliceWriteState live;
    SliceWriteState project;
    bool operator==(const RouteOutcome&) const = default;
};

// `Written`, `SkippedNoSlice`, `SkippedNoProjectName`, `IoError("write x: y")` (message quoted
// and escaped).
std::string debug_string(const SliceWriteState& state);
// `RouteOutcome { live: Written, project: IoError("write x: y") }`.
std::string debug_string(const RouteOutcome& outcome);

// What a precedence marker says. Either value may be empty.
struct PrecedenceMarker {
    std::string source;
    std::string routed_at;
    bool operator==(const PrecedenceMarker&) const = default;
};

// One marker line: "<!-- " ... " -->" with white-space separated tokens; "qel:source=" and
// "qel:routed_at=" set their values (a later token wins). None unless both are set.
std::optional<PrecedenceMarker> parse_marker_attrs(std::string_view line);

// The marker of a file's content: the first line after a front matter (and then only there), else
// line 1.
std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view content);

// The content with a fresh marker for `source` in the marker's place; a marker already in that
// place is replaced, never doubled.
std::string prepend_precedence_marker(std::string_view content, std::string_view source);

struct RouteGuardDecision {
    bool suppress = false;
    std::string line;  // "[ROUTE-GUARD] decision=..." without a line feed
};

// The guard of an "llm" write against the file's existing marker, with the window of
// read_route_guard_window_secs (".planning/config.json" of the current directory). Suppresses only
// behind a "direct" marker whose routed-at is a valid RFC 3339 time less than the window ago (a
// future time included).
RouteGuardDecision route_guard_decision(const std::optional<PrecedenceMarker>& marker, std::string_view agent_id,
                                        std::string_view label);

// Writes one slot file under the guard: "llm" prints its decision line on standard error and may
// be held back (SkippedNoSlice, the file untouched); "direct" prints its PROCEED line and always
// writes; any other source writes without a line. Write failure: IoError "write {path}: {error}".
SliceWriteState write_slice_guarded(std::string_view agent_id, std::string_view label,
                                    const std::filesystem::path& path, std::string_view slice,
                                    std::string_view source);

// Splits the payload (parse_two_slice) and routes each slice with write_slice_guarded, the live
// slot first, committing each written file under compose_commit_subject(kind, id,
// "live_context" / "project_context", summary). An id that validate_agent_id refuses writes
// nothing: both slots IoError "invalid id: {id} (must match [A-Za-z0-9_-]+)". A project name that
// is not one plain folder name counts as none (SkippedNoProjectName).
RouteOutcome route_two_slice_with_precedence(std::string_view agent_id, std::string_view payload,
                                             std::string_view kind, std::string_view summary,
                                             std::string_view source);

// Where the copy of the agent's last direct live write is kept.
std::filesystem::path direct_live_copy_path(std::string_view agent_id);

// For a Psyche turn whose routing writes no live slice: when live_context.md no longer holds the
// words of the agent's last direct write and the guard (its decision line printed) would hold an
// "llm" write back behind it, puts it back and commits it under `kind`. True when it did. The
// caller asks only after a turn that changed the file: one the Psyche left alone is never
// rewritten, and a change that left the words in place (a line added by hand) is never undone.
bool keep_direct_live_slice(std::string_view agent_id, std::string_view kind);

// Words the user adds to the live slot after a direct write (an amendment) go into the kept copy
// too, so that what the guard puts back is the newest of the user's words: the copy becomes what
// `change` makes of it. Nothing when there is no copy with a "direct" marker; a copy that cannot be
// written is said on standard error ("[ROUTE-GUARD] cannot keep ...").
void update_direct_live_copy(std::string_view agent_id,
                             const std::function<std::string(std::string_view copy)>& change);

// The live file as it is now (`content`) becomes the kept copy when it still carries the copy's own
// "direct" marker and differs from it: words added to it by hand after the direct write, or by an
// amendment, are then what the guard puts back. True when the copy is `content` afterwards.
bool keep_live_file_as_direct_copy(std::string_view agent_id, std::string_view content);

// The project a payload's project slice for the agent is written to: the project of the working
// folder its perch records (resolve_self_project_name_via_info_cwd), when that is one plain folder
// name; none where the router skips the slice as SkippedNoProjectName.
std::optional<std::string> project_slot_name(std::string_view agent_id);

// The oldest router: problems are printed on standard error ("route_two_slice: ...") and the run
// goes on; the project comes from derive_current_repo_names. Fails only for an empty id
// ("route_two_slice: empty self_id") or one that validate_agent_id refuses
// ("route_two_slice: invalid id: {id} (must match [A-Za-z0-9_-]+)").
Status route_two_slice(std::string_view agent_id, std::string_view payload, std::string_view kind,
                       std::string_view summary);

}  // namespace talvo
