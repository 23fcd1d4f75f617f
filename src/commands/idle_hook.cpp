/*
 * Turns an idle notification into a refreshed marker in the Psyche's folder: hook_idle resolves
 * the session to a perch id, and drop_idle_sentinel checks that perch's record before touching the
 * file.
 */
#include "commands/idle_hook.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "commands/hook_record.hpp"

namespace talvo {

void drop_idle_sentinel(std::string_view agent_id) {
    if (env_nonempty("TALVO_ECHO_COMMUNE")) return;
    const auto info = read_perch_record(perch_dir(agent_id));
    if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
    const std::string psyche = std::string(agent_id) + "-psyche";
    std::error_code ec;
    // With an error code passed, a failed lookup reads as a missing marker instead of throwing.
    if (!std::filesystem::exists(ready_file(psyche), ec)) return;
    (void)touch_marker(perch_dir(psyche) / ".more-done");
}

void hook_idle(const HookRecord& hook) {
    try {
        if (hook.notification_type && *hook.notification_type != "idle_prompt") return;
        if (!existing_talvery_dir()) return;
        // hook_own_perch returns only validated ids, which drop_idle_sentinel needs before it
        // builds folder names.
        if (const auto id = hook_own_perch(hook)) drop_idle_sentinel(*id);
    } catch (...) {
    }
}

}  // namespace talvo
