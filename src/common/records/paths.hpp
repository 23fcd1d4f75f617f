// Where everything lives: the home directory, its fixed folders, every perch path, the tracked
// store's paths and the host's transcript folders.
//
// Layout under the home directory (HOMEDIR):
//   talvery/                      perch directory (.registry, .session-cache)
//   talvery/ID/                   flat perch: info.json, ready, inbox/, spool.db, .has-messages,
//                                 .last-commune-epoch, .working-counter, wrapper-state.json, ...
//   talvery/AGENT/nested/CHILD/   nested perch of an agent's Psyche or worker
//   psyches/tracked/              tracked store: seed, agents/ID, projects/NAME, echo-input-EPOCH.jsonl
//   status/ suppressions/ pulses/ bin/ logs/ last-seen-version.json
//
// Every call resolves the home afresh from the environment. The getters only compute paths: they
// create nothing and never stop the process. The ensure_* routines create a fixed folder (0700,
// with missing parents) and give a fixed text when that fails; the dispatcher runs
// ensure_talvery_dir() before a command starts, so the home and the perch directory exist below
// it, and reports its error in the getters' place. The home, every fixed folder, the perch
// directory and every perch folder must be the user's own (check_own_folder): a folder of another
// user, or one that others may write into, is never written into nor read from, since they could
// read or forge the messages, alarms and context kept there; the ensure_* routines give the
// "UNSAFE_FOLDER: " text then, and existing_talvery_dir() names none. No routine here creates a
// perch folder or anything below the tracked root. Ids are joined verbatim as one component: ids
// from outside must pass validate_agent_id first.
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

// The home directory: QEL_HOME when set and not empty, else platform_default(). Creates nothing.
Result<fs::path> resolve_qel_home();
// The platform's default home: LOCALAPPDATA/qel, else USERPROFILE/AppData/Local/qel, else
// XDG_DATA_HOME/qel, else HOME/.local/share/qel; "LOCALAPPDATA or USERPROFILE must be set on
// Windows" when none of them is set.
Result<fs::path> platform_default();
// resolve_qel_home()'s path, for the getters below. A command the dispatcher prepared has a home
// that can be named; where none can be named this throws std::runtime_error with the error's text
// (a hook's guard takes it as one more failure to keep quiet about).
fs::path qel_home();
// The home, created when missing: "Failed to create QEL_HOME directory" (or "... qel home
// directory" for the default home) when that fails; resolve_qel_home()'s error when none is named;
// check_own_folder's when it is another user's or open to others.
Result<fs::path> ensure_qel_home();
// The home directory's path when one can be named; creates nothing.
std::optional<fs::path> named_qel_home();
// Nothing when the home, the perch directory and every other fixed folder that exist are the
// user's own; else resolve_qel_home()'s error or check_own_folder's for the first that is not.
// Creates nothing (for the hooks, which stay silent and write nothing where it fails).
Status check_home_folders();
// The perch directory when it exists and check_home_folders() holds; creates nothing (for the
// hooks, which must stay silent where no home can be named, none was made yet or it is not to be
// trusted).
std::optional<fs::path> existing_talvery_dir();
fs::path talvery_dir();
// The home and the perch directory, created when missing, and checked with every other fixed
// folder that exists (psyches, psyches/tracked, status, pulses, bin, logs, suppressions) to be the
// user's own: ensure_qel_home()'s error, "Failed to create talvery directory" or
// check_own_folder's for the first folder that is not. The dispatcher runs it once before a
// command, so that nothing of a home another user can change is read or written.
Result<fs::path> ensure_talvery_dir();

// Nothing for a folder that is the effective user's own or missing; else "UNSAFE_FOLDER: {path}"
// and why ("belongs to another user", "can be written by other users", "is not a folder").
Status check_own_folder(const fs::path& path);
// check_own_folder of each folder from `root` (left out: it is checked on its own) down to `path`,
// which lies below it.
Status check_own_folders_below(const fs::path& root, const fs::path& path);
fs::path psyche_dir();
fs::path tracked_root();
fs::path status_dir();
fs::path pulse_dir();
fs::path bin_dir();
// HOMEDIR/logs: the wrapper logs and logs/previous.
fs::path logs_dir();
// Each fixed folder, created with the home when missing: "Failed to create psyche directory",
// "... status directory", "... pulse directory", "... logs directory" or ensure_qel_home()'s
// error. A folder on the way that is another user's or open to others
// gives check_own_folder's error; something that is no folder is returned as it is (what is
// written below it then fails).
Result<fs::path> ensure_psyche_dir();
Result<fs::path> ensure_status_dir();
Result<fs::path> ensure_pulse_dir();
Result<fs::path> ensure_logs_dir();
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

// The host's transcript root: CLAUDE_CONFIG_DIR/projects, else USERPROFILE/.claude/projects, else
// HOME/.claude/projects; "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset" when none
// is set. Creates nothing.
Result<fs::path> claude_projects_root();
// The host's folder name for a working directory: every character that is not an ASCII letter,
// digit or "-" becomes one "-" (per character, not per byte).
std::string encode_project_path(const fs::path& path);
// The path's text with "/" for "\" and the verbatim prefix "//?/" removed.
std::string to_forward_slash(const fs::path& path);
// "{nanoseconds since 1970}-{pid}", unique to this call.
std::string unique_stamp();

}  // namespace talvo
