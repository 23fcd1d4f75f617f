/*
 * Puts a perch's on-disk state in place and supplies the session id its record carries.
 * Registration runs in a fixed order and stops at the first failure, so the ready marker is
 * touched only once the folders and the record exist. Recording a listener's pid is a separate,
 * smaller rewrite whose result is dropped.
 */
#include "commands/perch_setup.hpp"

#include <array>
#include <random>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_record.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {

void record_listening_pid(std::string_view id) {
    (void)rewrite_perch_pid(perch_dir(id), PidValue::number(static_cast<std::uint32_t>(current_pid())),
                            PidRewrite::keep_members);
}

Status register_perch(const PerchRegistration& r) {
    const auto dir = perch_dir(r.id);
    if (auto made = create_private_dirs(inbox_dir_at(dir)); !made) return made;
    if (auto own = check_own_folders_below(talvery_dir(), inbox_dir_at(dir)); !own) return own;
    // Stays empty when the parent lookup fails; registration goes on without it.
    std::optional<std::uint32_t> parent;
    if (auto p = get_parent_pid()) parent = *p;
    // The 0 is a placeholder pid: the next line replaces it with the caller's PidValue, which need
    // not be a number.
    PerchRecord info = PerchRecord::create(r.id, r.mode, 0, r.session_id, r.state, parent, r.cwd);
    info.pid = r.pid;
    const auto written = update_perch_json(
        dir,
        [&](const RecordRead<Json>& stored) -> std::optional<Json> {
            // Re-registering must not lose what an earlier record learned about the agent's projects.
            if (stored)
                if (auto old = perch_record_from_json(*stored)) info.project_history = old->project_history;
            // Reached with the history unchanged when the stored record is missing or does not
            // parse.
            return to_json(info);
        },
        MissingRecord::write);
    if (!written) return written;
    return touch_file(ready_file_at(dir));
}

std::string random_uuid() {
    std::random_device rd;
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const unsigned v = rd();
        // Low byte first: 0x11223344 fills 44, 33, 22, 11.
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

std::string session_id_or_default(const std::optional<std::string>& given) {
    if (given) return *given;
    if (auto env = env_var("TALVO_SESSION_ID")) return *env;
    return random_uuid();
}


}  // namespace talvo
