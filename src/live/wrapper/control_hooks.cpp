/*
 * Connects the wrapper's loop to the control steps by filling the hooks in its state with small
 * lambdas. Each step gets what it needs from the WrapperState at the moment the hook runs: an
 * identity, a log function, a hand-off plan or a dispatcher. For a file drop, control goes from
 * the hook to the arm, back through WrapperDispatch into process_file_drop, and from there to the
 * state's session calls.
 */
#include "live/wrapper/control_hooks.hpp"

#include <algorithm>

#include "common/records/paths.hpp"
#include "common/records/perch_process.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "live/wrapper_paths.hpp"

namespace talvo {
namespace {

WrapperIdentity identity(const WrapperState& state) { return {state.self_id, state.psyche_id, state.exe}; }

// The returned function holds a reference to the state, so it must not outlive it.
LogLine logger(const WrapperState& state) {
    return [&state](std::string_view line) { state.log(line); };
}

// The wrapper as the arms' dispatchers and the drop's turns see it.
class WrapperDispatch final : public FireDispatcher, public FileDropDispatcher, public DropTurns {
public:
    explicit WrapperDispatch(WrapperState& state) : m_state(state) {}
    void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) const override {
        fire_echo_commune_force(identity(m_state), logger(m_state), prior_session, forward_to_self, source);
    }
    FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) const override {
        // Passes itself on as the DropTurns, so the drop's turns and log lines come back to this
        // same object.
        return process_file_drop(m_state.self_id, kind, path, *this);
    }
    int resume_session_with_exit(const std::string& envelope) const override {
        // Keeps only the exit status; the reply is dropped here.
        return m_state.resume_session_with_exit(envelope).second;
    }
    void final_session(const std::string& envelope) const override { (void)m_state.final_session(envelope); }
    void log_line(std::string_view text) const override { m_state.log(text); }

private:
    WrapperState& m_state;
};

// Built anew for each hand-off, so it carries the session, generation and launch time of that
// moment. The launch time is clamped before the cast to unsigned: a value of -5 becomes 0 instead
// of wrapping to a huge number.
HandoffPlan handoff_plan(const WrapperState& state) {
    return {state.self_id,
            state.psyche_id,
            state.period,
            state.session_name,
            WrapperHandoffState{.session_uuid = state.session_uuid,
                                .gen = state.gen,
                                .last_fresh_launch_epoch = static_cast<std::uint64_t>(
                                    std::max<std::int64_t>(0, instant_to_epoch(state.last_fresh_launch))),
                                .pulse_psyche = state.pulse_psyche},
            wrapper_pid_path(state.self_id),
            serving_lock_path(state.psyche_id, talvery_dir())};
}

}  // namespace

void install_control_hooks(WrapperState& state) {
    state.hooks.orphan_confirmed = [](WrapperState& s) { return check_orphan(identity(s), logger(s)); };
    state.hooks.echo_commune_gate = [](WrapperState& s) {
        // Without a value the assignment is skipped, so an override already set in the state is
        // left as it is.
        if (const auto override_secs = fire_echo_commune_if_due(identity(s), logger(s)))
            s.next_pulse_override = *override_secs;
    };
    // Asked on every turn: a target that failed is tried again while it is installed.
    state.hooks.handoff_target = [] { return handoff_available(); };
    state.hooks.perform_handoff = [](WrapperState& s, const std::filesystem::path& target) {
        perform_wrapper_handoff(handoff_plan(s), target, logger(s), s.failed_handoff);
    };
    state.hooks.fire_echo_commune_arm = [](WrapperState& s, std::string_view output) {
        // The temporary dispatcher lives until the arm has returned, which covers the whole
        // dispatch.
        return handle_fire_echo_commune_arm(WrapperDispatch(s), output);
    };
    state.hooks.file_drop_arm = [](WrapperState& s, std::string_view output) {
        return handle_file_drop_arm(WrapperDispatch(s), output);
    };
}

}  // namespace talvo
