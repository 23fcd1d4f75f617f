/*
 * Decides from the perch records on disk whether the Self has disappeared, and does the last work
 * on its behalf when it has. check_orphan drives the rest: it tests liveness on both sides of a
 * grace period, and in between runs this same executable as a child to distil the Self's last
 * session. Nothing is remembered between calls, so each check starts from the records as they are
 * then. Failures of the child or of the signoff delivery are tolerated and do not change the
 * verdict.
 */
#include "live/wrapper/orphan.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/fabric/delivery.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "live/envelopes.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace talvo {

bool self_is_alive(std::string_view self_id) {
    const auto perch = perch_dir(self_id);
    if (!perch_ready(perch)) return false;
    const auto info = read_perch_record(perch);
    if (!info) return true;
    // The host session outlives restarts of the Self's listening poll, so it decides first.
    if (info->parent_pid) return is_process_alive(*info->parent_pid);
    // Reached only when the record names no parent. With a dead parent_pid 4100 and a live pid
    // 4200 the Self is already gone, because the parent alone decided.
    if (const auto pid = info->pid.as_number()) return is_process_alive(*pid);
    return true;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    const auto info = read_perch_record(perch_dir(self_id));
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
    return {"_echo-commune", "--force", std::string(uuid), std::string(self_id), std::string(psyche_id)};
}

// A child that ran and failed is still Captured, with its nonzero exit code; SpawnFailed means
// that it never started.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // Started as the wrapper's detached echo communes are: what ends the wrapper's group or job
    // (the host's job on Windows) leaves the distillation running to its end.
    SpawnOptions options;
    options.group = ChildGroup::own;
    // Blocks the wrapper until the child ends, so no poll runs meanwhile and the grace period
    // starts only afterwards.
    const auto run = spawn_capture_no_inherit(path_to_utf8(exe), args, options);
    if (!run) return {DispatchOutcome::SpawnFailed{spawn_error_text(run.error())}};
    return {DispatchOutcome::Captured{run->exit_code, run->stdout_text.size(), run->stderr_text.size()}};
}

namespace {

// Has the Self's last session distilled for the Psyche before the signoff, when it names one.
void orphan_echo_commune(const WrapperIdentity& wrapper, const LogLine& log) {
    // The record may still be there when the `ready` marker is gone, so a Self found dead can
    // often still name its session. A missing record and an empty id are handled alike.
    const auto session = read_self_session_uuid_from_info(wrapper.self_id);
    if (!session) {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
        return;
    }
    // The id is plain text from a file, so its shape is checked before it becomes a command
    // argument.
    if (!is_uuid_shape(*session)) {
        log("[ECHO-FIRE] orphan-path: Self session id is not a uuid; skipping echo-commune");
        return;
    }
    log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    // The outcome is only logged. Whatever the child did, check_orphan goes on to the grace
    // period.
    const auto outcome =
        dispatch_orphan_fire(wrapper.exe, build_orphan_fire_args(*session, wrapper.self_id, wrapper.psyche_id));
    if (const auto* captured = std::get_if<DispatchOutcome::Captured>(&outcome.value))
        log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}", captured->exit_code,
                        captured->stdout_bytes, captured->stderr_bytes));
    else
        log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                        std::get<DispatchOutcome::SpawnFailed>(outcome.value).error));
}

}  // namespace

// Blocks for the child's whole run plus `grace`. The echo commune comes before the second test, so
// a Self that returns in time has had its session distilled all the same, and a later
// disappearance runs it again.
bool check_orphan(const WrapperIdentity& wrapper, const LogLine& log, std::chrono::milliseconds grace) {
    if (self_is_alive(wrapper.self_id)) return false;

    orphan_echo_commune(wrapper, log);

    log("Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
    std::this_thread::sleep_for(grace);
    if (self_is_alive(wrapper.self_id)) {
        log("Self parent recovered during grace period, continuing normally");
        return false;
    }
    log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");

    const auto envelope = compose_init_signoff_payload(wrapper.self_id, now_local_iso(), stamp(), std::nullopt);
    // When the Psyche's perch is not ready there is nobody to take the signoff, so it is skipped
    // and the verdict is still true.
    if (perch_ready(nested_perch_dir(wrapper.self_id, wrapper.psyche_id))) {
        try {
            (void)deliver_body_anonymous(wrapper.psyche_id, envelope);
        } catch (const std::exception&) {
            // A failed delivery still ends the loop: the Self is gone either way.
        }
    }
    return classify_orphan_return(true);
}

}  // namespace talvo
