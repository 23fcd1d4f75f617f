/*
 * Boots or restarts the Psyche wrapper process of one agent and leaves on disk what that process
 * and later commands look for. start_live_agent runs the whole sequence under the agent's wrapper
 * lock, and the helpers do single steps of it and rely on that order. The state they share lives
 * in files: the perches, the wrapper state file, the wrapper log, the pid file and the Psyche
 * status with its generation. Old traces are cleared and the new generation recorded before the
 * spawn; afterwards emit_boot_trigger_after_spawn waits for the wrapper's session and turns an
 * early end into the start's error.
 */
#include "live/start.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/base/atomic_write.hpp"
#include "common/base/clock.hpp"
#include "common/base/console.hpp"
#include "common/base/list_file.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/fabric/delivery.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/exec_handoff.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perches.hpp"
#include "live/envelopes.hpp"
#include "live/turn_group.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "commands/perch_setup.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

// The wrapper's orphan test of a Self perch: gone without `ready`; else alive exactly when its
// parent_pid lives, else when its numeric pid lives; a record without either counts as alive.
bool self_perch_alive(const fs::path& perch) {
    if (!perch_ready(perch)) return false;
    if (const auto parent = get_parent_pid_from_info(perch)) return is_process_alive(*parent);
    if (const auto pid = get_pid_from_info(perch)) return is_process_alive(*pid);
    return true;
}

// Stops at the first step that fails and returns its error; what earlier steps wrote stays. The
// nested `ready` is touched after the record is written, so that in a fresh folder it does not
// show up without one.
Status prepare_perches(std::string_view agent_id, std::string_view psyche_id) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path self = perch_dir(agent_id);
    // A stale record (a dead parent_pid) would make the new wrapper take the Self for gone and
    // sign the Psyche off at once; a live one belongs to a listening session and stays.
    if (!self_perch_alive(self)) {
        PerchRegistration reg;
        reg.id = std::string(agent_id);
        reg.pid = PidValue::busy();
        reg.state = PerchState::Live;
        // The environment wins; without it the old record's session id is carried over, so that
        // registering the perch anew does not lose it.
        if (auto env = env_var("TALVO_SESSION_ID"))
            reg.session_id = *env;
        else if (auto old = read_perch_record(self))
            reg.session_id = old->session_id;
        // ec still holds the result of current_path: when the current folder cannot be read, the
        // perch gets no cwd and the start goes on.
        if (!ec) reg.cwd = to_forward_slash(cwd);
        if (auto registered = register_perch(reg); !registered) return registered;
    }
    const fs::path nested = nested_perch_dir(agent_id, psyche_id);
    if (auto made = create_private_dirs(inbox_dir_at(nested)); !made) return made;
    // The folders may have been there before this call, so their ownership is checked before a
    // record is written into them.
    if (auto own = check_own_folders_below(talvery_dir(), inbox_dir_at(nested)); !own) return own;
    PerchRecord info = PerchRecord::create(std::string(psyche_id), "listen", 0, "", PerchState::Psyche, std::nullopt,
                                           ec ? std::nullopt : std::optional<std::string>(to_forward_slash(cwd)));
    info.parent_id = std::string(agent_id);
    info.agent_id = std::string(agent_id);
    if (auto written = write_perch_record(nested, info); !written) return written;
    if (auto touched = touch_file(ready_file_at(nested)); !touched) return touched;
    // Only `ready` in the flat folder: the live commands look there, and a second record of the
    // same id would count as a duplicate perch.
    const fs::path flat = perch_dir(psyche_id);
    if (auto made = create_private_dirs(flat); !made) return made;
    if (auto own = check_own_folder(flat); !own) return own;
    return touch_file(ready_file_at(flat));
}

// Takes back the `ready` files of prepare_perches for a start that fails after it. Records and
// folders stay, and a file that is already gone is no error.
void remove_psyche_ready_files(std::string_view agent_id, std::string_view psyche_id) {
    std::error_code ec;
    fs::remove(ready_file_at(nested_perch_dir(agent_id, psyche_id)), ec);
    fs::remove(ready_file_at(perch_dir(psyche_id)), ec);
}

