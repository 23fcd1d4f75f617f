/*
 * Runs two small supervisor processes that watch each other's perches and report a dead Psyche
 * wrapper to its agent. boot_spine starts the Spine detached, and the Spine starts the Touch. The
 * Touch polls the wrapper's pid and delivers a notice to the Spine, which checks whose Psyche it
 * names and sends the agent a notice of its own. Both set up in the same order: check the id pair,
 * catch stop signals, take the serving lock, register the perch, then loop. The perches are the
 * state they share, so taking one offline also ends the loop that depends on it.
 */
#include "live/spine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "common/base/console.hpp"
#include "common/base/env_number.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/listener.hpp"
#include "common/fabric/soft_stop.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/perches.hpp"
#include "live/spine_notice.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "commands/perch_setup.hpp"

namespace talvo {
namespace {

constexpr std::string_view SPINE_SUFFIX = "-spine";
constexpr std::string_view TOUCH_SUFFIX = "-touch";
constexpr std::int64_t DEFAULT_TOUCH_INTERVAL_SECS = 30;
// The longest a loop sleeps before it looks at its `ready` marker and the stop flag again.
constexpr std::chrono::milliseconds LOOP_STEP{200};

// Digits only; a number past a day is a day, and at least a second lies between two looks, so
// that a zero never spins.
std::chrono::seconds touch_interval() {
    return std::chrono::seconds(env_number("TALVO_TOUCH_INTERVAL_SECS", DEFAULT_TOUCH_INTERVAL_SECS, {1, 86400},
                                           Sign::refused, OutOfRange::clamp));
}

// Records the calling process as the owner of the perch, so it must run inside the wrapper itself
// and not in the process that spawns it. An unset TALVO_SESSION_ID is recorded as an empty session
// id.
Status register_own_perch(std::string_view id, PerchState state) {
    PerchRegistration reg;
    reg.id = std::string(id);
    reg.pid = PidValue::number(static_cast<std::uint32_t>(current_pid()));
    reg.state = state;
    reg.session_id = env_var("TALVO_SESSION_ID").value_or("");
    return register_perch(reg);
}

// This process's hold on the serving lock of its own perch; a failure is printed.
Result<HolderLock> hold_own_serving_lock(std::string_view own_id) {
    auto held = hold_serving_lock(own_id);
    if (!held) print_err_line(fmt::format("SETUP_FAILED: perch {}: {}", own_id, held.error().message));
    return held;
}

// Both wrappers test this on every loop step, so either a caught stop signal or a perch that is no
// longer ready ends them.
bool keeps_running(std::string_view own_id) { return !stop_requested() && perch_ready(perch_dir(own_id)); }

// Starts this same executable again; the first argument selects which wrapper the child becomes.
Result<Pid> spawn_self_detached(std::vector<std::string> args) {
    const auto exe = current_executable_path();
    if (!exe) return fail("the running executable cannot be found");
    return spawn_detached_no_inherit(path_to_utf8(*exe), args);
}

// Passes a death notice of the agent's own Psyche on to the agent; anything else is dropped.
void handle_spine_message(std::string_view agent_id, std::string_view text) {
    const auto dead = extract_psyche_dead_id(text);
    // For agent "a1" only "a1-psyche" passes. The text received is not forwarded: the agent gets a
    // freshly composed notice, and a failed delivery is ignored.
    if (!dead || *dead != std::string(agent_id) + "-psyche") return;
    (void)deliver_body(agent_id, std::string(agent_id) + std::string(SPINE_SUFFIX), psyche_dead_notice_for_self(agent_id));
}

}  // namespace

Result<std::string> spine_pair_agent(std::string_view spine_id, std::string_view touch_id) {
    // The size test refuses a bare "-spine", which would leave an empty agent id.
    if (!spine_id.ends_with(SPINE_SUFFIX) || spine_id.size() == SPINE_SUFFIX.size())
        return fail(fmt::format("INVALID_ID: spine id '{}' must be an agent id followed by \"-spine\"", spine_id));
    // "a1-spine" gives "a1", so the only touch id accepted below is "a1-touch".
    const std::string agent(spine_id.substr(0, spine_id.size() - SPINE_SUFFIX.size()));
    if (auto valid = validate_agent_id(spine_id); !valid) return fail("INVALID_ID: " + valid.error().message);
    if (touch_id != agent + std::string(TOUCH_SUFFIX))
        return fail(fmt::format("INVALID_ID: touch id '{}' must be '{}{}'", touch_id, agent, TOUCH_SUFFIX));
    return agent;
}

std::string psyche_dead_notice_for_self(std::string_view agent_id) {
    // The id ends at the line feed, as every reader of a death notice expects.
    return fmt::format("{}{}-psyche\nits wrapper is not running; revive it with $LIVE revive {}", PSYCHE_DEAD_PREFIX,
                       agent_id, agent_id);
}

int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id) {
    const auto agent = spine_pair_agent(spine_id, touch_id);
    if (!agent) {
        print_err_line(agent.error().message);
        return 1;
    }
    // Comes before the lock and the perch, so that a stop request arriving during setup is still
    // seen by the loop's first test and the normal cleanup runs.
    catch_stop_signals();
    // Held while this process runs: only a Spine that holds it is ended by this home's commands.
    const auto serving = hold_own_serving_lock(spine_id);
    if (!serving) return 1;
    if (auto registered = register_own_perch(spine_id, PerchState::Spine); !registered) {
        print_err_line(fmt::format("SETUP_FAILED: perch {}: {}", spine_id, registered.error().message));
        return 1;
    }
    auto listener = Listener::bind(spine_id, LOOP_STEP);
    if (!listener) {
        print_err_line(listener.error().message);
        // The perch is already registered here, so it has to be taken down again before leaving.
        soft_stop_perch(perch_dir(spine_id));
        return 1;
    }
    // The listener is closed on every way out, an exception included.
    const auto close_listener = [&] {
        if (auto closed = listener->close(); !closed)
            print_err_line(fmt::format("WARNING: closing the listener of {}: {}", spine_id, closed.error().message));
    };
    try {
        // A Touch that is still online from before is kept. A failed start is only printed, and
        // the Spine goes on listening without one.
        if (!is_perch_online(touch_id))
            if (auto touch = spawn_self_detached({"_touch-wrapper", std::string(spine_id), std::string(touch_id)}); !touch)
                print_err_line(fmt::format("SPAWN_FAILED: cannot start the Touch: {}", touch.error().message));
        while (keeps_running(spine_id)) {
            // This wait of at most 200 ms also paces the loop. The spool is drained on each round,
            // whether or not a frame was pushed.
            if (auto pushed = listener->blocking_until(std::chrono::steady_clock::now() + LOOP_STEP)) {
                handle_spine_message(*agent, pushed->message().body);
                (void)pushed->confirm();
            }
            auto spooled = drain_all_messages(spine_id, talvery_dir());
            for (const auto& row : spooled.rows) handle_spine_message(*agent, row.body);
        }
        // Stops the Touch first, while this Spine's own perch is still up; the Spine's perch goes
        // last, after its listener is closed.
        soft_stop_perch(perch_dir(touch_id));
    } catch (...) {
        close_listener();
        throw;
    }
    close_listener();
    soft_stop_perch(perch_dir(spine_id));
    return 0;
}

