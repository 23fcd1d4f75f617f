/*
 * Builds the text of two perch listings from what enumerate_perches finds at each call. The full
 * listing takes a sorted snapshot, narrows it by online state, then by live agents, then by the
 * current repository, and prints the rest grouped by parent. Each filter sees only what the one
 * before it left, so their order decides which nested perches survive. The listing of working
 * perches uses none of these filters: it reads the perches directly and prints bare ids.
 */
#include "talvo/perch_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "common/records/perches.hpp"
#include "common/records/project_names.hpp"
#include "common/fabric/spool.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

std::vector<ListEntry> listed_entries() {
    std::vector<ListEntry> out;
    for (auto& perch : enumerate_perches()) {
        // Must be asked before the next statement moves the perch's members away.
        const bool online = is_perch_online(perch);
        out.push_back(ListEntry{std::move(perch.id), std::move(perch.path), std::move(perch.info), online,
                                std::move(perch.record_text)});
    }
    // The path breaks ties between perches that share an id, so the output does not depend on the
    // order of enumeration.
    std::sort(out.begin(), out.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.id != b.id ? a.id < b.id : a.path < b.path; });
    return out;
}

bool worked_in(const ListEntry& entry, const std::vector<std::string>& names) {
    return std::any_of(entry.info.project_history.begin(), entry.info.project_history.end(),
                       [&names](const ProjectHistoryEntry& project) {
                           return std::find(names.begin(), names.end(), project.name) != names.end();
                       });
}

// The record as its file holds it (members unknown to this version included).
std::string stored_record(const ListEntry& entry) {
    // Text that does not parse falls back to a record written from the members already read, so
    // the info.json line is printed either way.
    if (auto json = parse_json_strict(entry.record_text)) return dump_compact(*json);
    return write_info_json(entry.info);
}

// The spool lies in the flat folder named after the id, nested perches included; a perch that
// never received a message has none, and listing must not create one.
std::string pending_text(const ListEntry& entry) {
    const fs::path root = talvery_dir();
    std::error_code ec;
    // With ec passed, a failed check does not throw but gives false, and the count then reads 0.
    if (!fs::exists(perch_spool_path(root, entry.id), ec)) return "0";
    const auto count = pending_count(entry.id, root);
    return count ? std::to_string(*count) : std::string("unknown");
}

void append_entry(std::string& out, const ListEntry& entry, std::string_view indent, std::string_view prefix,
                  ListDetail detail) {
    // An offline orphan x prints as "ORPHAN-OFFLINE:x"; for a child the indent also shifts the
    // detail lines, which stand two spaces deeper still.
    out += fmt::format("{}{}{}:{}\n", indent, prefix, perch_tag(entry), entry.id);
    if (detail == ListDetail::terse) return;
    out += fmt::format("{}  info.json: {}\n", indent, stored_record(entry));
    out += fmt::format("{}  pending: {}\n", indent, pending_text(entry));
}

}  // namespace

// An offline perch is tagged OFFLINE whatever state its record still holds. Otherwise the state's
// text is put in capitals, touching only a to z and so independent of the locale: 'w' is 119 - 97
// + 65 = 87, which is 'W'.
std::string perch_tag(const ListEntry& entry) {
    if (!entry.online) return "OFFLINE";
    std::string tag(perch_state_text(entry.info.state));
    for (char& c : tag) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return tag;
}

std::string list_perches(const ListOptions& options) {
    std::vector<ListEntry> entries = listed_entries();
    std::erase_if(entries, [&options](const ListEntry& entry) {
        return entry.online ? !shows_online(options.mode) : !shows_offline(options.mode);
    });
    if (options.selves == SelfKind::live_agents) {
        // The agents are gathered in a pass of their own, since a nested perch can sort before its
        // Self. A Self already dropped by the mode is not among them, so its nested perches go
        // too.
        std::set<std::string> agents;
        for (const auto& entry : entries)
            if (!is_nested_perch(entry.path) && entry.info.state == PerchState::Live) agents.insert(entry.id);
        std::erase_if(entries, [&](const ListEntry& entry) {
            if (!is_nested_perch(entry.path)) return !agents.contains(entry.id);
            const auto parent = nested_parent_id(entry.path);
            return !(parent && agents.contains(*parent));
        });
    }
    if (options.here == HereFilter::on) {
        // A Psyche or worker records no history of its own: it follows its Self.
        const auto names = derive_current_repo_names();
        std::set<std::string> kept_selves;
        for (const auto& entry : entries)
            if (!is_nested_perch(entry.path) && worked_in(entry, names)) kept_selves.insert(entry.id);
        std::erase_if(entries, [&](const ListEntry& entry) {
            if (!is_nested_perch(entry.path)) return !kept_selves.contains(entry.id);
            const auto parent = nested_parent_id(entry.path);
            // A nested perch stays through its parent or through a matching history of its own;
            // without a parent id only its own history can keep it.
            return !(parent && kept_selves.contains(*parent)) && !worked_in(entry, names);
        });
    }
    const auto grouped = group_by_parent(std::move(entries));
    std::string out;
    for (const auto& group : grouped.groups) {
        append_entry(out, group.self_perch, "", "", options.detail);
        for (const auto& child : group.children) append_entry(out, child, "  ", "", options.detail);
    }
    for (const auto& orphan : grouped.orphans) append_entry(out, orphan, "", "ORPHAN-", options.detail);
    return out;
}

// Without an agent id this lists each ready perch in the Working state, top-level ones included;
// with one, only the perches nested under that id. A nested perch without a parent id compares
// unequal to the given id and is left out.
std::string list_working_perches(const std::optional<std::string>& agent_id) {
    std::vector<std::string> ids;
    for (const auto& perch : enumerate_perches()) {
        if (perch.info.state != PerchState::Working) continue;
        if (!perch.ready()) continue;
        if (agent_id && (!is_nested_perch(perch.path) || nested_parent_id(perch.path) != *agent_id)) continue;
        ids.push_back(perch.id);
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += fmt::format("WORKING:{}\n", id);
    return out;
}

}  // namespace talvo
