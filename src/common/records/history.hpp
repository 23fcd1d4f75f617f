// Where an agent has run and what it has worked on: the project history of a perch's info.json and
// the commune cursor. The tracked agent record, which lives in the tracked store, is updated by
// common/context/tracked_agent.hpp with the same history entries.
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

// Normalises the list (normalize_legacy_strings_to_objects) and upserts every name in order with
// the branch; true when that changed it.
bool merge_project_names(Json& list, const std::vector<std::string>& names, const std::optional<std::string>& branch,
                         std::string_view now);


// Writes the seconds in decimal, without a line end, to the agent's `.last-commune-epoch`
// (atomically); a missing perch folder or any other failure is ignored.
void write_last_commune_epoch(std::string_view agent_id, std::uint64_t epoch_secs);
void write_last_commune_epoch_now(std::string_view agent_id);

}  // namespace talvo
