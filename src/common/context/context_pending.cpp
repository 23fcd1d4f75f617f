#include "common/context/context_pending.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/current_dir.hpp"
#include "common/base/time_texts.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/context/context_router.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/project_names.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/history.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LIVE_FILE = "live_context.md";

// Drop files hold whatever a Self wrote; the bound only keeps a runaway file out of memory.
constexpr std::size_t DROP_FILE_LIMIT = std::size_t{64} << 20;

struct DropKind {
    std::string_view kind;
    std::string_view label;
};
constexpr DropKind DROP_KINDS[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};

// The drop file's text when it is a readable UTF-8 file (opened without blocking, so a FIFO in its
// place is passed over).
std::optional<std::string> read_drop(const fs::path& path) {
    auto text = read_record_file(path, FollowLinks::yes, DROP_FILE_LIMIT);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::string drop_time(const fs::path& path) {
    const auto mtime = file_mtime_system(path);
    if (!mtime) return now_local_iso();
    return format_local_iso(std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count());
}

// Beside the agent's worktree, outside it, like the ledger's lock.
fs::path pending_lock_path(std::string_view agent_id) {
    return tracked_root() / "agents" / fmt::format(".{}.pending.lock", agent_id);
}

// A download holds the lock for one read and one append.
constexpr std::chrono::milliseconds PENDING_LOCK_WAIT{5000};

fs::path suppressions_path() {
    return qel_home() / "suppressions";
}

std::string marker_name(std::string_view agent_id, std::string_view project) {
    return fmt::format("{}__{}.marker", agent_id, project);
}

}  // namespace

bool append_pending_sections(std::string& payload, const fs::path& working_dir, std::string_view agent_id) {
    if (!validate_agent_id(agent_id)) return false;
    const fs::path live = agent_worktree_path(agent_id) / LIVE_FILE;
    bool worktree_asked = false;
    bool appended = false;
    for (const auto& [kind, label] : DROP_KINDS) {
        const fs::path drop = working_dir / ".claude" / fmt::format("{}-{}.md", agent_id, kind);
        const auto text = read_drop(drop);
        if (!text) continue;
        // Asked only once there is something to append: without drops nothing is written anywhere.
        if (!worktree_asked) {
            (void)ensure_agent_worktree(agent_id);
            worktree_asked = true;
        }
        std::string section = fmt::format("\n## {} (written {})\n{}", label, drop_time(drop), *text);
        if (!section.ends_with('\n')) section += '\n';

        (void)create_private_dirs(live.parent_path());
        {
            // An amendment rewrites the whole file from what it read: the section waits for it.
            const auto context_lock = ContextLock::take_agent(agent_id);
            if (!context_lock) {
                talvo_warn(fmt::format(
                    "psyche-download: failed to append pending {} for {} to {}: {} (drop file retained for retry)",
                    kind, agent_id, path_to_utf8(live), context_lock.error().message()));
                continue;
            }
            // Two downloads at once must not both find the section missing and both append it.
            const auto lock = FileLock::acquire(pending_lock_path(agent_id), PENDING_LOCK_WAIT);
            // The same drop, unchanged since, gives the same section: a file that holds it
            // already (an earlier download appended it) gets no second copy.
            const bool in_file = read_own_file(live).value_or(std::string()).find(section) != std::string::npos;
            if (!in_file) {
                if (auto written = append_file(live, section); !written) {
                    talvo_warn(
                        fmt::format("psyche-download: failed to append pending {} for {} to {}: {} (drop file "
                                    "retained for retry)",
                                    kind, agent_id, path_to_utf8(live), reason_text(written.error())));
                    continue;
                }
            }
        }
        // A payload made from that file holds the section already.
        if (payload.find(section) != std::string::npos) continue;
        if (!payload.empty() && !payload.ends_with('\n')) payload += '\n';
        payload += section;
        appended = true;
    }
    return appended;
}

