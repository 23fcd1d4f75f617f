// Finding the calling session's own perch: the self perches of the machine, the perch owned by the
// host process this process runs under, the lookup by host session id, and the rewrite of a
// perch's session id.
//
// The session cache (.session-cache in the perch directory) remembers the answers of
// find_perch_by_session, one entry per session (at most 64, the oldest dropped first), as one
// compact JSON object written atomically:
//   {"entries": [{"session_id": text, "perch_id": text (absent: the session had no perch),
//                 "agent_id": text (only for a nested perch), "at": UNIX seconds}, ...]}
// It is only a shortcut: a cached perch is trusted only while it is still a ready self perch whose
// record carries the session id; a cached "no perch" only while nothing was added to or removed
// from the perch directory since the cache was written, and for at most a few seconds. Otherwise
// the lookup runs in full and the session's entry is rewritten. A cache that does not read counts
// as empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/perches.hpp"

namespace talvo {

// The perches of enumerate_perches whose folder holds `ready` and whose state is not psyche,
// spine or touch, in enumeration order. Liveness of the recorded process is not tested.
std::vector<PerchEntry> list_self_perches();

// The id of the first self perch whose parent_pid is the host process found by get_parent_pid.
std::optional<std::string> find_perch_by_parent_pid();

// The self perch whose record carries this session id; else the perch of the host process, whose
// record is then patched to carry the session id.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Sets session_id in the flat perch's info.json, keeping every other member and their order,
// through an atomic replacement. Best effort: a missing or unreadable record, or an id that
// validate_agent_id refuses, is left alone and nothing is reported.
void patch_session_id(std::string_view id, std::string_view session_id);

// HOMEDIR/talvery/.session-cache (the perch directory is created when missing).
std::filesystem::path session_cache_path();

// Removes the session cache; every error, a missing file included, is ignored.
void clear_session_cache();

}  // namespace talvo
