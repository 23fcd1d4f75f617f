// What the subcommands of several handlers files share.
#pragma once

#include <optional>
#include <string>

namespace talvo {

// The given id once it passes accept_agent_id, else the agent of the calling session's perch;
// none (the refusal printed) otherwise.
std::optional<std::string> agent_or_own(const std::optional<std::string>& id);

}  // namespace talvo
