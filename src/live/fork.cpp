/*
 * Forks an agent on disk by copying its live context, and its memformat file if there is one, into
 * the worktree of a new id and committing the result. The ids and the perch collision are checked
 * before either worktree is touched. Only the live context is essential: failures in the later
 * steps leave the fork successful, with a failed memformat copy or commit reported on standard
 * error.
 */
#include "live/fork.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/current_dir.hpp"
#include "common/context/project_names.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view LIVE_FILE = "live_context.md";
constexpr std::string_view MEMFORMAT_FILE = "memformat.xml";
}  // namespace

Status fork_files_only(std::string_view src, std::string_view new_id) {
    if (auto valid = validate_agent_id(src); !valid)
        return fail(fmt::format("INVALID_SRC:{} ({})", src, valid.error().message));
    if (auto valid = validate_agent_id(new_id); !valid)
        return fail(fmt::format("INVALID_NEW_ID:{} ({})", new_id, valid.error().message));
    if (src == new_id) return fail(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the new id's info file
    // counts as a collision.
    if (fs::exists(fs::symlink_status(info_file(new_id), ec)))
        return fail(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
    (void)ensure_agent_worktree(src);
    (void)ensure_agent_worktree(new_id);

    // The results of both ensure calls are dropped; the checks that follow decide. A source
    // without a live context ends in NO_CONTEXT, a target folder that cannot be made in
    // COPY_FAILED.
    const fs::path from = agent_worktree_path(src);
    const fs::path to = agent_worktree_path(new_id);
    if (!fs::exists(from / LIVE_FILE, ec))
        return fail(fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md — nothing to fork)", src, src));
    if (auto made = create_private_dirs(to); !made)
        return fail(fmt::format("COPY_FAILED:{} -> {} ({})", to_forward_slash(from / LIVE_FILE),
                                to_forward_slash(to / LIVE_FILE), made.error().message));
    if (auto copied = copy_file_atomically(from / LIVE_FILE, to / LIVE_FILE); !copied)
        return fail(fmt::format("COPY_FAILED:{} -> {} ({})", to_forward_slash(from / LIVE_FILE),
                                to_forward_slash(to / LIVE_FILE), copied.error().message));

    // Collects the names to commit. Each later file joins only after its own step succeeded, so
    // the commit is not asked for a file this fork failed to write.
    std::vector<std::string> files{std::string(LIVE_FILE)};
    bool memformat = false;
    if (fs::exists(from / MEMFORMAT_FILE, ec)) {
        if (auto copied = copy_file_atomically(from / MEMFORMAT_FILE, to / MEMFORMAT_FILE); !copied) {
            print_err_line(fmt::format("[fork] memformat copy failed (non-fatal): {}", copied.error().message));
        } else {
            memformat = true;
            files.emplace_back(MEMFORMAT_FILE);
        }
    }
    // When the bump reports false, info.json stays out of the commit and the fork goes on without
    // a message.
    if (bump_tracked_agent_info(new_id, "commune", derive_current_repo_names(), head_branch_or_empty(current_dir_or_empty())))
        files.emplace_back("info.json");
    // The subject names "memformat" when that file was copied too, otherwise "live_context"; a
    // failed memformat copy therefore gives the same subject as a source without one.
    const std::string subject =
        compose_commit_subject("context-save", new_id, memformat ? "memformat" : "live_context", "fork");
    // A failed commit does not undo the copies, and the caller still receives success.
    if (auto committed = commit_agent_payload(new_id, files, subject); !committed)
        print_err_line(fmt::format("[fork] tracked commit failed for {} (payload still on disk): {}", new_id,
                                   committed.error().message()));
    return {};
}

}  // namespace talvo
