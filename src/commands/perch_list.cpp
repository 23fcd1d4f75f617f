#include "commands/perch_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <set>

#include "common/context/project_names.hpp"
#include "common/records/paths.hpp"
#include "common/records/perches.hpp"
#include "common/fabric/spool.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// One enumerated perch as the listing sorts, filters and groups it: light to move, the entry
// itself stays where the enumeration put it.
struct Listed {
    std::string id;
    std::reference_wrapper<const fs::path> path;
    const PerchEntry* perch;
    bool online;
};

// Sorted by id, then path. For the verbose form each entry's record_text holds the record as
// stored, in compact form.
std::vector<Listed> listed_entries(const std::vector<PerchEntry>& perches) {
    std::vector<Listed> out;
    out.reserve(perches.size());
    for (const auto& perch : perches) out.push_back(Listed{perch.id, perch.path, &perch, is_perch_online(perch)});
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        return a.id != b.id ? a.id < b.id : a.path.get() < b.path.get();
    });
    return out;
}

bool worked_in(const Listed& entry, const std::vector<std::string>& names) {
    const auto& history = entry.perch->info.project_history;
    return std::any_of(history.begin(), history.end(), [&names](const ProjectHistoryEntry& project) {
        return std::find(names.begin(), names.end(), project.name) != names.end();
    });
}

// "TAG" of a perch as every form writes it.
std::string tag_of(const Listed& entry) {
    if (!entry.online) return "OFFLINE";
    std::string tag(perch_state_text(entry.perch->info.state));
    for (char& c : tag) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return tag;
}

// One printed entry: its lines are indented so, and its tag has this before it.
struct Printed {
    const Listed* entry;
    std::string_view indent;
    std::string_view prefix;
};

std::string pending_text(const Result<std::int64_t>& count) {
    return count ? std::to_string(*count) : std::string("unknown");
}

}  // namespace

std::string list_perches(const ListOptions& options) {
    const bool verbose = options.detail == ListDetail::verbose;
    const auto perches = enumerate_perches(verbose ? RecordText::compact : RecordText::none);
    std::vector<Listed> entries = listed_entries(perches);
    std::erase_if(entries, [&options](const Listed& entry) {
        return entry.online ? !shows_online(options.mode) : !shows_offline(options.mode);
    });
    if (options.selves == SelfKind::live_agents) {
        std::set<std::string> agents;
        for (const auto& entry : entries)
            if (!is_nested_perch(entry.path) && entry.perch->info.state == PerchState::Live) agents.insert(entry.id);
        std::erase_if(entries, [&](const Listed& entry) {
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
        std::erase_if(entries, [&](const Listed& entry) {
            if (!is_nested_perch(entry.path)) return !kept_selves.contains(entry.id);
            const auto parent = nested_parent_id(entry.path);
            return !(parent && kept_selves.contains(*parent)) && !worked_in(entry, names);
        });
    }
    const auto grouped = group_by_parent(std::move(entries));
    std::vector<Printed> printed;
    for (const auto& group : grouped.groups) {
        printed.push_back(Printed{&group.self_perch, "", ""});
        for (const auto& child : group.children) printed.push_back(Printed{&child, "  ", ""});
    }
    for (const auto& orphan : grouped.orphans) printed.push_back(Printed{&orphan, "", "ORPHAN-"});

    std::vector<Result<std::int64_t>> pending;
    if (verbose) {
        std::vector<std::string> ids;
        ids.reserve(printed.size());
        for (const auto& p : printed) ids.push_back(p.entry->id);
        // The spool lies in the flat folder named after the id, nested perches included; a perch
        // that never received a message has none, and listing must not create one.
        pending = pending_counts(ids, talvery_dir());
    }
    std::string out;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const auto& [entry, indent, prefix] = printed[i];
        out += fmt::format("{}{}{}:{}\n", indent, prefix, tag_of(*entry), entry->id);
        if (!verbose) continue;
        // The record as its file holds it (members unknown to this version included).
        out += fmt::format("{}  info.json: {}\n", indent, entry->perch->record_text);
        out += fmt::format("{}  pending: {}\n", indent, pending_text(pending[i]));
    }
    return out;
}

std::string list_working_perches(const std::optional<std::string>& agent_id) {
    std::vector<std::string> ids;
    for (const auto& perch : enumerate_perches(RecordText::none)) {
        if (perch.info.state != PerchState::Working) continue;
        if (!perch.was_ready) continue;
        if (agent_id && (!is_nested_perch(perch.path) || nested_parent_id(perch.path) != *agent_id)) continue;
        ids.push_back(perch.id);
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += fmt::format("WORKING:{}\n", id);
    return out;
}

}  // namespace talvo
