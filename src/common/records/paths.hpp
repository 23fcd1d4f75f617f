// Where everything lives: the home directory, its fixed folders, every perch path, the tracked
// store's paths and the host's transcript folders.
//
// Layout under the home directory (HOMEDIR):
//   talvery/                      perch directory (.registry, .session-cache)
//   talvery/ID/                   flat perch: info.json, ready, inbox/, spool.db, .has-messages,
//                                 .last-commune-epoch, .working-counter, wrapper-state.json, ...
//   talvery/AGENT/nested/CHILD/   nested perch of an agent's Psyche or worker
//   psyches/tracked/              tracked store: seed, agents/ID, projects/NAME, echo-input-EPOCH.jsonl
//   status/ suppressions/ pulses/ bin/ last-seen-version.json
//
// Every call resolves the home afresh from the environment. Routines that return a fixed folder
// create it (0700, with missing parents) and stop the process with a fixed message when that
// fails. The perch directory and every perch folder must be the user's own (check_own_folder):
// a folder of another user, or one that others may write into, is never written into, since
// they could read or forge the messages kept there; talvery_dir() stops the process with the
// "UNSAFE_FOLDER: " text then, and existing_talvery_dir() names none. No routine here creates a perch folder or anything below the tracked root. Ids are joined
// verbatim as one component: ids from outside must pass validate_agent_id first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

namespace fs = std::filesystem;

// The name of the folder in an agent's perch that holds its Psyche and worker perches.
inline constexpr std::string_view NESTED_FOLDER = "nested";

fs::path qel_home();
fs::path platform_default();
// The home directory's path when one can be named; creates nothing and never stops the process.
std::optional<fs::path> named_qel_home();
// The perch directory when it exists; creates nothing and never stops the process (for the
// hooks, which must stay silent where no home can be named or none was made yet).
std::optional<fs::path> existing_talvery_dir();
fs::path talvery_dir();

// Nothing for a folder that is the effective user's own or missing; else "UNSAFE_FOLDER: {path}"
// and why (another user's, writable by others, no folder).
Status check_own_folder(const fs::path& path);
// check_own_folder of each folder from `root` (left out: it is checked on its own) down to `path`,
// which lies below it.
Status check_own_folders_below(const fs::path& root, const fs::path& path);
fs::path psyche_dir();
fs::path tracked_root();
fs::path status_dir();
fs::path pulse_dir();
fs::path bin_dir();
fs::path last_seen_version_path();

fs::path perch_dir(std::string_view id);
fs::path nested_perch_dir(std::string_view agent_id, std::string_view child_id);
fs::path info_file_at(const fs::path& perch);
fs::path ready_file_at(const fs::path& perch);
fs::path inbox_dir_at(const fs::path& perch);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);

fs::path seed_path();
fs::path agent_worktree_path(std::string_view agent_id);
fs::path project_worktree_path(std::string_view project_name);
fs::path tracked_agent_info_path(std::string_view agent_id);
std::string agent_branch(std::string_view agent_id);
std::string project_branch(std::string_view project_name);
fs::path echo_input_path(std::uint64_t epoch_secs);

// The host's transcript root; creates nothing.
fs::path claude_projects_root();
// The host's folder name for a working directory: every character that is not an ASCII letter,
// digit or "-" becomes one "-" (per character, not per byte).
std::string encode_project_path(const fs::path& path);
// The path's text with "/" for "\" and the verbatim prefix "//?/" removed.
std::string to_forward_slash(const fs::path& path);
// "{nanoseconds since 1970}-{pid}", unique to this call.
std::string unique_stamp();
// Whole UNIX seconds; 0 when the clock reads before 1970.
std::int64_t now_epoch_secs();

}  // namespace talvo
