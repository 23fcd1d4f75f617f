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
namespace {

// A message that no block shows whole, even alone.
bool too_long_for_a_block(const Message& message) {
    return build_talvo_messages({message}).whole == 0;
}

}  // namespace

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
        if (const auto any = has_pending_rows(*perch, *root, ShownCutRows::skip); any && !*any) return;

        // Rows, not drained texts: the sender comes from the row, so a body that begins with the
        // reply-to marker can never pose as a sender. A message that an earlier block showed cut
        // is left to the poll the notice names.
        auto claimed = claim_pending(*perch, *root, ClaimFilter{.shown_cut = ShownCutRows::skip});
        if (claimed.rows.empty()) return;
        std::vector<Message> messages;
        messages.reserve(claimed.rows.size());
        for (const auto& row : claimed.rows) messages.push_back(Message{row.from_id, row.body});
        const auto block = build_talvo_messages(messages);

        ignore_sigpipe();  // a reader that went away is a failed write, not the end of us
        const bool written = write(block.text);
        std::vector<std::int64_t> shown;
        std::vector<std::int64_t> shown_cut;
        std::vector<std::int64_t> not_shown;
        for (std::size_t i = 0; i < claimed.rows.size(); ++i) {
            if (written && i < block.whole)
                shown.push_back(claimed.rows[i].id);
            else if (written && i == block.whole && block.next_shown_in_part && too_long_for_a_block(messages[i]))
                shown_cut.push_back(claimed.rows[i].id);  // its beginning is all a block ever shows
            else
                not_shown.push_back(claimed.rows[i].id);  // the next call shows it, whole where it fits
        }
        // A row whose mark fails stays claimed by this process, which ends now: the next drain
        // hands it out again (at least once).
        (void)mark_delivered(*perch, shown, *root);
        (void)release_shown_cut(*perch, shown_cut, *root);
        (void)release_claims(*perch, not_shown, *root);
    } catch (...) {
    }
}

}  // namespace talvo
