// Perch liveness, enumeration and the sweep of an agent's orphaned worker perches.
//
// Everything here reads the perch directory afresh on each call and reports no error: folders that
// cannot be read, records that do not parse and names that are not valid UTF-8 are passed over,
// and the liveness test answers offline whenever it cannot prove a perch online.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/perch.hpp"
#include "common/records/records.hpp"

namespace talvo {

// Online: the folder's `ready` exists, its info.json reads as a PerchRecord, and its pid is a text
// (alive but not listening) or names a live process. A worker's pid 0 is never online.
bool is_perch_online_at(const std::filesystem::path& perch);
// is_perch_online_at with the record and the `ready` marker the entry found when it was listed.
bool is_perch_online(const PerchEntry& perch);

// is_perch_online_at of the flat folder of the id; an id that validate_agent_id refuses is offline.
bool is_perch_online(std::string_view id);

// Every flat perch of the perch directory and, after each, the perches of its "nested" folder
// (one level only), in the platform's listing order. Folders without a readable record are not
// listed (their nested children still are). A flat folder whose id is also a nested perch is
// dropped in favour of the nested entry. Each entry's `record_text` holds the record as stored,
// or its compact form (what dump_compact makes of it, members unknown to this version included),
// or nothing, as asked.
enum class RecordText { as_stored, compact, none };
std::vector<PerchEntry> enumerate_perches(RecordText text = RecordText::as_stored);

// The numeric pid of the perch folder's info.json; std::nullopt for a text pid or a record that
// is missing or does not read.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch);
// The parent_pid of the perch folder's info.json; std::nullopt when absent or unreadable.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch);

// A worker id: "-w" after the first character, and the text after its last occurrence is one or
// more ASCII digits ("-W" does not count).
bool is_worker_perch(std::string_view id);
// The folder's parent is named "nested" and its own name ends with "-psyche". Looks at the last
// two components only; a path without a parent or with a name that is not UTF-8 gives false.
bool is_psyche_perch_path(const std::filesystem::path& perch);
// The folder's parent is named "nested" and its own name is a worker id. As above.
bool is_worker_perch_path(const std::filesystem::path& perch);
// True when `name` is a worker id of this agent exactly: the agent id, "-w", one or more digits.
bool is_own_worker_id(std::string_view agent_id, std::string_view name);

// How old a perch folder without info.json must be before it may be removed.
inline constexpr std::uint64_t DEFAULT_REMOVAL_GRACE_SECS = 30;

// True when the folder may be removed now: it holds info.json, or its age cannot be read or lies
// in the future, or it is at least the grace window old.
bool safe_to_remove(const std::filesystem::path& perch);

// Removes the calling agent's offline worker perches and returns how many folders were removed:
// the folders "{agent}-w{digits}" of the agent's own "nested" folder, then flat folders of that
// form from the older layout. A flat folder whose record is not a worker's (its state is not
// `working`) is another agent's own perch and is never removed. An agent id that
// validate_agent_id refuses removes nothing.
std::uint32_t sweep_own_orphaned_workers(std::string_view agent_id);

}  // namespace talvo
