/*
 * Builds the picker's JSON from the project's agent list and the state of the perches. Without a
 * name, the valid listed agents are split into online and offline, and the number offline decides
 * which kind is built. With a name, that list is combined with a scan of the perch records to tell
 * where the agent is known. Everything is read again on each call, and folders are made canonical
 * where possible before they are compared, so links to one place count as the same folder.
 */
#include "common/live/pick_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/time_texts.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/perches.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Limits only the selectable options; the pick and prompt-new kinds still name every entry in
// body_addendum.
constexpr std::size_t MAX_OPTIONS = 3;
// 52, a "-" and the longest starter name ("bug-handler") make 64, the longest agent id.
constexpr std::size_t MAX_PREFIX = 52;

struct Starter {
    std::string_view name;
    std::string_view description;
};
// Order matters: the first three become selectable options, the others appear only in the text of
// the full pool. A name longer than "bug-handler" would call for a smaller MAX_PREFIX.
constexpr std::array<Starter, 10> STARTERS{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// Canonicalizing fails for a folder that no longer exists; the path then stays as written, so a
// comparison with it is by its recorded text.
fs::path canonical_or_as_is(const fs::path& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    return ec ? path : canon;
}

// The current directory made canonical; empty when it cannot be read.
fs::path current_folder() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // An empty result equals no recorded folder that has text, so perches with such a folder then
    // count as being elsewhere.
    return ec ? fs::path{} : canonical_or_as_is(cwd);
}

// The last component of a recorded folder as written, trailing separators ignored; none for a
// root, "." or "..".
std::optional<std::string> last_component(const std::string& folder) {
    // "/home/u/proj//" gives "proj". The size test keeps a lone "/" from being trimmed to nothing;
    // its file name is empty and so yields none.
    std::string_view text = folder;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    std::string name = path_to_utf8(utf8_to_path(text).filename());
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<PerchRecord> read_flat_record(std::string_view id) {
    auto info = read_perch_record(perch_dir(id));
    if (!info) return std::nullopt;
    return std::move(*info);
}

Json option(std::string label, std::string description) {
    Json o = Json::object();
    o["label"] = std::move(label);
    o["description"] = std::move(description);
    return o;
}

// Keys are added in the order in which they are to appear, so a caller that needs body_addendum
// sets it afterwards and it comes last.
Json menu(std::string_view kind, std::string_view question) {
    Json spec = Json::object();
    spec["kind"] = kind;
    spec["header"] = "Agent";
    spec["question"] = question;
    spec["options"] = Json::array();
    return spec;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Equal times fall back to the id, because std::sort does not keep the order of equal elements.
// Agents whose time did not parse carry 0 and come after those with a positive time.
void newest_first(std::vector<PickAgent>& agents) {
    std::sort(agents.begin(), agents.end(), [](const PickAgent& a, const PickAgent& b) {
        return a.active_secs != b.active_secs ? a.active_secs > b.active_secs : a.id < b.id;
    });
}

// The listed ids that are valid agent ids, in file order.
std::vector<agent_ids::AgentEntry> valid_listed_agents() {
    std::vector<agent_ids::AgentEntry> out;
    // The loop binds to a member of the returned temporary, which keeps the whole temporary alive
    // until the loop ends, so its entries can be moved out.
    for (auto& entry : agent_ids::read_project_local().ids)
        if (validate_agent_id(entry.id)) out.push_back(std::move(entry));
    return out;
}

}  // namespace

// An empty string is still a name: it goes to the resolve kind and comes back there as an invalid
// id.
Json build_spec(const std::optional<std::string>& name) {
    return name ? build_resolve_spec(*name) : build_no_arg_spec();
}

Json build_no_arg_spec() {
    const auto listed = valid_listed_agents();
    if (listed.empty()) return build_prompt_new_spec();
    const std::int64_t now = unix_now().value_or(0);
    const fs::path here = current_folder();
    std::vector<PickAgent> live;
    std::vector<PickAgent> offline;
    for (const auto& entry : listed) {
        PickAgent agent{entry.id, iso_to_epoch(entry.last_active)};
        (is_perch_online(entry.id) ? live : offline).push_back(std::move(agent));
    }
    newest_first(live);
    newest_first(offline);
    // The list is not empty here, so no offline agent means at least one live one. With three live
    // and one offline the result is auto for the offline one; with two offline it is pick, and the
    // live ones are left out.
    if (offline.empty()) return build_all_live_spec(live, now, here);
    if (offline.size() == 1) return build_auto_spec(offline.front().id);
    return build_pick_list_spec(offline, now);
}

Json build_auto_spec(std::string_view id) {
    Json spec = Json::object();
    spec["kind"] = "auto";
    spec["id"] = id;
    return spec;
}

Json build_all_live_spec(const std::vector<PickAgent>& live, std::int64_t now_secs, const fs::path& current_folder) {
    Json spec =
        menu("all-live", "All known agents in this repo are currently live. Fork one or type a fresh name in Other.");
    for (std::size_t i = 0; i < live.size() && i < MAX_OPTIONS; ++i) {
        const auto& agent = live[i];
        // "this repo" is also the answer when the perch record is missing or names no folder.
        const char* where = perch_is_in_this_repo(agent.id, current_folder) ? "this repo" : "other repo";
        spec["options"].push_back(
            option(fmt::format("Fork {}", agent.id),
                   fmt::format("live ({}, {})", relative_time(agent.active_secs, now_secs), where)));
    }
    return spec;
}

Json build_pick_list_spec(const std::vector<PickAgent>& offline, std::int64_t now_secs) {
    Json spec = menu("pick", "Which agent to launch?");
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        const std::string age = relative_time(offline[i].active_secs, now_secs);
        if (i < MAX_OPTIONS) spec["options"].push_back(option(offline[i].id, age));
        lines.push_back(fmt::format("- {} — {}", offline[i].id, age));
    }
    spec["body_addendum"] =
        fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)", join_lines(lines));
    return spec;
}

