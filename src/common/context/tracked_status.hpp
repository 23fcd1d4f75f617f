// The tracked store as the health checks report it: whether git is there, whether the seed is
// initialized, the state of every agent and project worktree and the worktree records whose folder
// is gone. doctor_status prints nothing, changes nothing and never fails: a git query that times
// out, fails or cannot run counts as empty output, so its part of the report is simply missing.
//
// Each query runs with "-C" and a folder (the version probe alone without) and a limit of 500 ms;
// n worktrees cost at most 2n + 3 queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo {

inline constexpr std::chrono::milliseconds TRACKED_STATUS_LIMIT{500};

enum class WorktreeScope : std::uint8_t { Agent, Project, Bare };

// Clean; Dirty with the number of changed or untracked paths; LocalOnly with the number of commits
// on the worktree's branch after the seed's bootstrap commit.
struct WorktreeState {
    enum class Kind : std::uint8_t { Clean, Dirty, LocalOnly };
    Kind kind = Kind::Clean;
    std::uint64_t count = 0;  // `modified` of Dirty, `commits` of LocalOnly, 0 for Clean

    static WorktreeState clean() { return {}; }
    static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified}; }
    static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits}; }
    bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
    WorktreeScope scope = WorktreeScope::Bare;
    std::string name;    // agent id or project name; empty for the bare repository
    std::string branch;  // short name ("a-" + id); empty for the bare repository
    WorktreeState state;
    bool operator==(const WorktreeRow&) const = default;
};

struct TrackedStatus {
    // One per worktree git lists, in git's order, the bare repository included; prunable ones and
    // those on a branch that is neither an agent's nor a project's have none.
    std::vector<WorktreeRow> rows;
    // Names of worktree records whose folder is gone, each once: the prunable entries' folder
    // names in git's order, then the further names of the prune dry run. A record that a worktree
    // of this home names (unlinked_home_worktrees: one of a home moved, restored or copied
    // elsewhere) is none; its row shows the state of that worktree.
    std::vector<std::string> orphans;
    bool seed_initialized = false;  // the seed's HEAD file exists
    bool git_missing = false;       // the git program could not be started
    bool operator==(const TrackedStatus&) const = default;
};

// One entry of `git worktree list --porcelain`.
struct RawWorktreeEntry {
    std::string path;
    std::optional<std::string> branch;  // the full ref name as git gives it
    bool bare = false;
    bool prunable = false;
    bool operator==(const RawWorktreeEntry&) const = default;
};

// Debug forms: the type, then its fields in order, texts quoted, optional ones Some(..) or None:
// `WorktreeRow { scope: Agent, name: "alpha", branch: "a-alpha", state: Dirty { modified: 1 } }`.
std::string debug_string(WorktreeScope scope);
std::string debug_string(const WorktreeState& state);
std::string debug_string(const WorktreeRow& row);
std::string debug_string(const RawWorktreeEntry& entry);
std::string debug_string(const TrackedStatus& status);

TrackedStatus doctor_status();

// Blocks separated by an empty line; in each, "worktree P", "branch R", "bare", "prunable" (with or
// without git's reason) set their field, a later line of a kind winning; other lines are ignored.
// A block without a path is dropped. "\r\n" line ends read as "\n".
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

// The names of the lines "Removing worktrees/NAME: reason" of `git worktree prune --dry-run
// --verbose` (NAME ends at the first ":" or white space), in order.
std::vector<std::string> parse_prune_orphans(std::string_view text);

// "refs/heads/a-ID" gives (Agent, ID), "refs/heads/p-NAME" (Project, NAME); anything else, an empty
// remainder included, gives none.
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref);

}  // namespace talvo
