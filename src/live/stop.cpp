/*
 * Takes a live agent out of service and decides which agents count as live. is_live_agent accepts
 * an agent that a stop can apply to, while in_service asks whether something of it still runs or
 * is marked ready; live_agents_in_service needs both. stop_live_agent works under the agent's
 * wrapper lock, and failures to end a process are collected there and reported together, so that
 * one of them does not keep the later steps from running.
 */
#include "live/stop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/fabric/soft_stop.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/perches.hpp"
#include "live/turn_group.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

std::string psyche_of(std::string_view agent_id) { return std::string(agent_id) + "-psyche"; }

// A record alone is not enough, because a stop leaves records behind: it takes a `ready` file, a
// living recorded process or a running wrapper.
bool in_service(std::string_view agent_id) {
    const fs::path self = perch_dir(agent_id);
    if (perch_ready(self)) return true;
    if (const auto pid = get_pid_from_info(self); pid && is_process_alive(*pid)) return true;
    if (perch_ready(nested_perch_dir(agent_id, psyche_of(agent_id)))) return true;
    return running_wrapper_pid(agent_id).has_value();
}

// Ends the agent's supervisor of this id when its recorded process is the talvo process serving
// that perch (and any poll that listens for it), and takes its perch down. The Touch goes first:
// it would report the wrapper's end. end_perch_server's error when a server could not be ended.
Status stop_supervisor(std::string_view id, StopTable& table) {
    // The caller's check covered the agent id, not the id with its suffix. An id that fails here
    // or has no perch folder means there is nothing to stop, not an error.
    if (!validate_agent_id(id)) return {};
    const fs::path perch = perch_dir(id);
    if (!fs::exists(perch)) return {};
    const auto ended = end_perch_server(get_pid_from_info(perch), perch_process_ids(id, perch), talvery_dir(), table);
    // The perch is taken down even when its server could not be ended; the error is returned only
    // afterwards.
    soft_stop_perch(perch);
    if (!ended) return std::unexpected(ended.error());
    return {};
}

}  // namespace

std::string not_live_agent_message(std::string_view agent_id) {
    return fmt::format("{}{} is not a live agent", NO_PERCH_PREFIX, agent_id);
}

// One of the three signs is enough. The nested record outlives a stop, so a stopped agent still
// counts and can be stopped again without a NO_PERCH error.
bool is_live_agent(std::string_view agent_id) {
    if (const auto info = read_perch_record(perch_dir(agent_id)); info && info->state == PerchState::Live) return true;
    if (read_perch_record(nested_perch_dir(agent_id, psyche_of(agent_id)))) return true;
    return running_wrapper_pid(agent_id).has_value();
}

Status stop_live_agent(std::string_view agent_id, StopTable& table) {
    if (!is_live_agent(agent_id)) return fail(not_live_agent_message(agent_id));
    // A start or revive under way finishes first; its wrapper is then found and ended.
    const auto lock = lock_agent_wrapper(agent_id);
    if (!lock)
        return fail(fmt::format("{}cannot lock the agent {} ({}): {}", STOP_FAILED_PREFIX, agent_id,
                                path_to_utf8(wrapper_lock_path(agent_id)), lock.error().message));
    const std::string psyche_id = psyche_of(agent_id);
    std::vector<std::string> unended;
    // Both calls run, Touch first, while the list is built and before a result is looked at, so a
    // Touch that cannot be ended does not spare the Spine.
    for (const auto& stopped : {stop_supervisor(std::string(agent_id) + "-touch", table),
                                stop_supervisor(std::string(agent_id) + "-spine", table)})
        if (!stopped) unended.push_back(stopped.error().message);
    const auto ended = end_running_wrapper(agent_id);
    (void)end_turn_group_left_behind(agent_id);
    const fs::path self = perch_dir(agent_id);
    if (auto poll = end_perch_server(get_pid_from_info(self), perch_process_ids(agent_id, self), talvery_dir(), table);
        !poll)
        unended.push_back(poll.error().message);
    soft_stop_perch(self);
    soft_stop_perch(nested_perch_dir(agent_id, psyche_id));
    std::error_code ec;
    fs::remove(ready_file(psyche_id), ec);
    // The wrapper's failure goes to the front, so the message names it before supervisor failures
    // that were found earlier.
    if (ended)
        fs::remove(wrapper_pid_path(agent_id), ec);
    else
        unended.insert(unended.begin(),
                       fmt::format("cannot end the Psyche wrapper of {}: {}", agent_id, ended.error().message));
    if (!unended.empty()) return fail(fmt::format("{}{}", STOP_FAILED_PREFIX, fmt::join(unended, "; ")));
    talvo_status("✖", fmt::format("STOPPED:{} (live agent)", agent_id));
    return {};
}

std::vector<std::string> live_agents_in_service() {
    // The set sorts the ids and keeps one of each: an agent found by its own perch, its Psyche's
    // perch and its pid file is listed once.
    std::set<std::string> candidates;
    for (const auto& perch : enumerate_perches()) {
        if (!perch.nested()) {
            if (perch.info.state == PerchState::Live) candidates.insert(perch.id);
        } else if (is_psyche_perch_path(perch.path)) {
            // A nested Psyche perch stands for the agent above it, so the parent's id is
            // collected.
            if (auto parent = perch.parent()) candidates.insert(std::move(*parent));
        }
    }
    for (const auto& listed : list_wrapper_pid_files()) candidates.insert(listed.agent_id);
    std::vector<std::string> agents;
    // These ids come from what lies on disk, so they are validated before the two checks build
    // paths from them.
    for (const auto& id : candidates)
        if (validate_agent_id(id) && is_live_agent(id) && in_service(id)) agents.push_back(id);
    return agents;
}

}  // namespace talvo
