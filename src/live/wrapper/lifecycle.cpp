/*
 * Replaces the running wrapper process with one of another executable, ending the current one only
 * after the successor has proved that it stays up. perform_wrapper_handoff drives an attempt
 * through start_successor, which saves the state, spawns, waits and rewrites the pid file, in that
 * order. On success the process ends inside the call; on failure control comes back and the
 * caller's `failed` record carries the reason over to the next attempt.
 */
#include "live/wrapper/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/records/exec_handoff.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {

// The order is fixed by position. An empty session name still takes its slot, so the pulse choice
// stays sixth.
std::vector<std::string> successor_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                        std::string_view session_name, bool pulse_psyche) {
    return {"_psyche-wrapper", std::string(self_id), std::to_string(period), std::to_string(gen),
            std::string(session_name), pulse_psyche ? "1" : "0"};
}

SpawnOptions successor_spawn_options() {
    SpawnOptions options;
    options.env.push_back({std::string(WRAPPER_HANDOFF_ENV), "1"});
    return options;
}

// Paths are compared as text, not resolved on disk, so two spellings of one file count as
// different targets. With no remembered failure the answer is false.
bool is_failed_handoff_target(const std::optional<FailedHandoff>& failed, const std::filesystem::path& target) {
    return failed && failed->path == target;
}

Result<Pid> start_successor(const HandoffPlan& plan, const std::filesystem::path& target, const LogLine& log) {
    // Without the state the successor starts cold with a fresh session: worse, not wrong.
    if (auto written = write_wrapper_state(plan.psyche_id, plan.state); !written)
        log(fmt::format("HANDOFF wrapper: state write failed: {}", written.error().message));

    const auto started =
        spawn_detached_no_inherit(path_to_utf8(target),
                                  successor_args(plan.self_id, plan.period, plan.state.gen, plan.session_name,
                                                 plan.state.pulse_psyche),
                                  successor_spawn_options());
    if (!started) {
        log(fmt::format("HANDOFF wrapper: spawn_detached returned err: {}", spawn_error_text(started.error())));
        return std::unexpected(started.error());
    }
    // A successor that dies at once (a file that is no program of ours) would leave the agent
    // without a wrapper.
    std::this_thread::sleep_for(SUCCESSOR_CHECK_DELAY);
    // Counted from after the first check, so with the default limits the whole wait can last about
    // 11 seconds. The steady clock keeps a change of system time from altering it.
    const auto deadline = std::chrono::steady_clock::now() + plan.takeover_limit;
    // Ends on the successor's death, its hold on the lock or the deadline, whichever comes first.
    // An error while reading the lock counts as not held, so the wait goes on.
    while (is_process_alive(*started) && !lock_held_by(plan.serving_lock, *started).value_or(false) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!is_process_alive(*started)) {
        log(fmt::format("HANDOFF wrapper: successor pid={} exited at once", *started));
        return fail("successor exited at once");
    }
    // A failed write is only logged: the successor already runs, and an error here would make the
    // caller carry on beside it as a second wrapper.
    if (auto written = atomic_write_string(plan.pid_file, std::to_string(*started)); !written)
        log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", path_to_utf8(plan.pid_file),
                        written.error().message));
    return *started;
}

void perform_wrapper_handoff(const HandoffPlan& plan, const std::filesystem::path& target, const LogLine& log,
                             std::optional<FailedHandoff>& failed) {
    // The attempt's lines wait until it is known whether they only repeat the last failure.
    std::vector<std::string> lines;
    // Each line is copied, since the view may point into a temporary string that is gone when the
    // lines are written out.
    const auto successor = start_successor(plan, target, [&lines](std::string_view line) { lines.emplace_back(line); });
    FailedHandoff failure{target, successor ? std::string() : successor.error().message};
    // Path and reason must both match. The waiting lines are then dropped, including one about a
    // failed state write.
    if (!successor && failed == failure) return;
    for (const auto& line : lines) log(line);
    if (!successor) {
        failed = std::move(failure);
        return;
    }
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *successor));
    // No clean-up: a soft-stopped perch would make the successor take the Self for gone.
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and need not write out buffered streams, hence
    // the flush before it.
    std::_Exit(0);
}

}  // namespace talvo
