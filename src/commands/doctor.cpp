#include "commands/doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "common/base/clock.hpp"
#include "common/context/git_locks.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/context/tracked_status.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perches.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TRACKED = "tracked";

DiagRow row(std::string label, DiagStatus status, std::string detail) {
    return DiagRow{std::move(label), status, std::move(detail)};
}

bool holds_info(const fs::path& folder) { return perch_has_record(folder); }

std::string state_text(const WorktreeState& state) {
    switch (state.kind) {
        case WorktreeState::Kind::Clean: return "clean";
        case WorktreeState::Kind::Dirty: return fmt::format("dirty ({} modified)", state.count);
        case WorktreeState::Kind::LocalOnly: return fmt::format("{} local", state.count);
    }
    return "clean";
}

DiagStatus state_status(const WorktreeState& state) {
    return state.kind == WorktreeState::Kind::Dirty ? DiagStatus::Warn : DiagStatus::Pass;
}

// The flat copy still holds what its id needs beyond the nested perch: the spool of a Psyche id
// lies in its flat folder, and so does the wrapper's hand-off state. A spool that cannot be read
// counts as holding messages.
bool holds_messages_or_state(const fs::path& flat, std::string_view id) {
    std::error_code ec;
    if (fs::exists(flat / "wrapper-state.json", ec)) return true;
    const fs::path root = flat.parent_path();
    if (!fs::exists(perch_spool_path(root, id), ec)) return false;
    const auto pending = pending_count(id, root);
    return !pending || *pending > 0;
}

// The row of a worktree of this home that the store refuses, a Fail while it stays so. One whose
// record this seed no longer holds is given one back under fix, where its branch is in this seed.
DiagRow refused_worktree_row(const RefusedWorktree& worktree, DoctorFix fix) {
    const std::string branch = scope_branch(worktree.scope, worktree.name);
    const auto said = [&](DiagStatus status, std::string_view what) {
        return row(fmt::format("tracked:{}:{}", worktree.scope == TrailerScope::Agent ? "agent" : "project",
                               worktree.name),
                   status, fmt::format("{} → {} → {}", worktree.name, branch, what));
    };
    constexpr std::string_view NO_RECORD = "no record in this home's seed, so its commits are refused";
    // The fix gives back only a record the seed lost; a worktree refused for another reason is said.
    if (!worktree.unrecorded)
        return said(DiagStatus::Fail, fmt::format("its commits are refused: {}", worktree.reason));
    // A git that cannot answer leaves the branch to the fix to find.
    const auto has_branch = seed_has_branch(branch);
    const bool branch_missing = has_branch && !*has_branch;
    if (fix == DoctorFix::no)
        return said(DiagStatus::Fail, branch_missing ? fmt::format("{} (--fix cannot give it one: {} is not in this seed)",
                                                                   NO_RECORD, branch)
                                                     : fmt::format("{} (run --fix to give it its record back)", NO_RECORD));
    if (branch_missing)
        return said(DiagStatus::Fail, fmt::format("{}; left as it is: {} is not in this seed", NO_RECORD, branch));
    const auto restored = restore_worktree_record(worktree.scope, worktree.name);
    if (restored) return said(DiagStatus::Pass, "record given back in this home's seed, its files kept as they are");
    const ContextError& error = restored.error();
    const std::string reason = error.kind == ContextError::Kind::ForeignWorktree ? error.detail : error.message();
    return said(DiagStatus::Fail, fmt::format("{}; left as it is: {}", NO_RECORD, reason));
}

std::string age_text(WallClock::duration age) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    return secs >= 0 ? fmt::format("{}s old", secs) : fmt::format("dated {}s ahead of the clock", -secs);
}

