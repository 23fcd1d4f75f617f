// The wrapper's main loop: one inner poll per turn, its output handled by the first arm that
// claims it, else by one Psyche turn whose markers are delivered.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base/console.hpp"
#include "common/context/git_runner.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/agent_id.hpp"
#include "live/wrapper/reply.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "commands/poll.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"

namespace talvo {

bool is_pulse_trigger(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        if (trim_unicode_space(output.substr(start, end - start)).starts_with("PULSE_TRIGGER")) return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval) {
    std::vector<std::string> args{"poll", std::string(psyche_id), "listen", "--psyche"};
    if (pulse_interval > 0) {
        args.emplace_back("--pulse-interval");
        args.push_back(std::to_string(pulse_interval));
    }
    args.emplace_back("--once");
    return args;
}

std::uint64_t WrapperState::select_pulse_period() {
    const auto override_secs = std::exchange(next_pulse_override, std::nullopt);
    return override_secs.value_or(period);
}

std::optional<std::pair<int, std::string>> WrapperState::poll_psyche() {
    SpawnOptions options;
    // A target that failed gets no deferral: the wrapper tries it again itself at the start of every
    // turn, and a poll would defer to it at once each time.
    const auto target = handoff_available();
    const bool defer = !(target && is_failed_handoff_target(failed_handoff, *target));
    options.env.push_back({std::string(UNDER_WRAPPER_ENV), defer ? "1" : "0"});
    // The poll hands what it prints to this process, which marks it delivered once it is handled.
    options.env.push_back({std::string(TURN_HOLDER_ENV), std::to_string(current_pid())});
    // A poll left behind would hold the Psyche's listener and registry row for nobody.
    options.lifetime = ChildLifetime::ends_with_caller;
    auto run = spawn_capture_no_inherit(path_to_utf8(exe), inner_poll_args(psyche_id, select_pulse_period()), options);
    if (!run) {
        log(fmt::format("poll spawn FAILED: {}", run.error().message));
        return std::nullopt;
    }
    log(fmt::format("poll exited code={} stderr={}", run->exit_code,
                    trim_unicode_space(strip_ansi(utf8_lossy(run->stderr_text)))));
    return std::pair{run->exit_code, utf8_lossy(run->stdout_text)};
}

std::vector<std::int64_t> WrapperState::handed_rows() const {
    auto held = own_claims(psyche_id, talvery_dir());
    if (!held) {
        log(fmt::format("[SPOOL] reading the rows handed over failed: {}", held.error().message));
        return {};
    }
    std::erase_if(*held, [&](std::int64_t id) { return std::ranges::find(kept_back_rows, id) != kept_back_rows.end(); });
    return std::move(*held);
}

void WrapperState::settle_rows(const std::vector<std::int64_t>& rows, Handled handled) {
    if (rows.empty()) return;
    if (handled == Handled::cut_short) {
        kept_back_rows.insert(kept_back_rows.end(), rows.begin(), rows.end());
        log(fmt::format("[SPOOL] turn cut short: {} row(s) left pending for the next wrapper", rows.size()));
        return;
    }
    // Unmarked, they stay claimed by this process and come back once it is gone (at least once).
    if (auto marked = mark_delivered(psyche_id, rows, talvery_dir()); !marked)
        log(fmt::format("[SPOOL] marking {} row(s) delivered failed: {}", rows.size(), marked.error().message));
}

void WrapperState::deliver_markers(std::string_view reply, std::string_view inbound) const {
    for (const auto& marker : parse_markers(reply)) {
        try {
            if (marker.type == "REPLY") {
                // A sender that is no perch id is no usable `from`: the answer goes to the Self.
                std::string target = parse_event_from_attr(inbound).value_or(self_id);
                if (!validate_perch_id(target)) target = self_id;
                log(fmt::format("[MARKER] REPLY to {}: {} chars", target, utf8_length(marker.content)));
                (void)deliver_body(target, psyche_id, marker.content);
            } else if (marker.type == "NOTIFY") {
                log(fmt::format("[MARKER] NOTIFY to {}: {} chars", self_id, utf8_length(marker.content)));
                (void)deliver_body(self_id, psyche_id, marker.content);
            } else {
                log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
            }
        } catch (...) {
            // A failed delivery never stops the wrapper; the next marker is still handled.
        }
    }
}

void WrapperState::try_handoff(const std::filesystem::path& target, bool from_defer) {
    // A target that keeps failing the same way is tried on every turn but logged once.
    const auto before = failed_handoff;
    const std::string_view tag = from_defer ? "HANDOFF wrapper (from defer)" : "HANDOFF wrapper";
    if (!is_failed_handoff_target(before, target))
        log(fmt::format("{}: {}={}", tag, from_defer ? "target" : "new target", path_to_utf8(target)));
    hooks.perform_handoff(*this, target);
    if (!before || failed_handoff != before) log(fmt::format("{}: spawn failed, continuing as self", tag));
}

LoopEnd WrapperState::run() {
    log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name, hydrated_from_handoff));
    // Each unit of the wrapper's work (its start, each iteration) meets git afresh: a git that
    // hung once costs that unit only, never the commits of the hours after it.
    std::optional<GitCallsScope> git_calls(std::in_place);
    if (!hydrated_from_handoff) {
        if (!init_session()) {
            // Nothing was served: the Self's perch is left as it is for whoever serves it.
            log("no Psyche session could be started, wrapper exiting");
            return LoopEnd::start_failed;
        }
        // Only a cold start drops stale signoffs: a successor must still see the INIT_SIGNOFF that
        // `live signoff` sent during the hand-off.
        drain_stale_init_signoffs();
    } else {
        log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    }

    int consecutive_empty = 0;
    LoopEnd end = LoopEnd::ready_gone;
    for (;;) {
        git_calls.reset();
        git_calls.emplace();
        ++iteration;
        log(fmt::format("poll iteration {} starting", iteration));
        if (hooks.orphan_confirmed(*this)) {
            log("orphan confirmed, breaking inner-poll loop");
            end = LoopEnd::orphan;
            break;
        }
        hooks.echo_commune_gate(*this);
        if (auto target = hooks.handoff_target()) try_handoff(*target, false);
        const bool ready = psyche_ready();
        log(fmt::format("ready file exists: {}", ready));
        if (!ready) {
            log("ready file gone before poll, exiting");
            end = LoopEnd::ready_gone;
            break;
        }
        if (std::chrono::steady_clock::now() - last_fresh_launch > FRESH_SESSION_PERIOD) {
            log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
            const bool fresh = init_session();
            last_fresh_launch = std::chrono::steady_clock::now();
            if (fresh)
                emit_inwrapper_boot(self_id, session_uuid);
            else
                log(fmt::format("24h daily refresh failed, keeping session {}", session_uuid));
        }

        auto polled = poll_psyche();
        if (!polled) {
            end = LoopEnd::poll_failed;
            break;
        }
        const auto& [exit_code, output] = *polled;
        if (exit_code == HANDOFF_DEFER_EXIT_CODE) {
            log("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff");
            if (auto target = hooks.handoff_target()) {
                try_handoff(*target, true);
            } else {
                log("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing");
            }
        }
        if (trim_unicode_space(output).empty()) {
            ++consecutive_empty;
            log(fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                            consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
            if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
                log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
                end = LoopEnd::empty_backstop;
                break;
            }
            if (!psyche_ready()) {
                log("ready file gone after empty poll, exiting");
                end = LoopEnd::ready_gone;
                break;
            }
            continue;
        }
        consecutive_empty = 0;
        log(fmt::format("poll returned {} bytes", output.size()));
        const std::vector<std::int64_t> rows = handed_rows();

        if (is_init_signoff_envelope(output)) {
            (void)final_session(output);
            settle_rows(rows, Handled::fully);
            end = LoopEnd::signoff;
            break;
        }
        if (hooks.fire_echo_commune_arm(*this, output)) {
            settle_rows(rows, Handled::fully);
            continue;
        }
        const FileDropOutcome drop = hooks.file_drop_arm(*this, output);
        if (drop != FileDropOutcome::Miss) settle_rows(rows, Handled::fully);
        if (drop == FileDropOutcome::Continue) continue;
        if (drop == FileDropOutcome::BreakLoop) {
            log("file_drop signoff teardown \u2014 breaking inner-poll loop");
            end = LoopEnd::signoff;
            break;
        }
        const bool pulse = is_pulse_trigger(output);
        if (pulse && !pulse_psyche) {
            log("[PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration");
            settle_rows(rows, Handled::fully);
            continue;
        }
        rows_in_turn = rows;
        const auto reply = resume_session_checked(output);
        if (pulse && !reply) handle_pulse_trigger_recovery(output);
        if (reply) deliver_markers(*reply, output);
        if (!psyche_ready()) {
            end = LoopEnd::ready_gone;
            break;
        }
    }
    cleanup();
    return end;
}

}  // namespace talvo
