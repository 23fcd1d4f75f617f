// The Psyche status: one small record per live agent, status/ID.json in the home directory, saying
// which generation of the Psyche session runs, its name and when it was last started. The live
// command `start` writes it when it launches a Psyche; the boot steps read the generation whose
// sessions ledger they seal (generation 1 when there is no usable record).
//
// Format, pretty JSON without a final line feed:
//   {
//     "generation": 3,
//     "session_name": "…",
//     "last_started": "…"
//   }
// Readers require the three keys (generation an unsigned 32-bit integer, the others texts), ignore
// any other key, refuse a key given twice, and also take the three values as an array in that
// order. A missing, unreadable or malformed file is no status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

struct PsycheStatus {
    std::uint32_t generation = 0;
    std::string session_name;
    std::string last_started;
    bool operator==(const PsycheStatus&) const = default;
};

// status/ID.json; creates the status folder when missing (the process stops with "Failed to create
// status directory" when it cannot). The id is joined verbatim.
std::filesystem::path psyche_status_path(std::string_view agent_id);

// The pretty text of the record.
std::string write_psyche_status_text(const PsycheStatus& status);
// The record of a text, or none.
std::optional<PsycheStatus> read_psyche_status_text(std::string_view text);

// The agent's record; none for an id that validate_agent_id refuses and for a missing, unreadable
// or malformed file.
std::optional<PsycheStatus> read_psyche_status(std::string_view agent_id);

// Replaces the agent's record atomically, so a writer that dies midway leaves the old record or
// none, never a torn one. A failed write is not reported (the boot steps fall back to generation
// 1); the only error is a refused id ("INVALID_ID: …"), which touches nothing.
Status write_psyche_status(std::string_view agent_id, const PsycheStatus& status);

}  // namespace talvo