// A row per git lock left in the seed, each a Warn: a stale lock of a worktree's own folder or of
// its branch goes with the next commit there and any stale one with the fix, and one that is not
// stale may belong to a git at work, so none of them fails the store for good (a Fail is kept for
// what does: no git, a worktree the store refuses). With fix the stale ones are removed under the
// store's lock, each looked at again there; the others are left and said so.
std::vector<DiagRow> git_lock_rows(DoctorFix fix) {
    const fs::path seed = seed_path();
    const std::vector<GitLock> locks = list_git_locks(seed);
    const bool any_stale = std::any_of(locks.begin(), locks.end(), [](const GitLock& lock) { return lock.stale; });
    std::optional<ContextResult<SeedLock>> held;
    if (fix == DoctorFix::yes && any_stale) held.emplace(SeedLock::take());
    std::vector<DiagRow> rows;
    for (const GitLock& lock : locks) {
        const std::string what =
            fmt::format("git lock {} ({}, {} bytes)", to_forward_slash(lock.path), age_text(lock.age), lock.size);
        const auto warn = [&](std::string_view more) {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Warn, fmt::format("{}: {}", what, more)));
        };
        if (!lock.stale) {
            if (lock.hold == GitLockHold::brief)
                warn(fmt::format("a git may be at work with it; left as it is (stale once over {}s old)",
                                 std::chrono::ceil<std::chrono::seconds>(longest_git_run()).count()));
            else
                warn(fmt::format("a git may hold it as long as it runs (a commit waiting in its editor, for one); left "
                                 "as it is (stale only once empty and over {}s old)",
                                 STALE_EMPTY_LOCK_SECS));
            continue;
        }
        const std::string stale = fmt::format("stale ({})", why_git_lock_is_stale(lock));
        if (fix == DoctorFix::no) {
            warn(fmt::format("{}, left by a git that has ended (run --fix to remove)", stale));
            continue;
        }
        if (!*held) {
            warn(fmt::format("{}; left as it is: {}", stale, held->error().message()));
            continue;
        }
        const auto removed = remove_git_lock_if_stale(seed, lock.path);
        if (!removed)
            warn(fmt::format("{}; left as it is: {}", stale, removed.error().message));
        else if (*removed)
            rows.push_back(row(std::string(TRACKED), DiagStatus::Pass, fmt::format("removed {}: {}", what, stale)));
        else
            warn("changed meanwhile, no longer stale; left as it is");
    }
    return rows;
}

}  // namespace

std::string_view diag_status_name(DiagStatus status) {
    switch (status) {
        case DiagStatus::Pass: return "Pass";
        case DiagStatus::Warn: return "Warn";
        case DiagStatus::Fail: return "Fail";
    }
    return "Fail";
}

std::vector<DiagRow> check_tracked_layout(DoctorFix fix) {
    // The repair links this home's worktrees back to its own seed first, so that the records of a
    // home moved or restored elsewhere are reported and kept as the worktrees' own.
    if (fix == DoctorFix::yes) {
        (void)link_home_worktrees(seed_path());
        // A record git added for the staging folder of a relink that ended half-way is no
        // worktree's: it would be reported, and hold its branch, as one.
        remove_relink_leftovers();
    }
    const TrackedStatus status = doctor_status();
    if (status.git_missing)
        return {row(std::string(TRACKED), DiagStatus::Fail,
                    "git missing -- tracked-dir not versioned (commune/signoff still functional)")};
    if (!status.seed_initialized)
        return {row(std::string(TRACKED), DiagStatus::Pass,
                    "not yet initialized (will auto-init on first commune/signoff)")};

    std::vector<DiagRow> rows;
    for (const auto& worktree : status.rows) {
        if (worktree.scope == WorktreeScope::Bare) {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Pass,
                               fmt::format("seed initialized at {}", path_to_utf8(seed_path()))));
            continue;
        }
        const bool agent = worktree.scope == WorktreeScope::Agent;
        rows.push_back(row(fmt::format("tracked:{}:{}", agent ? "agent" : "project", worktree.name),
                           state_status(worktree.state),
                           fmt::format("{} → {} → {}", worktree.name, worktree.branch, state_text(worktree.state))));
        if (!agent) continue;
        if (const auto summary = read_tracked_agent_info_or_fallback(worktree.name)) {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Pass,
                               fmt::format("  last_started={}, last_machine={}, last_project={}", summary->last_started,
                                           summary->last_machine_name, summary->last_project_name.value_or("-"))));
            rows.push_back(row(std::string(TRACKED), DiagStatus::Pass,
                               fmt::format("  path={}", path_to_utf8(tracked_agent_info_path(worktree.name)))));
        }
    }
    for (const auto& orphan : status.orphans)
        rows.push_back(row(std::string(TRACKED), DiagStatus::Warn,
                           fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan)));
    if (fix == DoctorFix::yes && !status.orphans.empty()) {
        // Not while another process adds a worktree: its record would be pruned under it. Nor
        // while a worktree of this home names a record that is not linked back to it.
        const auto lock = SeedLock::take();
        if (!link_home_worktrees(seed_path())) {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Warn,
                               "prune skipped: a worktree of this home could not be linked back to its record"));
        } else if (const auto pruned =
                       run_git_with_timeout({"-C", path_to_utf8(seed_path()), "worktree", "prune", "--expire=now"},
                                            std::nullopt, RUN_GIT_LIMIT);
                   pruned) {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Pass,
                               fmt::format("pruned {} orphan worktree(s)", status.orphans.size())));
        } else {
            rows.push_back(row(std::string(TRACKED), DiagStatus::Warn,
                               fmt::format("prune failed: {}", pruned.error().message())));
        }
    }
    // After the prune, which takes the records of worktrees that are gone away with their locks.
    for (auto& lock_row : git_lock_rows(fix)) rows.push_back(std::move(lock_row));
    // After the prune: a record of the branch whose folder is gone would keep git from adding one.
    for (const RefusedWorktree& worktree : refused_home_worktrees(seed_path()))
        rows.push_back(refused_worktree_row(worktree, fix));
    return rows;
}

