/*
 * Reports on Psyche wrappers and clears their hand-off state, with running_wrapper_pid as the
 * judge of whether a wrapper lives. The listing uses it to label each pid file; the clearing asks
 * it first and refuses before anything is removed.
 */
#include "live/psyche_admin.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/base/error_prefixes.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper_pid.hpp"

namespace talvo {
namespace fs = std::filesystem;

std::string list_psyches() {
    std::string out;
    for (const auto& file : list_wrapper_pid_files()) {
        const bool running = running_wrapper_pid(file.agent_id) == file.pid;
        out += fmt::format("{}:{}-psyche pid={}\n", running ? "RUNNING" : "STALE", file.agent_id, file.pid);
    }
    return out;
}

Status clear_psyche(std::string_view agent_id) {
    if (const auto pid = running_wrapper_pid(agent_id))
        return fail(fmt::format("{}{}-psyche runs as pid {}; stop it first with `live stop {}`", PSYCHE_RUNNING_PREFIX,
                                agent_id, *pid, agent_id));
    const std::string psyche_id = std::string(agent_id) + "-psyche";
    const fs::path nested_state = nested_perch_dir(agent_id, psyche_id) / wrapper_state_path(psyche_id).filename();
    // A file that is already absent is no failure, since fs::remove sets the error code only when
    // a removal goes wrong. The first error ends the loop with the earlier files gone, and a
    // repeated call simply passes over those.
    for (const fs::path& file : {wrapper_state_path(psyche_id), nested_state, more_done_path(psyche_id)}) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return fail(fmt::format("cannot remove {}: {}", to_forward_slash(file), ec.message()));
    }
    return {};
}

}  // namespace talvo
