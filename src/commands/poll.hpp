// The listening process of a perch (`poll ID listen`): owns the perch's listener and registry row,
// prints one event line per delivery (pushed frames and spooled rows), fires the agent's due
// alarms into its own spool, and with --live announces the agent's drop files to its Psyche.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace talvo {

// The exit status of a poll that left a pending executable hand-off to its wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

// Set by a Psyche wrapper, for its inner poll only, to the wrapper's own process id. A --psyche
// poll whose parent is that process hands every spooled row it prints to it still claimed
// (hand_claims_to) instead of marking it delivered, and stores a pushed message in the spool
// before it confirms and prints it, so that a message counts as delivered only once the wrapper
// has finished the Psyche's turn on it: a wrapper that dies first leaves it pending.
inline constexpr std::string_view TURN_HOLDER_ENV = "TALVO_TURN_HOLDER";

struct PollOptions {
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval_secs;
    bool once = false;
};

int run_poll(const PollOptions& options);

struct Drop {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // canonical path, forward slashes
    FileIdentity identity;  // of the file as the scan found it
    bool operator==(const Drop&) const = default;
};

// At most one "commune" drop, then at most one "signoff" drop, from DIR/.claude/{id}-{kind}.md.
std::vector<Drop> scan_drop_files(const std::filesystem::path& dir, std::string_view agent_id);
// The drops of the announced paths, each with the identity of the file that was announced.
using EmittedDrops = std::map<std::string, FileIdentity>;
// The drops not announced before: a path is announced again once the file found there is another
// one (removed and written again between two scans, or written anew in place). Forgets paths that
// are no longer among the drops.
std::vector<Drop> dedupe_drops(EmittedDrops& emitted, const std::vector<Drop>& drops);
// Now plus the base, cut short by the next alarm (an alarm already due gives now).
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm);


}  // namespace talvo
