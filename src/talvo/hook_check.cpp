#include "talvo/hook_check.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/records/agent_id.hpp"
#include "common/base/json.hpp"
#include "common/fabric/message_block.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/fabric/spool.hpp"
#include "platform/env.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The perch directory when it exists; never creates anything and never stops the process (the
// path routines would create a missing home, or stop when no home can be named at all).
std::optional<fs::path> existing_talvery_dir() {
    fs::path home;
    if (auto qel = env_nonempty("QEL_HOME")) {
        home = *qel;
    } else if (env_nonempty("LOCALAPPDATA") || env_present("USERPROFILE") || env_nonempty("XDG_DATA_HOME") ||
               env_nonempty("HOME")) {
        home = platform_default();
    } else {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path dir = home / "talvery";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

}  // namespace

std::optional<std::string> hook_record_session_id(std::string_view record) {
    // Records carry whole tool inputs: keep only the top-level session_id while parsing.
    const Json::parser_callback_t keep = [](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) return parsed == "session_id";
        return true;
    };
    const Json value = Json::parse(record.begin(), record.end(), keep, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("session_id");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto id = it->get<std::string>();
    if (id.empty()) return std::nullopt;
    return id;
}

std::string hook_check_output(std::string_view record) {
    try {
        const auto root = existing_talvery_dir();
        if (!root) return {};
        const auto session_id = hook_record_session_id(record);
        // The session lookup already falls back to the host process.
        const auto perch = session_id ? find_perch_by_session(*session_id) : find_perch_by_parent_pid();
        if (!perch || !validate_agent_id(*perch)) return {};

        std::error_code ec;
        if (!fs::exists(*root / *perch / "spool.db", ec)) return {};

        // Rows, not drained texts: the sender comes from the row, so a body that begins with the
        // reply-to marker can never pose as a sender.
        auto drained = drain_all_messages(*perch, *root);
        if (drained.rows.empty()) return {};
        std::vector<PendingMessage> messages;
        messages.reserve(drained.rows.size());
        for (auto& row : drained.rows) messages.push_back(PendingMessage{std::move(row.from_id), std::move(row.body)});
        return format_talvo_messages(messages);
    } catch (...) {
        return {};
    }
}

}  // namespace talvo
