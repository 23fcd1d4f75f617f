// The kind of worktree of the tracked store: an agent's (folder "agents", branch "a-" + id) or a
// project's (folder "projects", branch "p-" + name). It also tells the commit trailers whether to
// carry the "Project: " line: only agent commits do.
#pragma once

#include <cstdint>

namespace talvo {

enum class TrailerScope : std::uint8_t { Agent, Project };

}  // namespace talvo
