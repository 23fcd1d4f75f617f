// The move of the older flat layout into the agents' worktrees.
//
// Before the worktrees, an agent's memory lay directly in the tracked root as "{id}.log" (the
// wrapper's log), "{id}.md" (the live context) and "{id}-memformat.xml". The migration moves them
// to daemon.log, live_context.md and memformat.xml in the agent's worktree, writes the tracked agent
// record from the agent's perch when there is none, and commits each agent's files; it also removes
// a stray `.git` of the tracked root. ensure_seed runs it on every call, so files an older wrapper
// writes later are taken in too ("orphan recovery"). Problems with one agent are warnings on
// standard error; the others go on.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/context/tracked.hpp"

namespace talvo {

enum class OrphanRecovery : std::uint8_t { off, on };

// The number of agents whose migration commit succeeded, or Io when the tracked root cannot be
// listed. A call made on a thread while a run is in progress on it (the run's own worktree creation
// calls ensure_seed) returns 0 at once.
ContextResult<std::uint32_t> migrate_legacy(OrphanRecovery orphan_recovery);

// Writes the tracked agent record (compact, atomically) from the agent's perch record when the
// agent's worktree holds none; true when it wrote it. A record already present is left as it is;
// an id that validate_id_chars refuses writes nothing.
bool synthesize_tracked_info(std::string_view agent_id);

}  // namespace talvo
