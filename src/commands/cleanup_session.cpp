#include "commands/cleanup_session.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/records.hpp"
#include "common/fabric/soft_stop.hpp"
#include "common/fabric/stop_mark.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

void clean_folder(const fs::path& folder, std::string_view match, StopTable& table) {
    const auto text = read_perch_text(folder);
    if (!text || !is_valid_utf8(*text)) return;
    if (text->find(match) == std::string::npos) return;

    const auto info = parse_perch_record(*text);
    if (info && info->state == PerchState::Psyche) return;

    const std::string name = utf8_lossy(path_to_utf8(folder.filename()));
    // Recorded pids are outside input: only the talvo processes serving this perch are ended. A
    // perch that may still be served is not cleaned: its folder stays for a later run, and only
    // the failure is said of it.
    if (info)
        if (auto ended =
                end_perch_server(info->pid.as_number(), perch_process_ids(name, folder), talvery_dir(), table);
            !ended) {
            print_err_line(fmt::format("{}{}", STOP_FAILED_PREFIX, ended.error().message));
            return;
        }

    if (!info || info->state == PerchState::Working) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    } else {
        soft_stop_perch(folder);
    }
    talvo_status("✖", fmt::format("CLEANED:{} (session cleanup)", name));
}

}  // namespace

std::string settle_cleanup_session_id(const std::optional<std::string>& session_id) {
    if (session_id) return *session_id;
    if (auto env = env_var("TALVO_SESSION_ID")) return *env;
    return unique_stamp();
}

std::string session_match_text(std::string_view session_id) {
    return fmt::format("\"session_id\":\"{}\"", session_id);
}

void cleanup_session(const std::optional<std::string>& session_id) {
    const std::string match = session_match_text(settle_cleanup_session_id(session_id));
    clear_session_cache();
    // Collected first: a removed flat perch takes its nested ones along, which are then passed over.
    // The process table is read once, for the first perch that is taken down, for all of them.
    StopTable table;
    for (const auto& folder : perch_folders(talvery_dir())) clean_folder(folder, match, table);
}

}  // namespace talvo