std::string debug_string(const AmendSignoffOutcome& outcome) {
    return fmt::format("AmendSignoffOutcome {{ amended: {} }}", outcome.amended);
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view agent_id, std::string_view message) {
    const std::string_view body = trim_unicode_space(message);
    if (body.empty()) return fail("empty amendment body");
    // The store checks only the characters; the length rule of an agent id holds here too.
    if (!validate_agent_id(agent_id)) return fail(fmt::format("{}{}", INVALID_ID_PREFIX, agent_id));
    // The context, the record bump and the commit all want the worktree: it is prepared once.
    const EnsuredWorktreesScope prepared_once;

    fs::path folder;
    if (auto worktree = ensure_agent_worktree(agent_id)) {
        folder = std::move(*worktree);
    } else {
        if (worktree.error().kind == ContextError::Kind::InvalidId)
            return fail(fmt::format("{}{}", INVALID_ID_PREFIX, agent_id));
        folder = agent_worktree_path(agent_id);
        if (auto made = create_private_dirs(folder); !made)
            return fail(fmt::format("failed to create worktree dir: {}", reason_text(made.error())));
        warn_tracked_commit_failed_once(agent_id, worktree.error());
    }

    // Asked before the lock, which is then held only for the file and its commit.
    const std::string front_matter = yaml_frontmatter(stamp());
    const std::vector<std::string> names = derive_current_repo_names();
    const std::string branch = head_branch_or_empty(current_dir_or_empty());
    // From the read to the commit: another amendment or a signoff at the same moment neither
    // loses these words nor has its own lost, and each is committed.
    const auto context_lock = ContextLock::take_agent(agent_id);
    if (!context_lock) return fail(fmt::format("failed to write amended context: {}", context_lock.error().message()));

    const fs::path live = folder / LIVE_FILE;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(live, ec)))
        return fail(fmt::format("{}{} (nothing to amend — no stored context)", NO_CONTEXT_PREFIX, agent_id));
    auto old = read_own_file(live);
    if (!old) return fail(fmt::format("failed to read context file: {}", reason_text(old.error())));
    if (!is_valid_utf8(*old)) return fail("failed to read context file: stream did not contain valid UTF-8");

    const std::string section =
        fmt::format("\n\n## Post-Signoff Amendment ({})\n{}{}\n", now_local_iso(), front_matter, body);
    const auto amend = [&](std::string_view text) { return std::string(trim_end_unicode_space(text)) + section; };
    const std::string amended = amend(*old);
    note_uncommitted(folder, {std::string(LIVE_FILE), "info.json"});
    if (auto written = atomic_write_string(live, amended); !written)
        return fail(fmt::format("failed to write amended context: {}", reason_text(written.error())));
    // The user's word after the signoff's: a Psyche's write that the route guard undoes gets both
    // back, along with what was added to the file by hand in between.
    if (!keep_live_file_as_direct_copy(agent_id, amended)) update_direct_live_copy(agent_id, amend);

    write_last_commune_epoch_now(agent_id);
    std::vector<std::string> files{std::string(LIVE_FILE)};
    if (bump_tracked_agent_info(agent_id, "signoff", names, branch)) files.emplace_back("info.json");
    if (auto committed =
            commit_agent_payload(agent_id, files, compose_commit_subject("amend-signoff", agent_id, "live_context", body));
        !committed)
        warn_tracked_commit_failed_once(agent_id, committed.error());
    return AmendSignoffOutcome{true};
}

Status suppress_drift_result(std::string_view agent_id, std::string_view project) {
    if (!validate_agent_id(agent_id)) return fail(fmt::format("{}{}", INVALID_ID_PREFIX, agent_id));
    if (!validate_agent_id(project)) return fail(fmt::format("{}{}", INVALID_ID_PREFIX, project));
    const fs::path dir = suppressions_path();
    if (auto made = create_private_dirs(dir); !made)
        return fail(fmt::format("failed to create suppression dir: {}", reason_text(made.error())));
    if (auto written = touch_marker(dir / marker_name(agent_id, project)); !written)
        return fail(fmt::format("failed to write suppression marker: {}", reason_text(written.error())));
    return {};
}

bool is_suppressed(std::string_view agent_id, std::string_view project) {
    // Asked on every download: only a look, the folder is not made for it.
    if (!validate_id_chars(agent_id) || !validate_id_chars(project)) return false;
    std::error_code ec;
    return fs::exists(suppressions_path() / marker_name(agent_id, project), ec);
}

void warn_tracked_commit_failed_once(std::string_view agent_id, const ContextError& error) {
    if (!take_warn_once(GitWarning::TrackedCommitFailed)) return;
    print_err_line(fmt::format(
        "WARNING: tracked commit failed for {}: {} (payload still on disk; further failures silenced)", agent_id,
        error.message()));
}

void git_commit_context(const fs::path&, std::string_view) {}

}  // namespace talvo
