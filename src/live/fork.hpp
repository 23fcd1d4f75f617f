// live fork, the file half: a new agent whose memory begins as a copy of an existing one's
// (live_context.md, and memformat.xml when present, from agents/SRC to agents/NEW_ID of the
// tracked store), its tracked record stamped and the copy committed on "a-" + NEW_ID. The source
// is left untouched and need not run; the command then starts the new agent.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace talvo {

// The first failing check ends the call with its text: "INVALID_SRC:{src} ({why})",
// "INVALID_NEW_ID:{new} ({why})", "INVALID_FORK:{src} src and new_id must differ",
// "COLLISION:{new} already has a perch (use a different new_id)",
// "NO_CONTEXT:{src} (no agents/{src}/live_context.md — nothing to fork)",
// "COPY_FAILED:{from} -> {to} ({reason})". Everything else (worktrees, the memformat copy, the
// commit) is printed or ignored and the fork succeeds.
Status fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace talvo
