#include "common/records/history.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "common/base/atomic_write.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool valid_id(std::string_view id) {
    return validate_agent_id(id).has_value();
}

std::optional<Json> read_json(const fs::path& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = parse_json_strict(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The member as an array, else an empty one.
Json member_list(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : Json::array();
}

// The member as a text; a missing member or one of another type reads as the empty text.
std::string member_text(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_text_equal(const Json& object, std::string_view key, std::string_view value) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

Json fresh_tracked_object(std::string_view agent_id) {
    Json object = Json::object();
    object["agent_id"] = std::string(agent_id);
    object["last_started"] = "";
    object["last_machine_name"] = "";
    object["machine_history"] = Json::array();
    object["project_history"] = Json::array();
    object["last_project_name"] = nullptr;
    return object;
}

// Normalises the list and upserts every name; true when that changed it.
bool merge_projects(Json& list, const std::vector<std::string>& names, const std::optional<std::string>& branch,
                    std::string_view now) {
    const Json before = list;
    normalize_legacy_strings_to_objects(list, now);
    for (const auto& name : names) append_history_entry(list, name, branch, now);
    return list != before;
}

}  // namespace

bool append_history_entry(Json& list, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now) {
    for (auto& entry : list) {
        if (!entry.is_object() || !is_text_equal(entry, "name", name)) continue;
        entry["last_seen"] = std::string(now);
        if (branch) entry["branch"] = *branch;
        return true;
    }
    Json entry = Json::object();
    entry["name"] = std::string(name);
    if (branch) entry["branch"] = *branch;
    entry["first_seen"] = std::string(now);
    entry["last_seen"] = std::string(now);
    list.push_back(std::move(entry));
    return true;
}

void normalize_legacy_strings_to_objects(Json& list, std::string_view ts) {
    if (!list.is_array()) return;
    std::set<std::string, std::less<>> names;
    for (const auto& entry : list)
        if (entry.is_object())
            if (const auto it = entry.find("name"); it != entry.end() && it->is_string())
                names.insert(it->get<std::string>());
    Json out = Json::array();
    for (auto& entry : list) {
        if (!entry.is_string()) {
            out.push_back(std::move(entry));
            continue;
        }
        std::string name = entry.get<std::string>();
        if (names.contains(name)) continue;
        Json object = Json::object();
        object["name"] = name;
        object["branch"] = "";
        object["first_seen"] = std::string(ts);
        object["last_seen"] = std::string(ts);
        out.push_back(std::move(object));
        names.insert(std::move(name));
    }
    list = std::move(out);
}

bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger, const std::vector<std::string>& names,
                             const std::optional<std::string>& branch) {
    if (!valid_id(agent_id)) return false;
    const std::string machine = hostname();
    const std::string now = now_iso_utc();
    (void)ensure_agent_worktree(agent_id);

    const fs::path path = tracked_agent_info_path(agent_id);
    Json record = fresh_tracked_object(agent_id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        std::optional<Json> value;
        if (const auto text = read_file(path))
            if (auto parsed = parse_json_strict(*text)) value = std::move(*parsed);
        if (value) {
            record = std::move(*value);
        } else {
            // A record that does not read is kept for a person to look at, never overwritten; the
            // record starts afresh.
            fs::rename(path, path.parent_path() / fmt::format("info.json.unreadable-{}", unique_stamp()), ec);
            if (ec) return false;
        }
    }
    if (!record.is_object()) return false;

    bool changed = false;
    if (!is_text_equal(record, "agent_id", agent_id)) {
        record["agent_id"] = std::string(agent_id);
        changed = true;
    }
    if ((trigger == "boot" || trigger == "migrate") && member_text(record, "last_started") != now) {
        record["last_started"] = now;
        changed = true;
    }
    if (member_text(record, "last_machine_name") != machine) {
        record["last_machine_name"] = machine;
        changed = true;
    }
    Json machines = member_list(record, "machine_history");
    const Json machines_before = machines;
    append_history_entry(machines, machine, std::nullopt, now);
    if (machines != machines_before) {
        record["machine_history"] = std::move(machines);
        changed = true;
    }
    if ((trigger == "commune" || trigger == "signoff" || trigger == "migrate") && !names.empty()) {
        if (!is_text_equal(record, "last_project_name", names.front())) {
            record["last_project_name"] = names.front();
            changed = true;
        }
        Json projects = member_list(record, "project_history");
        if (merge_projects(projects, names, branch, now)) {
            record["project_history"] = std::move(projects);
            changed = true;
        }
    }
    if (!changed) return false;
    return atomic_write_string(path, dump_compact(record)).has_value();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
    if (!valid_id(agent_id)) return std::nullopt;
    if (const auto text = read_file(tracked_agent_info_path(agent_id)))
        if (const auto info = read_tracked_agent_info(*text))
            return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
    const auto perch = read_json(info_file(agent_id));
    if (!perch) return std::nullopt;
    TrackedAgentSummary summary;
    if (perch->is_object()) summary.last_started = member_text(*perch, "started");
    summary.last_machine_name = hostname();
    if (perch->is_object()) {
        const Json list = member_list(*perch, "project_history");
        if (!list.empty()) {
            const Json& first = list.front();
            std::string name;
            if (first.is_string())
                name = first.get<std::string>();
            else if (first.is_object())
                name = member_text(first, "name");
            if (!name.empty()) summary.last_project_name = std::move(name);
        }
    }
    return summary;
}

void write_last_commune_epoch(std::string_view agent_id, std::uint64_t epoch_secs) {
    if (!valid_id(agent_id)) return;
    (void)atomic_write_string(last_commune_epoch_path(agent_id), std::to_string(epoch_secs));
}

void write_last_commune_epoch_now(std::string_view agent_id) {
    write_last_commune_epoch(agent_id, static_cast<std::uint64_t>(now_epoch_secs()));
}

}  // namespace talvo