// Why the wrapper said it could start no session: the rest of its last PSYCHE_START_FAILED_LINE.
std::string start_failure_reason(std::string_view agent_id) {
    // Stands when the log cannot be read or holds no such line.
    std::string reason = "its wrapper ended before it published a session";
    const auto log = read_record_file(wrapper_log_path(agent_id));
    if (!log) return reason;
    const std::string_view text = *log;
    // Each hit overwrites the reason, so the last one in the log wins.
    for (std::size_t at = text.find(PSYCHE_START_FAILED_LINE); at != std::string_view::npos;
         at = text.find(PSYCHE_START_FAILED_LINE, at + 1)) {
        const std::size_t begin = at + PSYCHE_START_FAILED_LINE.size();
        // Without a closing newline find gives npos, which min turns into the end of the text, so
        // a line cut short by the wrapper's end still counts.
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        reason = utf8_lossy(text.substr(begin, end - begin));
    }
    return reason;
}

}  // namespace

// The words carry no names, so their order is the contract with the wrapper. Agent `a`, period
// 1200, generation 3 and no pulse give `_psyche-wrapper a 1200 3 a-psyche-3-09-05 0` for a start
// at 9:05.
std::vector<std::string> psyche_wrapper_args(std::string_view agent_id, std::uint64_t period, std::uint32_t generation,
                                             std::string_view session_name, bool pulse_psyche) {
    return {"_psyche-wrapper", std::string(agent_id), std::to_string(period), std::to_string(generation),
            std::string(session_name), pulse_psyche ? "1" : "0"};
}

// `a-psyche`, generation 3 at 9:05 gives `a-psyche-3-09-05`. Below the generation cap, two starts
// within the same minute still get different names.
std::string psyche_session_name(std::string_view psyche_id, std::uint32_t generation, const std::tm& local_time) {
    return fmt::format("{}-{}-{:02}-{:02}", psyche_id, generation, local_time.tm_hour, local_time.tm_min);
}

std::uint32_t next_generation(const std::optional<PsycheStatus>& status) {
    if (!status) return 1;
    // Stays at 4294967295 instead of wrapping to 0, which would make the newest start look older
    // than those before it.
    if (status->generation == std::numeric_limits<std::uint32_t>::max()) return status->generation;
    return status->generation + 1;
}

Status emit_boot_trigger_after_spawn(std::string_view agent_id, std::string_view psyche_id,
                                     std::optional<std::uint32_t> wrapper_pid) {
    const auto status = read_psyche_status(agent_id);
    // start_live_agent has written the new status before it calls this; 1 stands in when no status
    // can be read.
    const std::uint32_t generation = status ? status->generation : 1;
    // Has to come before the boot row is appended, or the new session's row would be sealed
    // together with the old ones.
    if (auto sealed = seal_and_rotate(agent_id, generation); !sealed)
        print_err_line(fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)", agent_id,
                                   generation, sealed.error().message()));
    RetryPlan plan;
    // Lets the wait end early once the wrapper has died, instead of running through the whole
    // plan. Without a pid the plan keeps its default.
    if (wrapper_pid) plan.writer_alive = [pid = *wrapper_pid] { return is_process_alive(pid); };
    const auto state = read_wrapper_state_with_retry(agent_id, psyche_id, "boot", plan);
    if (!state) {
        // A wrapper that is still alive but has published nothing yet, or one whose pid was not
        // given, does not fail the start: it succeeds without a boot row.
        if (wrapper_pid && !is_process_alive(*wrapper_pid))
            return fail(fmt::format("SPAWN_FAILED: no Psyche session of {} could be started: {} (see {})", agent_id,
                                    start_failure_reason(agent_id), to_forward_slash(wrapper_log_path(agent_id))));
        return {};
    }
    // The wrapper already runs with a session here, so a ledger that cannot be written must not
    // report the start as failed.
    if (auto appended = append_session_entry(agent_id, state->session_uuid, "boot"); !appended)
        print_err_line(fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)", agent_id,
                                   appended.error().message()));
    (void)bump_tracked_agent_info(agent_id, "boot", {}, std::nullopt);
    return {};
}

