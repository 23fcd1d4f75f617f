// The project's agent-id list: .claude/LIVE_AGENT_IDS.json relative to the current directory.
//
// Written form (two-blank indent, no final line feed):
//   {
//     "version": 2,
//     "ids": [ { "id": "alpha", "last_active": "2026-05-10T14:32:00Z" } ],
//     "last_used": "alpha"
//   }
// Read forms: "ids" may mix such objects with bare strings (the version-1 form, which had no
// "version"); a bare string, and an object whose "last_active" is missing, not a string or empty,
// gets the file's modification time as UTC "%Y-%m-%dT%H:%M:%SZ". Objects without a non-empty
// string "id" and elements of other types are skipped. "version" is the unsigned number
// truncated to 32 bits, else 1; the writer always writes 2. Ids read back are not validated and
// duplicates stay. Every rewrite is an atomic replacement, so a reader always sees a whole file.
// A bump holds the list's lock (list_lock_file: in the perch directory, where the project's
// repository never sees it) from its read to its write, so bumps of several sessions never lose
// one another; a file that does not read as a document (not JSON, not an object, not a regular
// file, above 1 MiB) is moved aside by a bump ("LIVE_AGENT_IDS.json.unreadable-{unix seconds}",
// with a warning), never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace talvo::agent_ids {

struct AgentEntry {
    std::string id;
    std::string last_active;
    bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
    std::vector<AgentEntry> ids;  // file order; new agents go to the end
    std::string last_used;        // empty when none
    std::uint32_t version = 2;    // as read (1 when the file has none); never written back
    bool operator==(const AgentIdsState&) const = default;
};

// Only Start and Revive change `last_used`.
enum class BumpKind : std::uint8_t { Start, Revive, Reattach, Commune, EchoCommune };

// ".claude/LIVE_AGENT_IDS.json", relative.
std::filesystem::path project_local_ids_path();

// Never fails: a missing or unreadable file (a FIFO, device or folder, above 1 MiB) is the empty
// state; malformed JSON is the empty state after
// "[agent_ids] malformed JSON at {path}: {reason} — treating as empty" on standard error.
AgentIdsState read_from(const std::filesystem::path& path);

// Creates the missing parent folders and replaces the file atomically.
Status write_to(const std::filesystem::path& path, const AgentIdsState& state);

// The lock file of the list at `path`: ".agent-ids-{16 hex digits}.lock" in the perch directory
// (made when missing, ensure_talvery_dir's error otherwise), the digits the 64-bit FNV-1a hash of
// the list's absolute path with its folder resolved, so that every process bumping one list locks
// one file, whatever name it reaches the project by. The file stays in place.
Result<std::filesystem::path> list_lock_file(const std::filesystem::path& path);

// Under the list's lock: reads, sets the agent's `last_active` to now (appending it when new),
// sets `last_used` for Start and Revive, writes back. Reports nothing but a file moved aside; a
// failed write, a lock not had within its wait or a file that cannot be read leave the old file.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind);
void bump_project_local(std::string_view id, BumpKind kind);
AgentIdsState read_project_local();

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// The file's modification time in that form; the epoch when it cannot be read or lies before 1970.
std::string file_mtime_iso_utc(const std::filesystem::path& path);

}  // namespace talvo::agent_ids
