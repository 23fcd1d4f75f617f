/*
 * Cleans up the perches that belong to one session. The session id becomes a piece of JSON text,
 * and each candidate folder whose info record contains that text has its serving process ended and
 * is then removed or soft-stopped, depending on its state. Folders that can't be read or don't
 * match are passed over silently.
 */
#include "talvo/cleanup_session.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/base/console.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/records.hpp"
#include "common/fabric/soft_stop.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec) && !ec;  // links followed
}

// Each flat folder, then the folders of its "nested" folder, in listing order.
std::vector<fs::path> candidate_folders(const fs::path& root) {
    // An error ends only the listing it occurs in: a missing root gives an empty list, an
    // unreadable "nested" folder just adds nothing. Folders a and c, with b nested in a, give a,
    // a/nested/b, c.
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_folder(*it)) continue;
        out.push_back(it->path());
        const fs::path nested = it->path() / "nested";
        std::error_code nested_ec;
        if (!fs::is_directory(nested, nested_ec)) continue;
        fs::directory_iterator child(nested, nested_ec);
        if (nested_ec) continue;
        for (; child != end; child.increment(nested_ec)) {
            if (nested_ec) break;
            if (is_folder(*child)) out.push_back(child->path());
        }
    }
    return out;
}

void clean_folder(const fs::path& folder, std::string_view match) {
    // A folder already removed along with its parent has no record left to read and drops out
    // here.
    const auto text = read_record_file(info_file_at(folder));
    if (!text || !is_valid_utf8(*text)) return;
    if (text->find(match) == std::string::npos) return;

    const auto info = read_info_json(*text);
    // A perch in this state is left alone even when the session matches.
    if (info && info->state == PerchState::Psyche) return;

    const std::string name = utf8_lossy(folder.filename().string());
    // Recorded pids are outside input: only the talvo process serving this perch is ended.
    if (info) {
        if (const auto pid = info->pid.as_number()) (void)end_serving_process(*pid, perch_process_ids(name, folder));
    }

    // A record that matches as text but doesn't parse has no state to respect, so its folder is
    // removed like a working one.
    if (!info || info->state == PerchState::Working) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    } else {
        soft_stop_perch(folder);
    }
    talvo_status("✖", fmt::format("CLEANED:{} (session cleanup)", name));
}

}  // namespace

// A given id wins even if empty, then the environment, then a new stamp.
std::string settle_cleanup_session_id(const std::optional<std::string>& session_id) {
    if (session_id) return *session_id;
    if (auto env = env_var("TALVO_SESSION_ID")) return *env;
    return unique_stamp();
}

std::string session_match_text(std::string_view session_id) {
    // The closing quote makes the match exact: id abc doesn't match a record holding abcd. The
    // search is on raw text, so it relies on records having no space after the colon.
    return fmt::format("\"session_id\":\"{}\"", session_id);
}

void cleanup_session(const std::optional<std::string>& session_id) {
    const std::string match = session_match_text(settle_cleanup_session_id(session_id));
    clear_session_cache();
    // Collected first: a removed flat perch takes its nested ones along, which are then passed over.
    for (const auto& folder : candidate_folders(talvery_dir())) clean_folder(folder, match);
}

}  // namespace talvo
