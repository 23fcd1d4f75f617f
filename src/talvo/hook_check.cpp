#include "talvo/hook_check.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/records/agent_id.hpp"
#include "common/base/json.hpp"
#include "common/fabric/message_block.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/fabric/spool.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace fs = std::filesystem;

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

void hook_check(std::string_view record, const std::function<bool(std::string_view)>& write) {
    try {
        const auto root = existing_talvery_dir();
        if (!root) return;
        const auto session_id = hook_record_session_id(record);
        // The session lookup already falls back to the host process.
        const auto perch = session_id ? find_perch_by_session(*session_id) : find_perch_by_parent_pid();
        if (!perch || !validate_perch_id(*perch)) return;

        std::error_code ec;
        if (!fs::exists(perch_spool_path(*root, *perch), ec)) return;

        // Rows, not drained texts: the sender comes from the row, so a body that begins with the
        // reply-to marker can never pose as a sender.
        auto claimed = claim_pending(*perch, *root);
        if (claimed.rows.empty()) return;
        std::vector<Message> messages;
        messages.reserve(claimed.rows.size());
        for (const auto& row : claimed.rows) messages.push_back(Message{row.from_id, row.body});
        const auto block = build_talvo_messages(messages);

        std::vector<std::int64_t> shown;
        std::vector<std::int64_t> not_shown;
        ignore_sigpipe();  // a reader that went away is a failed write, not the end of us
        const bool written = write(block.text);
        for (std::size_t i = 0; i < claimed.rows.size(); ++i)
            (written && i < block.whole ? shown : not_shown).push_back(claimed.rows[i].id);
        // A row whose mark fails stays claimed by this process, which ends now: the next drain
        // hands it out again (at least once).
        (void)mark_delivered(*perch, shown, *root);
        (void)release_claims(*perch, not_shown, *root);
    } catch (...) {
    }
}

}  // namespace talvo
