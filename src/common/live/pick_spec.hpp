// The agent picker's specification: the JSON value that tells the host plugin what to ask when
// the user launches a live agent without naming one (and, with a name, what is known of it).
//
// Kinds and their keys, in this order (compact JSON keeps it):
//   auto        kind, id                                    exactly one listed agent is offline
//   pick        kind, header, question, options, body_addendum   two or more are offline
//   all-live    kind, header, question, options             every listed agent is online
//   prompt-new  kind, header, question, options, body_addendum   the project lists no agent
//   resolve     kind, name, in_this_repo_history, live, other_repos
//               (an invalid name: kind, name, error, in_this_repo_history, live, other_repos)
// options: at most three {"label", "description"} objects. The agents come from the current
// directory's .claude/LIVE_AGENT_IDS.json; an entry whose id is not a valid agent id is never
// offered (the file may come with a cloned repository). Building reads files and perch state,
// writes nothing and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"

namespace talvo {

// A listed agent with its last activity in UNIX seconds (0 when its time does not parse).
struct PickAgent {
    std::string id;
    std::int64_t active_secs = 0;
};

// With a name the resolve specification, else the no-argument one.
Json build_spec(const std::optional<std::string>& name);
// auto, all-live, pick or prompt-new for the current directory's project.
Json build_no_arg_spec();
Json build_auto_spec(std::string_view id);
// Options from the first three agents, in the order given.
Json build_all_live_spec(const std::vector<PickAgent>& live, std::int64_t now_secs,
                         const std::filesystem::path& current_folder);
Json build_pick_list_spec(const std::vector<PickAgent>& offline, std::int64_t now_secs);
// The starter pool, each name prefixed with current_repo_prefix() when there is one.
Json build_prompt_new_spec();
Json build_resolve_spec(std::string_view name);

// The ASCII letters, digits, "-" and "_" of a folder name, at most 52 of them; none when none.
std::optional<std::string> repo_prefix(std::string_view folder_name);
// repo_prefix of the current directory's own name; none when it cannot be had as UTF-8 text.
std::optional<std::string> current_repo_prefix();

// Whether the agent's flat perch was started in `current_folder` (both made canonical). A perch
// whose record is missing, unreadable or without a folder counts as this repository's.
bool perch_is_in_this_repo(std::string_view id, const std::filesystem::path& current_folder);

// build_spec as compact JSON, without a line feed: what `live pick-spec [--resolve NAME]` prints.
std::string pick_spec_json(const std::optional<std::string>& name);

}  // namespace talvo