std::vector<DiagRow> check_offline_perches() {
    std::vector<DiagRow> rows;
    for (const auto& perch : enumerate_perches()) {
        if (is_worker_perch_path(perch.path) || is_worker_perch(perch.id)) continue;
        if (is_perch_online_at(perch.path)) continue;
        std::string_view kind;
        switch (perch.info.state) {
            case PerchState::Listener:
            case PerchState::Live: kind = "self"; break;
            case PerchState::Psyche: kind = "psyche"; break;
            default: continue;
        }
        rows.push_back(row(fmt::format("perch:{}", perch.id), DiagStatus::Warn,
                           fmt::format("OFFLINE {} perch (persists per D-05)", kind)));
    }
    return rows;
}

std::vector<DiagRow> check_duplicate_perches(DoctorFix fix) {
    const fs::path root = talvery_dir();
    // Name to its flat and nested paths in scan order; std::map keeps the names in byte order.
    std::map<std::string, std::vector<fs::path>> groups;
    for (const auto& folder : child_folders(root)) {
        if (const auto name = folder_name(folder); name && holds_info(folder)) groups[*name].push_back(folder);
        for (const auto& nested : child_folders(folder / NESTED_FOLDER))
            if (const auto name = folder_name(nested); name && holds_info(nested)) groups[*name].push_back(nested);
    }

    std::vector<DiagRow> rows;
    for (const auto& [name, paths] : groups) {
        const auto flat = std::find_if(paths.begin(), paths.end(), [](const fs::path& p) { return !is_nested_perch(p); });
        const bool has_nested = std::any_of(paths.begin(), paths.end(), [](const fs::path& p) { return is_nested_perch(p); });
        if (flat == paths.end() || !has_nested) continue;
        std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
        if (is_perch_online_at(*flat)) {
            if (fix == DoctorFix::no) detail += " (pid alive — manual cleanup pending death)";
        } else if (holds_messages_or_state(*flat, name)) {
            detail += " (kept: holds pending messages or hand-off state)";
        } else if (fix == DoctorFix::no) {
            detail += " (pid dead — pass --fix to auto-clean)";
        } else if (std::error_code ec; (fs::remove_all(*flat, ec), !ec)) {
            detail += " (auto-cleaned)";
        }
        rows.push_back(row(fmt::format("perch:{}", name), DiagStatus::Warn, std::move(detail)));
    }
    if (rows.empty()) rows.push_back(row("duplicate perches", DiagStatus::Pass, "no flat+nested duplicates detected"));
    return rows;
}

