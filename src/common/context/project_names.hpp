// Project names and the project-level settings.
//
// A project name is the name of a folder exactly as the file system spells it: the nearest folder,
// from a given folder upwards, that holds an entry named ".git" (a folder in a repository, a file
// in a worktree). The tracked store's root is itself such a folder, named "tracked": a "tracked"
// found from inside it is no project.
//
// Context file layout read by read_context_body_stripped: an optional front matter (a first line
// "---", at most 10 lines, a closing "---" line), then an optional precedence marker line beginning
// with "<!-- qel:source=", then the body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace talvo {

inline constexpr std::string_view PRECEDENCE_MARKER_PREFIX = "<!-- qel:source=";
inline constexpr std::int64_t DEFAULT_ROUTE_GUARD_WINDOW_SECS = 60;

// The name of the nearest folder, from `dir` (used as given: neither made absolute nor resolved)
// upwards, holding an entry ".git"; std::nullopt without one, or when that folder has no name that
// is valid UTF-8 (a root, ".", "..").
std::optional<std::string> find_git_ancestor(const std::filesystem::path& dir);

// find_git_ancestor, except that "tracked" found from inside the tracked root is none.
std::optional<std::string> project_name_from_cwd_path(const std::filesystem::path& dir);

// True when the path (resolved when it can be) is the tracked root or lies below it.
bool is_inside_psyche_dir(const std::filesystem::path& path);

// The project names of the current directory: its git ancestor's name, then the origin remote's
// base name when that differs; outside a repository the current directory's own name. Empty when
// the current directory cannot be read.
std::vector<std::string> derive_current_repo_names();

// The first of derive_current_repo_names, without asking git for the remote unless the git
// ancestor has no usable name.
std::optional<std::string> first_current_repo_name();

// parse_remote_basename of `git -C DIR remote get-url origin` (through run_git, within
// RUN_GIT_LIMIT); std::nullopt when git cannot be started, fails, does not answer in time or
// prints ill-formed UTF-8.
std::optional<std::string> git_remote_origin_url(const std::filesystem::path& dir);

// The last part of a remote address: after the last "/", then after the last ":", without one
// trailing ".git"; std::nullopt when that leaves nothing.
std::optional<std::string> parse_remote_basename(std::string_view address);

// project_name_from_cwd_path of the `cwd` recorded in the perch's info.json; std::nullopt for an id
// that validate_agent_id refuses, a missing or unreadable record, or one without `cwd`.
std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view perch_id);

// `route_guard_window_secs` of ".planning/config.json" in the current directory when it is a whole
// number that fits 64 signed bits (0 and negative numbers included); else 60.
std::int64_t read_route_guard_window_secs();

// The offset just past the front matter at the head of a context file's text: the text begins with
// "---\n", the first "\n---\n" after those four bytes closes the block, and at most 10 lines (line
// feeds plus one) stand between the fences. std::nullopt for a text without such a block; carriage
// returns are no line ends here.
std::optional<std::size_t> front_matter_end(std::string_view text);

// A name that stands for exactly one folder inside another: not empty, not "." or "..", and
// without "/" or a backslash.
bool is_single_folder_name(std::string_view name);

// The context file's text without its precedence marker line (only as the first line, or as the
// first line after a front matter of at most 10 lines); the read error for a missing file or text
// that is not UTF-8.
Result<std::string> read_context_body_stripped(const std::filesystem::path& path);

}  // namespace talvo
