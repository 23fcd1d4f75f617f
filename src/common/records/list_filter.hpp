// The selection mode of the perch listings and the grouping of nested perches under their Self.
// Nothing here touches a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/perch.hpp"
#include "common/records/records.hpp"

namespace talvo {

enum class ListMode : std::uint8_t { Online, All, Offline };

// Offline when `offline` is set (whatever `all` says); else All when `all` is set; else Online.
ListMode list_mode_from_flags(bool all, bool offline);
bool shows_online(ListMode mode);
bool shows_offline(ListMode mode);

// One perch as a listing describes it. Grouping reads only `id` and `path`; the rest is carried.
struct ListEntry {
    std::string id;
    std::filesystem::path path;
    PerchRecord info;
    bool online = false;
    std::string record_text;  // info.json as read, for the verbose listing
};

template <class Entry = ListEntry>
struct BasicPerchGroup {
    Entry self_perch;
    std::vector<Entry> children;  // its Psyche and workers, in input order
};

template <class Entry = ListEntry>
struct BasicGroupedPerches {
    std::vector<BasicPerchGroup<Entry>> groups;  // one per flat perch, in input order
    std::vector<Entry> orphans;                  // nested perches whose Self is not in the input
};

using PerchGroup = BasicPerchGroup<>;
using GroupedPerches = BasicGroupedPerches<>;

// Groups nested perches under the flat perch named by their path (never by their record). Works
// for any entry type with `id` and `path` members; the order of the input is kept, nothing sorted.
// When two flat entries share an id, children go to the later one.
template <class Entry>
BasicGroupedPerches<Entry> group_by_parent(std::vector<Entry> entries) {
    BasicGroupedPerches<Entry> out;
    std::vector<Entry> nested;
    std::map<std::string, std::size_t> index;
    for (auto& entry : entries) {
        if (is_nested_perch(entry.path)) {
            nested.push_back(std::move(entry));
            continue;
        }
        index[entry.id] = out.groups.size();
        out.groups.push_back(BasicPerchGroup<Entry>{std::move(entry), {}});
    }
    for (auto& entry : nested) {
        const auto parent = nested_parent_id(entry.path);
        const auto it = parent ? index.find(*parent) : index.end();
        if (it != index.end())
            out.groups[it->second].children.push_back(std::move(entry));
        else
            out.orphans.push_back(std::move(entry));
    }
    return out;
}

}  // namespace talvo
