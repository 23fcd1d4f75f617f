// Where an agent has run and what it has worked on: the tracked agent record (agents/ID/info.json
// of the tracked store), with the project history of a perch's info.json as its fallback, and the
// commune cursor.
//
// Updates work on the JSON values of the files, not on the typed records: unknown members, the
// order of members and the older shapes (bare-string history entries) survive. A history entry
// written here is {"name", "branch" (project entries only, when a branch is given), "first_seen",
// "last_seen"}, times UTC "%Y-%m-%dT%H:%M:%SZ", taken once per update. A file is rewritten only
// when its content changed, always through atomic_write_string, so a second update within the same
// second writes nothing. None of the updates reports an error: false means nothing was written.
// Every id passes validate_agent_id before it becomes a path; a refused id answers false or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"

namespace talvo {

// Upserts `name` into the history list: the first object whose "name" is that text gets
// "last_seen" = now and, when a branch is given, "branch" (appended when missing); else a new
// entry is appended. Entries that are not objects are passed over. Always true.
bool append_history_entry(Json& list, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now);

// Turns each bare-string entry into {"name", "branch": "", "first_seen": ts, "last_seen": ts} in
// place, or removes it when an object of that name exists (or an earlier string was turned).
void normalize_legacy_strings_to_objects(Json& list, std::string_view ts);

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

// Writes the seconds in decimal, without a line end, to the agent's `.last-commune-epoch`
// (atomically); a missing perch folder or any other failure is ignored.
void write_last_commune_epoch(std::string_view agent_id, std::uint64_t epoch_secs);
void write_last_commune_epoch_now(std::string_view agent_id);

}  // namespace talvo
