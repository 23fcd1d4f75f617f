// The executable hand-off: a wrapper whose program was replaced by a newer installation hands its
// agent to a wrapper of the new executable and ends, keeping the Psyche's session.
//
// The predecessor writes the hand-off state (wrapper-state.json in the Psyche's flat folder),
// starts the successor detached (its own session, null streams) with its own six arguments and
// QEL_WRAPPER_HANDOFF = "1", checks one second later that the successor still runs, waits until
// it holds this home's serving lock (so that the pid file never names a wrapper that the commands
// of this home would not take for the agent's), replaces the pid file's content with the
// successor's id and exits 0 without its clean-up, so that no perch file changes under the
// successor.
//
// A target that cannot be started, or whose successor is gone at that check, is remembered with
// the reason. The wrapper tries it again on every later turn (the state written again each time)
// and logs a failure only when its reason differs from the last one. While the remembered target
// is the installed one, the inner polls run with TALVO_UNDER_WRAPPER = "0": a poll would otherwise
// defer to it at once on every turn, and the wrapper would stop after three empty polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/handoff_state.hpp"
#include "live/wrapper/identity.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace talvo {

// How long after its start the successor must still be running.
inline constexpr std::chrono::seconds SUCCESSOR_CHECK_DELAY{1};
// How long the predecessor waits, after that, for the successor to hold the serving lock.
inline constexpr std::chrono::seconds SUCCESSOR_TAKEOVER_LIMIT{10};

// What the successor takes over.
struct HandoffPlan {
    std::string self_id;
    std::string psyche_id;
    std::uint64_t period = 0;
    std::string session_name;
    WrapperHandoffState state;  // session, generation, launch time and pulse choice
    std::filesystem::path pid_file;
    // The serving lock the successor takes, and how long it is waited for: a successor that has
    // not taken it by then is handed the pid file all the same.
    std::filesystem::path serving_lock;
    std::chrono::milliseconds takeover_limit = SUCCESSOR_TAKEOVER_LIMIT;
};

// "_psyche-wrapper", self id, period, gen, session name, "1" or "0" (the pulse choice).
std::vector<std::string> successor_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                        std::string_view session_name, bool pulse_psyche);

// The successor's environment: the wrapper's own, with exactly one QEL_WRAPPER_HANDOFF = "1".
SpawnOptions successor_spawn_options();

// The last hand-off attempt that failed: its target and why (a reason that names no process id, so
// that the same failure reads the same each time).
struct FailedHandoff {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const FailedHandoff&) const = default;
};
// True when the last failed attempt was for this target.
bool is_failed_handoff_target(const std::optional<FailedHandoff>& failed, const std::filesystem::path& target);

// Writes the state, starts the successor, checks that it still runs after SUCCESSOR_CHECK_DELAY,
// waits for its hold on the serving lock and writes its id into the pid file. Each failure is
// logged ("HANDOFF wrapper: state write failed: {}" and "HANDOFF wrapper: failed to update pid
// file {}: {}" go on; "HANDOFF wrapper: spawn_detached returned err: {}" and "HANDOFF wrapper:
// successor pid={} exited at once" come with the error, whose text is the reason of
// FailedHandoff). Gives the successor's id.
Result<Pid> start_successor(const HandoffPlan& plan, const std::filesystem::path& target, const LogLine& log);

// start_successor, then "HANDOFF wrapper: new pid={}, exiting" and the end of the process with
// status 0. Returns only when the successor did not start or did not stay; the failure is then
// remembered in `failed`, and its lines are logged unless `failed` already held the same one.
void perform_wrapper_handoff(const HandoffPlan& plan, const std::filesystem::path& target, const LogLine& log,
                             std::optional<FailedHandoff>& failed);

}  // namespace talvo