void relocate_log_file(const fs::path& source, const fs::path& destination_folder, std::string_view name) {
    const PathKind kind = own_file_kind(source);
    if (kind == PathKind::missing) return;
    if (kind != PathKind::regular) {
        // A link, a FIFO or another name of some file is no log of ours: what it names is neither
        // copied nor emptied, and it steps aside so that the next wrapper starts a log of its own.
        if (auto aside = rename_aside_unreadable(source))
            print_err_line(fmt::format("WARNING: {} is not a log file of its own; moved aside to {}",
                                       to_forward_slash(source), to_forward_slash(*aside)));
        return;
    }
    std::error_code ec;
    // On failure file_size returns the largest value rather than 0, so ec is tested as well, after
    // the call has set it.
    if (fs::file_size(source, ec) == 0 || ec) return;
    if (!create_private_dirs(destination_folder) || !check_own_folder(destination_folder)) return;
    // The source is emptied only once the copy exists, so the returns above leave the log whole.
    if (!copy_file_atomically(source, destination_folder / name)) return;
    (void)write_file(source, "");
}

bool drain_stale_signoff_file(std::string_view agent_id) {
    std::error_code ec;
    // Resolved against the current folder, so the drop is found only when the command runs in the
    // folder that holds `.claude`.
    const fs::path drop = fs::absolute(fs::path(".claude") / (std::string(agent_id) + "-signoff.md"), ec);
    if (ec) return false;
    const auto text = read_record_file(drop);
    if (!text) {
        // No drop is the normal case and stays silent; other refusals are reported and the file is
        // left where it is.
        if (text.error().kind != ReadRefusal::missing)
            print_err_line(fmt::format("WARNING: stale signoff drop {} not drained: {}", to_forward_slash(drop),
                                       text.error().error.message));
        return false;
    }
    // The envelope carries the time the drop was written, in whole seconds, not the time it was
    // found. The current time is used only when the file's own cannot be read.
    std::string written_at = now_local_iso();
    if (auto mtime = file_mtime_system(drop))
        written_at = format_local_iso(std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count());
    const std::string psyche_id = std::string(agent_id) + "-psyche";
    const std::string envelope =
        latent_signoff_envelope(agent_id, written_at, to_forward_slash(drop), utf8_lossy(*text));
    if (auto delivered = deliver_body_anonymous(psyche_id, envelope); !delivered) {
        // Kept for the next start rather than lost.
        print_err_line(fmt::format("WARNING: stale signoff drop {} not delivered: {}", to_forward_slash(drop),
                                   delivered.error().message));
        return false;
    }
    // Comes last, so that a crash between the two steps delivers the text twice at worst instead
    // of losing it.
    fs::remove(drop, ec);
    return true;
}

