// The health checks of `doctor`: the tracked store's layout, offline Self and Psyche perches, flat
// duplicates of nested perches, Psyche perches without their Self, orphaned worker perches and
// stale registry rows. Each check returns rows of label, status and detail and prints nothing;
// only the tracked-layout, duplicate and registry checks change anything, and only when asked to
// fix. A check never fails as a whole: whatever it cannot read is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

enum class DiagStatus : std::uint8_t { Pass, Warn, Fail };

// "Pass", "Warn", "Fail".
std::string_view diag_status_name(DiagStatus status);

struct DiagRow {
    std::string label;
    DiagStatus status = DiagStatus::Pass;
    std::string detail;
    bool operator==(const DiagRow&) const = default;
};

enum class DoctorFix : std::uint8_t { no, yes };

// At least one row; Fail when git cannot be run, and for each worktree of this home that the store
// refuses (refused_home_worktrees: its commits would fail), by its label "tracked:agent:ID" or
// "tracked:project:NAME". With fix, this home's worktrees are linked back to its seed first
// (link_home_worktrees), then orphan worktrees of the seed are pruned (the orphan rows stay, a
// "pruned"/"prune failed" row follows; "prune skipped" while a worktree of this home could not be
// linked back, so that its record is never dropped), then each refused worktree whose record the
// seed no longer holds is given one back (restore_worktree_record, a Pass row) where its branch is
// in the seed; one that cannot be stays a Fail row with the reason, and is left as it is. After
// the prune, a Warn row "tracked" names each git lock left in the seed (list_git_locks) by its
// path, age and size, and says whether it is stale; with fix the stale ones are removed under
// SeedLock (a Pass row each) and the others left. Without fix nothing is written.
std::vector<DiagRow> check_tracked_layout(DoctorFix fix);
// One Warn row per offline listener, live or psyche perch that is not a worker; nothing changed.
std::vector<DiagRow> check_offline_perches();
// One Warn row per id present both flat and nested, else one Pass row. With fix, a flat copy that
// is offline is removed, unless it still holds pending messages in its spool or a
// wrapper-state.json (a Psyche's flat folder keeps both), which is kept and said so.
std::vector<DiagRow> check_duplicate_perches(DoctorFix fix);
// One Warn row per nested Psyche perch whose parent folder holds no info.json, else one Pass row.
std::vector<DiagRow> check_orphan_psyches();
// Exactly one row: how many offline worker perches lie nested or, from the older layout, flat (a
// flat folder named like a worker counts only when it has no record or its record says `working`,
// as the sweep decides).
std::vector<DiagRow> check_orphan_workers();
// One Warn row per registry row whose process is dead (with fix: the row deleted, id and pid
// matching, and a Pass row); else one Pass row. Creates no registry.
std::vector<DiagRow> check_registry(DoctorFix fix);

// Every check once, in the order above.
std::vector<DiagRow> run_doctor_checks(DoctorFix fix);

// "[{status}] {label}: {detail}".
std::string format_diag_row(const DiagRow& row);
// "doctor: {p} pass, {w} warn, {f} fail".
std::string doctor_summary(const std::vector<DiagRow>& rows);

// Runs the checks, prints each row and the summary on standard output; 1 when a row is Fail.
int run_doctor(DoctorFix fix);

}  // namespace talvo