int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id) {
    const auto agent = spine_pair_agent(spine_id, touch_id);
    if (!agent) {
        print_err_line(agent.error().message);
        return 1;
    }
    catch_stop_signals();
    const auto serving = hold_own_serving_lock(touch_id);
    if (!serving) return 1;
    if (auto registered = register_own_perch(touch_id, PerchState::Touch); !registered) {
        print_err_line(fmt::format("SETUP_FAILED: perch {}: {}", touch_id, registered.error().message));
        return 1;
    }
    const auto interval = touch_interval();
    bool reported = false;
    // The Touch has no purpose without its Spine, so it also ends when the Spine's perch goes
    // offline.
    while (keeps_running(touch_id) && is_perch_online(spine_id)) {
        // The pid file tells a wrapper between two inner polls from a dead one.
        if (running_wrapper_pid(*agent)) {
            // A wrapper seen running again arms the report, so that its next death is told as
            // well.
            reported = false;
        } else if (!reported) {
            // Set only when the delivery succeeded; after a failure the notice is tried again at
            // the next look, one interval later.
            reported = deliver_body(spine_id, touch_id, fmt::format("{}{}-psyche", PSYCHE_DEAD_PREFIX, *agent)).has_value();
        }
        const auto next = std::chrono::steady_clock::now() + interval;
        do {
            // Sleeps the shorter of 200 ms and the time left, so a 30 second interval is cut into
            // slices and a stop is noticed between them. If the deadline has just passed, the
            // negative duration returns at once.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOOP_STEP, next - std::chrono::steady_clock::now()));
        } while (std::chrono::steady_clock::now() < next && keeps_running(touch_id) && is_perch_online(spine_id));
    }
    soft_stop_perch(perch_dir(touch_id));
    return 0;
}

Result<std::uint32_t> boot_spine(std::string_view agent_id) {
    if (auto valid = validate_agent_id(agent_id); !valid) return fail("INVALID_ID: " + valid.error().message);
    const std::string spine_id = std::string(agent_id) + std::string(SPINE_SUFFIX);
    const std::string touch_id = std::string(agent_id) + std::string(TOUCH_SUFFIX);
    // The id with its suffix is checked on its own as well, because the started Spine makes the
    // same check and would exit on a refusal the caller never sees.
    if (auto valid = validate_agent_id(spine_id); !valid) return fail("INVALID_ID: " + valid.error().message);
    // Gives 0 when the perch is online but no pid can be read from it, so a caller must not take
    // the result as a process id unchecked.
    if (is_perch_online(spine_id)) return get_pid_from_info(perch_dir(spine_id)).value_or(0);
    auto spawned = spawn_self_detached({"_spine-wrapper", spine_id, touch_id});
    if (!spawned) return fail(fmt::format("SPAWN_FAILED: cannot start the Spine: {}", spawned.error().message));
    return static_cast<std::uint32_t>(*spawned);
}

}  // namespace talvo