// Failures to drain the signoff drop, move the log, store the status or write the pid file do not
// end the start. Failures to get the lock, prepare the perches, spawn or see the wrapper survive
// its boot do.
Result<StartOutcome> start_live_agent(const StartRequest& request) {
    const std::string& id = request.id;
    if (auto valid = validate_agent_id(id); !valid) return fail("INVALID_ID: " + valid.error().message);
    const std::string psyche_id = id + "-psyche";
    const std::string_view refusal = request.mode == StartMode::Start ? "SPAWN_FAILED: cannot start the Psyche wrapper"
                                                                      : "REVIVE_FAILED: cannot revive the Psyche wrapper";

    // Held to the end: a concurrent start then finds this one's wrapper and says ALREADY_LIVE.
    const auto lock = lock_agent_wrapper(id);
    if (!lock)
        return fail(fmt::format("{} of {}: its lock {} is not free: {}", refusal, id,
                                to_forward_slash(wrapper_lock_path(id)), lock.error().message));

    // Looked up under the lock, so no start or stop that takes the same lock can change the answer
    // before the spawn below.
    if (const auto running = running_wrapper_pid(id)) {
        if (request.mode == StartMode::Start)
            return fail(fmt::format("ALREADY_LIVE:{} wrapper pid {} is running (use `live revive {}` to restart it)", id,
                                    *running, id));
        // Nothing below may run while the old wrapper lives, or two wrappers would share one set
        // of perches and one pid file.
        if (auto ended = end_process_tree(*running, WRAPPER_END_LIMIT); !ended)
            return fail(fmt::format("REVIVE_FAILED: cannot end the running Psyche wrapper of {}: {}", id,
                                    ended.error().message));
    }
    // What the last turn of a wrapper killed outright started must not run on beside the new one.
    (void)end_turn_group_left_behind(id);

    agent_ids::bump_project_local(id, request.mode == StartMode::Start ? agent_ids::BumpKind::Start
                                                                       : agent_ids::BumpKind::Revive);
    if (const auto swept = sweep_own_orphaned_workers(id); swept > 0)
        print_err_line(fmt::format("cleaned {} orphaned worker perches", swept));
    (void)drain_stale_signoff_file(id);

    if (auto prepared = prepare_perches(id, psyche_id); !prepared)
        return fail(fmt::format("SPAWN_FAILED: cannot start the Psyche wrapper: {}", prepared.error().message));

    // The last wrapper's session must not be taken for the new one's by the boot wait below.
    std::error_code ec;
    // The flat and the nested folder are both cleared; a file that is not there is no error, so a
    // first start passes through.
    fs::remove(perch_dir(psyche_id) / WRAPPER_STATE_FILE, ec);
    fs::remove(nested_perch_dir(id, psyche_id) / WRAPPER_STATE_FILE, ec);
    const fs::path log = wrapper_log_path(id);
    // The old wrapper has ended by now, so nothing of its log is missed. Emptying it also keeps
    // start_failure_reason, which reads the same file, from reporting an earlier wrapper's failure
    // line.
    relocate_log_file(log, log.parent_path() / "previous", path_to_utf8(log.filename()));

    // Recorded before the spawn, so the boot seals the previous generation's rows under this one.
    const std::uint32_t generation = next_generation(read_psyche_status(id));
    // When the local time cannot be had, a default CalendarTime supplies hour and minute; the name
    // still carries its generation.
    const std::string session_name = psyche_session_name(psyche_id, generation, local_now().value_or(CalendarTime{}).fields);
    (void)write_psyche_status(id, PsycheStatus{generation, session_name, now_iso_utc()});

    // Gathers the failures before and during the spawn into one Result, so that the `ready` files
    // are taken back in a single place.
    const auto spawned = [&]() -> Result<Pid> {
        const auto exe = current_executable_path();
        if (!exe) return fail("the running executable cannot be found");
        SpawnOptions options;
        // An inherited hand-off flag would make the cold wrapper hydrate from a state it never had.
        options.env = {{std::string(WRAPPER_HANDOFF_ENV), std::nullopt}, {std::string(UNDER_WRAPPER_ENV), std::nullopt}};
        if (auto cwd = fs::current_path(ec); !ec) options.cwd = cwd;
        // A request without a period passes 1200, so the wrapper gets its full set of words either
        // way.
        return spawn_detached_no_inherit(path_to_utf8(*exe),
                                         psyche_wrapper_args(id, request.period.value_or(DEFAULT_PULSE_PERIOD_SECS),
                                                             generation, session_name, request.pulse_psyche),
                                         options);
    }();
    if (!spawned) {
        remove_psyche_ready_files(id, psyche_id);
        return fail(fmt::format("SPAWN_FAILED: cannot start the Psyche wrapper: {}", spawned.error().message));
    }
    const auto pid = static_cast<std::uint32_t>(*spawned);
    // Written before the boot wait, so that the wrapper can be found by a later stop or revive
    // even if this command is interrupted. The process already runs, so a failure is only a
    // warning.
    if (auto written = write_wrapper_pid_file(id, pid); !written)
        print_err_line(fmt::format("WARNING: wrapper pid file for {} not written: {}", id, written.error().message));
    if (auto booted = emit_boot_trigger_after_spawn(id, psyche_id, pid); !booted) {
        remove_psyche_ready_files(id, psyche_id);
        // Removed only while it names this start's wrapper; a pid file that holds another number
        // is left alone.
        if (read_wrapper_pid_file(id) == pid) fs::remove(wrapper_pid_path(id), ec);
        return std::unexpected(booted.error());
    }
    return StartOutcome{pid, generation};
}

}  // namespace talvo
