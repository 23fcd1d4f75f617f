#include "commands/hook_check.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/records/agent_id.hpp"
#include "common/fabric/message_block.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/fabric/spool.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "commands/hook_record.hpp"

namespace talvo {
namespace fs = std::filesystem;

void hook_check(std::string_view record, const std::function<bool(std::string_view)>& write) {
    hook_check_session(read_hook_record(record, HOOK_SESSION_ID).session_id, write);
}

void hook_check_session(const std::optional<std::string>& session_id,
                        const std::function<bool(std::string_view)>& write) {
    try {
        const auto root = existing_talvery_dir();
        if (!root) return;
        // The session lookup already falls back to the host process.
        const auto perch = session_id ? find_perch_by_session(*session_id) : find_perch_by_parent_pid();
        if (!perch || !validate_perch_id(*perch)) return;

        std::error_code ec;
        if (!fs::exists(perch_spool_path(*root, *perch), ec)) return;
        // Most calls find nothing waiting: that look writes nothing and takes no write lock.
        if (const auto any = has_pending_rows(*perch, *root); any && !*any) return;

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
