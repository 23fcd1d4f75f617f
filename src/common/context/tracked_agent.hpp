// The tracked agent record (agents/ID/info.json of the tracked store): where the agent was started,
// on which machines and in which projects, with the history entries of common/records/history.hpp.
//
// Updates work on the JSON value of the file, not on the typed record: unknown members, the order
// of members and the older shapes survive. A file is rewritten only when its content changed,
// always through atomic_write_string. Every id passes validate_agent_id before it becomes a path;
// a refused id answers false or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Updates the tracked agent record for a lifecycle event ("boot", "migrate", "commune", "signoff";
// any other trigger touches only the id and the machine), after making sure of the agent's
// worktree (its failure ignored). A record that is not JSON is moved aside to
// "info.json.unreadable-{stamp}" and a fresh record takes its place. True when it was rewritten.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger, const std::vector<std::string>& names,
                             const std::optional<std::string>& branch);

struct TrackedAgentSummary {
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    bool operator==(const TrackedAgentSummary&) const = default;
};

// From the tracked record when it reads as a TrackedAgentInfo; else from the perch's record
// (its "started", this machine, the first project of its history); else nothing.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

}  // namespace talvo