// In a folder named "shop.api" the prefix is "shopapi" and the first label "shopapi-bug-handler";
// without a prefix the bare starter name is offered.
Json build_prompt_new_spec() {
    const auto prefix = current_repo_prefix();
    Json spec = menu("prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.");
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < STARTERS.size(); ++i) {
        const auto& starter = STARTERS[i];
        std::string label = prefix ? fmt::format("{}-{}", *prefix, starter.name) : std::string(starter.name);
        lines.push_back(fmt::format("- {} — {}", label, starter.description));
        // The label is moved away here, so the line for the full pool has to be formatted first.
        if (i < MAX_OPTIONS) spec["options"].push_back(option(std::move(label), std::string(starter.description)));
    }
    // The doubled braces are fmt's escape and print as {1,64}.
    spec["body_addendum"] = fmt::format(
        "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
        "Full starter pool:\n{}\n\n(Or type any other ID — must match [A-Za-z0-9_-]{{1,64}}.)",
        join_lines(lines));
    return spec;
}

Json build_resolve_spec(std::string_view name) {
    Json spec = Json::object();
    spec["kind"] = "resolve";
    spec["name"] = name;
    // The refusal fills in the same keys as a normal answer, plus error, so a reader finds them in
    // both cases. It returns before the list or the perches are read.
    if (auto valid = validate_agent_id(name); !valid) {
        spec["error"] = fmt::format("invalid id: {}", valid.error().message);
        spec["in_this_repo_history"] = false;
        spec["live"] = false;
        spec["other_repos"] = Json::array();
        return spec;
    }
    const auto listed = valid_listed_agents();
    const bool in_history =
        std::any_of(listed.begin(), listed.end(), [&](const agent_ids::AgentEntry& e) { return e.id == name; });
    const fs::path here = current_folder();
    bool live = false;
    std::vector<std::string> other_repos;
    const auto add_once = [&](std::string repo) {
        if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end())
            other_repos.push_back(std::move(repo));
    };
    // Perches are matched by the agent id in their record, not by their own id, and worker perches
    // are passed over. One matching perch online is enough for live.
    for (const auto& entry : enumerate_perches()) {
        if (is_worker_perch(entry.id) || entry.info.talvo_id != name) continue;
        if (is_perch_online(entry.id)) live = true;
        if (entry.info.cwd) {
            // Only the last folder component is reported, so two different folders that are both
            // called "api" give one entry.
            if (canonical_or_as_is(*entry.info.cwd) != here)
                if (auto repo = last_component(*entry.info.cwd)) add_once(std::move(*repo));
        } else if (!in_history) {
            add_once("<unknown>");
        }
    }
    spec["in_this_repo_history"] = in_history;
    spec["live"] = live;
    spec["other_repos"] = other_repos;
    return spec;
}

std::optional<std::string> repo_prefix(std::string_view folder_name) {
    std::string kept;
    // Characters that do not fit are dropped, not replaced: "my app" becomes "myapp". Each kept
    // character is one ASCII byte, so the limit cannot split a character.
    for (const char c : folder_name)
        if (is_agent_id_char(c) && kept.size() < MAX_PREFIX) kept += c;
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::optional<std::string> current_repo_prefix() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    const std::string name = path_to_utf8(cwd.filename());
    // The name is empty when the current directory is the root.
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return repo_prefix(name);
}

bool perch_is_in_this_repo(std::string_view id, const fs::path& current_folder) {
    // An invalid id is answered before perch_dir is given it to build a path.
    if (!validate_agent_id(id)) return true;
    const auto info = read_flat_record(id);
    if (!info || !info->cwd) return true;
    return canonical_or_as_is(*info->cwd) == current_folder;
}

std::string pick_spec_json(const std::optional<std::string>& name) {
    return dump_compact(build_spec(name));
}

}  // namespace talvo