std::vector<DiagRow> check_orphan_psyches() {
    std::vector<DiagRow> rows;
    for (const auto& perch : enumerate_perches()) {
        if (!is_psyche_perch_path(perch.path)) continue;
        const fs::path parent = perch.path.parent_path().parent_path();
        if (holds_info(parent)) continue;
        rows.push_back(row(fmt::format("perch:{}", perch.id), DiagStatus::Warn,
                           fmt::format("orphan psyche {} under missing parent {}", perch.id,
                                       nested_parent_id(perch.path).value_or("?"))));
    }
    if (rows.empty())
        rows.push_back(row("orphan psyches", DiagStatus::Pass, "all psyche perches have a present parent Self"));
    return rows;
}

std::vector<DiagRow> check_orphan_workers() {
    const fs::path root = talvery_dir();
    std::uint64_t count = 0;
    for (const auto& folder : child_folders(root)) {
        for (const auto& worker : child_folders(folder / NESTED_FOLDER))
            if (is_worker_perch_path(worker) && !is_perch_online_at(worker)) ++count;
        const auto name = folder_name(folder);
        if (!name || !is_worker_perch(*name)) continue;
        // An agent may be named like a worker ("api-w3"); only a folder without a record or with a
        // worker's record is one, as the sweep that removes them decides.
        if (const auto info = read_perch_record(folder); info && info->state != PerchState::Working) continue;
        if (!is_perch_online(*name)) ++count;
    }
    if (count > 0)
        return {row("orphan workers", DiagStatus::Warn,
                    fmt::format("{} orphan worker perches detected (cleaned at next $LIVE start or signoff)", count))};
    return {row("orphan workers", DiagStatus::Pass, "no orphan worker perches detected")};
}

std::vector<DiagRow> check_registry(DoctorFix fix) {
    const fs::path root = talvery_dir();
    std::vector<DiagRow> rows;
    for (const auto& entry : list_registry_rows(root)) {
        if (is_process_alive(entry.row.pid)) continue;
        const std::string label = fmt::format("registry:{}", entry.id);
        if (fix == DoctorFix::yes && unregister_agent(entry.id, entry.row.pid, root))
            rows.push_back(row(label, DiagStatus::Pass,
                               fmt::format("stale registry row removed (pid {} dead)", entry.row.pid)));
        else
            rows.push_back(row(label, DiagStatus::Warn,
                               fmt::format("stale registry row (pid {} dead; pass --fix to remove)", entry.row.pid)));
    }
    if (rows.empty()) rows.push_back(row("registry", DiagStatus::Pass, "no stale registry rows"));
    return rows;
}

std::vector<DiagRow> run_doctor_checks(DoctorFix fix) {
    std::vector<DiagRow> rows;
    for (auto part : {check_tracked_layout(fix), check_offline_perches(), check_duplicate_perches(fix),
                      check_orphan_psyches(), check_orphan_workers(), check_registry(fix)})
        rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    return rows;
}

std::string format_diag_row(const DiagRow& diag) {
    return fmt::format("[{}] {}: {}", diag_status_name(diag.status), diag.label, diag.detail);
}

std::string doctor_summary(const std::vector<DiagRow>& rows) {
    const auto count = [&rows](DiagStatus status) {
        return std::count_if(rows.begin(), rows.end(), [status](const DiagRow& r) { return r.status == status; });
    };
    return fmt::format("doctor: {} pass, {} warn, {} fail", count(DiagStatus::Pass), count(DiagStatus::Warn),
                       count(DiagStatus::Fail));
}

int run_doctor(DoctorFix fix) {
    const auto rows = run_doctor_checks(fix);
    std::string out;
    for (const auto& diag : rows) out += format_diag_row(diag) + "\n";
    out += doctor_summary(rows) + "\n";
    (void)write_standard_output(out);
    return std::any_of(rows.begin(), rows.end(), [](const DiagRow& r) { return r.status == DiagStatus::Fail; }) ? 1 : 0;
}

}  // namespace talvo
