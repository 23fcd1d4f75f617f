/*
 * Gives each subagent a numbered perch nested under its session's own perch, and stops it again
 * when the subagent ends. Both hooks first find the parent through worker_parent. The start hook
 * then has spawn_worker_perch claim a folder and write a record holding the subagent's id; the
 * stop hook scans the nested folders for records with that id. No state is held in memory between
 * the two, and both swallow exceptions, so a failure here does not reach the caller.
 */
#include "commands/worker_perch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/base/json.hpp"
#include "common/base/time_texts.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/soft_stop.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perches.hpp"
#include "common/records/records.hpp"
#include "platform/decimal.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "commands/hook_record.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// How many taken numbers one call passes over before it gives up.
constexpr std::uint32_t MAX_CLAIM_TRIES = 1024;

fs::path counter_path(std::string_view agent_id) {
    return perch_dir(agent_id) / ".working-counter";
}

// A counter that can't be read or parsed gives 0, and numbering restarts at 1. That is tolerable
// because the counter is just a starting point: creating the folder decides whether a number is
// free. The limit given to the parser keeps the cast from cutting off a larger value.
std::uint32_t read_counter(std::string_view agent_id) {
    const auto text = read_record_file(counter_path(agent_id));
    if (!text) return 0;
    const auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::uint32_t>::max(), Blanks::ascii);
    return static_cast<std::uint32_t>(value.value_or(0));
}

// The own perch of the record's session when workers may be made under it: a flat self perch
// that is not itself a worker (a worker's hook would otherwise make a flat folder of a worker id).
std::optional<std::string> worker_parent(const HookRecord& hook) {
    if (!existing_talvery_dir()) return std::nullopt;
    auto id = hook_own_perch(hook);
    // Both the form of the id and the recorded state are tested, and either one marking a worker
    // is enough to refuse it. A perch whose record can't be read is refused too.
    if (!id || is_worker_perch(*id)) return std::nullopt;
    const auto info = read_perch_record(perch_dir(*id));
    if (!info || info->state == PerchState::Working) return std::nullopt;
    return id;
}

}  // namespace

std::optional<std::string> spawn_worker_perch(std::string_view agent_id, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& subagent_id) {
    const std::uint32_t last = read_counter(agent_id);
    // Adding 1 to this value would wrap to 0, so the call ends before any folder is created.
    if (last == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const fs::path nested = perch_dir(agent_id) / NESTED_FOLDER;
    if (!create_private_dirs(nested) || !check_own_folders_below(talvery_dir(), nested)) return std::nullopt;

    // Claim the first free number after the counter by creating its folder.
    std::optional<std::uint32_t> claimed;
    std::string worker;
    fs::path folder;
    // With a counter of 5 the tries run from w6 to w1029. Near the top, n wraps to 0 after
    // 4294967295 and the n != 0 test ends the loop, so no worker gets the number 0.
    for (std::uint32_t n = last + 1, tries = 0; tries < MAX_CLAIM_TRIES && n != 0; ++n, ++tries) {
        worker = fmt::format("{}-w{}", agent_id, n);
        folder = nested / worker;
        if (auto made = create_new_private_dir(folder); made) {
            claimed = n;
            // EEXIST means another start or an earlier worker holds this number, so the next is
            // tried. Any other error would likely repeat for each number and ends the call.
            break;
        } else if (made.error().sys_errno != EEXIST) {
            return std::nullopt;
        }
    }
    // The claim is settled by the folder, so the counter write that follows may fail without harm
    // to it: a later call starts lower and passes over the taken numbers.
    if (!claimed) return std::nullopt;
    (void)write_file(counter_path(agent_id), std::to_string(*claimed));

    // From here on a failure returns none but leaves the folder behind, so its number stays taken.
    if (!create_private_dirs(inbox_dir_at(folder))) return std::nullopt;
    (void)touch_marker(ready_file_at(folder));
    PerchRecord info = PerchRecord::create(worker, "working", 0, session_id.value_or(""), PerchState::Working,
                                           std::nullopt, std::nullopt);
    // A worker's record carries local time with its offset, not format_timestamp()'s Pacific form.
    info.started = now_local_iso();
    info.parent_id = std::string(agent_id);
    // hook_subagent_stop matches on this value; a worker recorded without it can't be found by
    // that hook.
    info.agent_id = subagent_id;
    if (!write_perch_record(folder, info)) return std::nullopt;
    return worker;
}

std::string hook_subagent_start(const HookRecord& hook) {
    try {
        const auto agent = worker_parent(hook);
        if (!agent) return {};
        const auto worker = spawn_worker_perch(*agent, hook.session_id, hook.agent_id);
        if (!worker) return {};
        (void)deliver_body(*agent, *agent,
                           fmt::format("[WORKING_PERCH_NOTICE] worker perch {} opened for subagent {}", *worker,
                                       hook.agent_id.value_or("?")));
        // The notice above is best effort, and the hook answers with the worker's id even when its
        // delivery fails.
        Json line = Json::object();
        line["hookSpecificOutput"]["hookEventName"] = "SubagentStart";
        line["hookSpecificOutput"]["additionalContext"] =
            fmt::format("<talvo-working-perch id=\"{0}\" parent=\"{1}\">\n"
                        "Your talvo id is {0} (a worker of {1}).\n"
                        "Send messages: $TALVO send <target> {0}\n"
                        "</talvo-working-perch>",
                        *worker, *agent);
        return dump_compact(line) + "\n";
    } catch (...) {
        return {};
    }
}

void hook_subagent_stop(const HookRecord& hook) {
    try {
        // Without this test a hook record lacking an agent_id would equal each worker record that
        // also lacks one, and would stop those workers.
        if (!hook.agent_id) return;
        const auto agent = worker_parent(hook);
        if (!agent) return;
        std::error_code ec;
        // A missing nested folder sets ec and the loop body never runs. The scan goes on after a
        // match, so several workers recorded with the same subagent id are all stopped.
        for (fs::directory_iterator it(perch_dir(*agent) / NESTED_FOLDER, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = path_to_utf8(it->path().filename());
            // A worker without `ready` is stopped already.
            if (!is_own_worker_id(*agent, name) || !perch_ready(it->path())) continue;
            const auto info = read_perch_record(it->path());
            if (!info || info->state != PerchState::Working || info->agent_id != hook.agent_id) continue;
            soft_stop_perch(it->path());
        }
    } catch (...) {
    }
}

}  // namespace talvo
