/*
 * Edits project history lists as raw JSON and stores the time of an agent's last commune.
 * merge_project_names is the way in for lists: it first turns old bare strings into objects, then
 * upserts each name, and compares the result with a copy to tell whether the list changed. The
 * order matters, because the upsert matches objects only and would add a second entry beside a
 * bare string of the same name.
 */
#include "common/records/history.hpp"

#include <set>

#include "common/base/atomic_write.hpp"
#include "common/base/clock.hpp"
#include "common/base/time_texts.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool valid_id(std::string_view id) {
    return validate_agent_id(id).has_value();
}

// A missing key or a value that is not a string answers false, so get_ref is reached only for the
// type it needs.
bool is_text_equal(const Json& object, std::string_view key, std::string_view value) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

bool append_history_entry(Json& list, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now) {
    for (auto& entry : list) {
        if (!entry.is_object() || !is_text_equal(entry, "name", name)) continue;
        entry["last_seen"] = std::string(now);
        // Without a branch the stored one stays as it was; it is not cleared.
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
    // Names of objects are gathered from the whole list first, so a string is dropped even when
    // its object stands later. Example: ["a", {"name": "a"}, "b", "b"] keeps the object for "a"
    // and gains one new object for "b".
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
        // Moved only after the object has taken its copy; the insertion makes a later equal string
        // a duplicate.
        names.insert(std::move(name));
    }
    list = std::move(out);
}

bool merge_project_names(Json& list, const std::vector<std::string>& names, const std::optional<std::string>& branch,
                         std::string_view now) {
    // The full copy is what detects a change: a repeat within the same second writes equal times
    // and compares equal.
    const Json before = list;
    normalize_legacy_strings_to_objects(list, now);
    for (const auto& name : names) append_history_entry(list, name, branch, now);
    return list != before;
}

void write_last_commune_epoch(std::string_view agent_id, std::uint64_t epoch_secs) {
    // The id becomes part of a path below, so a refused one must stop before that.
    if (!valid_id(agent_id)) return;
    (void)atomic_write_string(last_commune_epoch_path(agent_id), std::to_string(epoch_secs));
}

void write_last_commune_epoch_now(std::string_view agent_id) {
    // When the clock gives no value, 0 is written.
    write_last_commune_epoch(agent_id, static_cast<std::uint64_t>(unix_now().value_or(0)));
}

}  // namespace talvo
