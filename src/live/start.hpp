// live start and live revive: boot a live agent's Psyche wrapper.
//
// In this order: the agent's lock (lock_agent_wrapper, held to the end, so that of two starts at
// once the second finds the first one's wrapper); the running-wrapper check (start refuses a
// running wrapper, revive ends its process tree); what is left of the turn group of a wrapper
// killed outright ended (end_turn_group_left_behind); the agent-list bump, the worker sweep and
// the drain of a stale signoff drop; the perches (the Self's flat perch unless it is alive, the
// Psyche's nested perch with its record and `ready`, the Psyche's flat folder with `ready` only);
// the last wrapper's state files removed and its log moved to logs/previous/; the next generation
// recorded in the Psyche status; the wrapper spawned detached with its six words; then its pid
// file and the boot marking (a wrapper that ends without publishing a session fails the start: it
// could start no Psyche).
//
// Wrapper command line: EXE "_psyche-wrapper" ID PERIOD GEN SESSION_NAME PULSE ("1" or "0").
// Session name: "{id}-psyche-{gen}-{HH}-{MM}", the local time of the start.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/psyche_status.hpp"
#include "platform/error.hpp"

namespace talvo {

// The pulse period when --period is not given.
inline constexpr std::uint64_t DEFAULT_PULSE_PERIOD_SECS = 1200;

enum class StartMode { Start, Revive };

struct StartRequest {
    std::string id;
    std::optional<std::uint64_t> period;
    bool pulse_psyche = false;
    StartMode mode = StartMode::Start;
};

struct StartOutcome {
    std::uint32_t pid = 0;
    std::uint32_t generation = 0;
};

// Boots the agent as described above. Errors: "INVALID_ID: …" (nothing touched), "ALREADY_LIVE:…"
// (start with a running wrapper), "REVIVE_FAILED: …" (its tree could not be ended, or the lock
// was not had), "SPAWN_FAILED: …" (start: the lock was not had),
// "SPAWN_FAILED: cannot start the Psyche wrapper: …" and "SPAWN_FAILED: no Psyche session of …"
// (the wrapper could not start one and ended; no boot row), each with the Psyche's `ready` files
// removed again.
Result<StartOutcome> start_live_agent(const StartRequest& request);

// The six words after the executable.
std::vector<std::string> psyche_wrapper_args(std::string_view agent_id, std::uint64_t period, std::uint32_t generation,
                                             std::string_view session_name, bool pulse_psyche);

// "{psyche_id}-{gen}-{HH}-{MM}" with the hour and minute of the local time.
std::string psyche_session_name(std::string_view psyche_id, std::uint32_t generation, const std::tm& local_time);

// The stored generation plus one (capped at the largest 32-bit value); 1 without a record.
std::uint32_t next_generation(const std::optional<PsycheStatus>& status);

// Marks the boot of a just-spawned wrapper: seals the last generation's sessions ledger, waits
// for the wrapper's session, appends its "boot" row and stamps the tracked record. Every problem is
// a warning on standard error, except one: given the wrapper's pid, the wait ends as soon as that
// process has ended without publishing a session, and that is an error ("SPAWN_FAILED: no Psyche
// session of {id} could be started: {reason} (see {log})", the reason from the wrapper's log),
// with no row written.
Status emit_boot_trigger_after_spawn(std::string_view agent_id, std::string_view psyche_id,
                                     std::optional<std::uint32_t> wrapper_pid = std::nullopt);

// Copies a non-empty log into the folder under the name (made 0700 with its parents; one that is
// not the user's own gets nothing), then empties the source; a missing or empty source does
// nothing and a failed copy leaves the source alone. A source that is no regular file with one
// name (a link, a FIFO, a hard link of another file) is renamed aside as list files are
// ("{source}.unreadable-{unix seconds}", with a warning): what it names is never read, copied or
// emptied.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& destination_folder,
                       std::string_view name);

// Turns a present .claude/{id}-signoff.md of the current folder into a latent-signoff envelope
// for the agent's Psyche and removes the file once the envelope is delivered or spooled (an empty
// file left behind would still be announced and sign the new Psyche off). True when one was
// drained.
bool drain_stale_signoff_file(std::string_view agent_id);

}  // namespace talvo
