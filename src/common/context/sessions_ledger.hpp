// The sessions ledger: sessions.log in an agent's worktree, one row per Claude session of the
// agent's Psyche and per thing that session did (booted, ran a pulse turn, took a commune, signed
// off). Rows accumulate until the next start of the Psyche seals the ledger: the rows are
// committed under the generation being started and the working file is emptied, so git keeps the
// older rows and the file holds only those written since the last seal.
//
// Format: lines, each one row as compact JSON with exactly these keys in this order and a "\n":
//   {"ts":"2026-05-20T08:00:00Z","session_uuid":"e0616fa0-...","trigger":"pulse"}
// `ts` is UTC "%Y-%m-%dT%H:%M:%SZ" of the row's last write; `trigger` is one of "boot", "pulse",
// "commune", "signoff". A line end inside a value is written "\n" (escaped), so a row never spans
// two lines. At most one row per (session_uuid, trigger), in the order the pairs first appeared.
// Readers take an object with the three keys as texts (unknown keys ignored, a key missing or given
// twice makes the row unreadable) or an array of the three texts; unreadable lines are skipped,
// and are gone after the next append, which rewrites the file from the rows it read.
//
// Appends and seals of one agent hold an exclusive lock on agents/.ID.sessions.lock beside the
// worktree (a file inside it would make the worktree dirty), so two writers never lose each
// other's rows. The file is always replaced whole, so a reader sees one complete version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/tracked.hpp"

namespace talvo {

struct SessionEntry {
    std::string ts;
    std::string session_uuid;
    std::string trigger;
    bool operator==(const SessionEntry&) const = default;
};

// `SessionEntry { ts: "…", session_uuid: "…", trigger: "pulse" }`.
std::string debug_string(const SessionEntry& entry);

// How long an append or a seal waits for another writer of the same ledger.
inline constexpr std::chrono::milliseconds SESSIONS_LOCK_WAIT{10000};

// The ledger file of the agent and its lock file (beside the worktree). Ids are joined verbatim.
std::filesystem::path sessions_log_path(std::string_view agent_id);
std::filesystem::path sessions_lock_path(std::string_view agent_id);

// Exactly "boot", "pulse", "commune" or "signoff" (case-sensitive, no trimming).
bool validate_trigger(std::string_view trigger);

// One ledger line with its "\n".
std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger);

// The readable rows of a ledger text, in file order.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// Upserts the row (session_uuid, trigger) with ts = now: an existing row keeps its place and gets
// the new ts, a new one goes to the end; the file is then replaced atomically. A refused id
// (InvalidId) or trigger (InvalidTrigger) touches nothing; the worktree's error is returned
// unchanged. A ledger that exists but does not read as text is left as it is and gives Io, as does
// a failed write or a lock not had within SESSIONS_LOCK_WAIT. Nothing is committed.
ContextResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger);

// Commits a ledger that holds anything but white space as "sessions: {id} seal gen {generation}"
// and then empties it. No ledger, or a blank one, is success without a commit. The ledger is read
// as bytes, so one that is not text is sealed too; one that cannot be read at all counts as empty.
// A failed commit returns its error and leaves the file untouched.
ContextResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t generation);

}  // namespace talvo
