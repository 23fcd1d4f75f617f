#include "common/records/perch_lookup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "common/records/agent_id.hpp"
#include "common/base/atomic_write.hpp"
#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool is_self_state(PerchState state) {
    return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

// At most this many sessions are remembered; the entries written longest ago go first.
constexpr std::size_t CACHE_ENTRIES = 64;
// A remembered "no perch" answer is used for at most this long: a perch that becomes ready again
// in a folder that already exists does not change the perch directory.
constexpr std::chrono::seconds NO_PERCH_MAX_AGE{3};

struct CachedEntry {
    std::string session_id;
    std::optional<std::string> perch_id;  // none: the session had no perch
    std::optional<std::string> agent_id;
    std::int64_t at = 0;                  // UNIX seconds of the lookup that wrote it
};

struct Cache {
    std::vector<CachedEntry> entries;
    // Nothing was added to or removed from the perch directory since the cache was last written:
    // the writer stamped the cache file with the directory's time as its own write left it.
    bool unchanged_since_written = false;
};

std::optional<CachedEntry> entry_from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto session = json_string(json, "session_id", "session cache");
    auto perch = json_opt_string(json, "perch_id", "session cache");
    auto agent = json_opt_string(json, "agent_id", "session cache");
    const auto at = json.find("at");
    if (!session || !perch || !agent || at == json.end() || !at->is_number_integer()) return std::nullopt;
    return CachedEntry{std::move(*session), std::move(*perch), std::move(*agent), at->get<std::int64_t>()};
}

Cache read_cache() {
    Cache cache;
    const fs::path path = session_cache_path();
    // Taken before the text, so that a replacement in between makes the cache look changed. The
    // directory's time is compared only with itself, as the writer copied it onto the cache file:
    // the stamps that one change gives two files need not be in order.
    const auto dir_changed = file_mtime_system(path.parent_path());
    const auto stamped = file_mtime_system(path);
    cache.unchanged_since_written = dir_changed && stamped && *dir_changed == *stamped;
    auto text = read_record_file(path);
    if (!text) return cache;
    auto json = parse_json_strict(*text);
    if (!json || !json->is_object()) return cache;
    const auto entries = json->find("entries");
    if (entries == json->end() || !entries->is_array()) return cache;
    for (const auto& item : *entries)
        if (auto entry = entry_from_json(item)) cache.entries.push_back(std::move(*entry));
    return cache;
}

// The cached perch's id when it still answers this session; the cache is read from disk, so its
// ids are checked before they become a path.
std::optional<std::string> verified_perch(const CachedEntry& cached) {
    if (!cached.perch_id || !validate_agent_id(*cached.perch_id)) return std::nullopt;
    fs::path folder;
    if (cached.agent_id) {
        if (!validate_agent_id(*cached.agent_id)) return std::nullopt;
        folder = nested_perch_dir(*cached.agent_id, *cached.perch_id);
    } else {
        folder = perch_dir(*cached.perch_id);
    }
    if (!perch_ready(folder)) return std::nullopt;
    const auto info = read_perch_record(folder);
    if (!info || !is_self_state(info->state) || info->session_id != cached.session_id) return std::nullopt;
    return cached.perch_id;
}

// A "no perch" answer holds while no perch folder can have appeared since it was written.
bool no_perch_still_holds(const Cache& cache, const CachedEntry& entry) {
    const std::int64_t age = unix_now().value_or(0) - entry.at;
    return cache.unchanged_since_written && age >= 0 && age < NO_PERCH_MAX_AGE.count();
}

Json entry_json(const CachedEntry& entry) {
    Json json = Json::object();
    json["session_id"] = entry.session_id;
    if (entry.perch_id) json["perch_id"] = *entry.perch_id;
    if (entry.agent_id) json["agent_id"] = *entry.agent_id;
    json["at"] = entry.at;
    return json;
}

// Replaces this session's entry with the answer just found (a perch, or none) and writes the
// cache atomically. "No perch" answers of other sessions go when the perch directory changed.
void write_cache(Cache cache, std::string_view session_id, const PerchEntry* found) {
    std::erase_if(cache.entries, [&](const CachedEntry& e) {
        return e.session_id == session_id || (!e.perch_id && !cache.unchanged_since_written);
    });
    CachedEntry entry{std::string(session_id), std::nullopt, std::nullopt, unix_now().value_or(0)};
    if (found) {
        entry.perch_id = found->id;
        if (found->nested()) entry.agent_id = path_to_utf8(found->path.parent_path().parent_path().filename());
    }
    cache.entries.push_back(std::move(entry));
    if (cache.entries.size() > CACHE_ENTRIES) {
        std::stable_sort(cache.entries.begin(), cache.entries.end(),
                         [](const CachedEntry& a, const CachedEntry& b) { return a.at < b.at; });
        cache.entries.erase(cache.entries.begin(),
                            cache.entries.begin() + static_cast<std::ptrdiff_t>(cache.entries.size() - CACHE_ENTRIES));
    }
    Json entries = Json::array();
    for (const auto& e : cache.entries) entries.push_back(entry_json(e));
    Json json = Json::object();
    json["entries"] = std::move(entries);
    const fs::path path = session_cache_path();
    if (!atomic_write_string(path, dump_compact(json))) return;
    // A file that keeps its own time looks changed at the next read, which costs only a full lookup.
    if (const auto dir_time = file_mtime_system(path.parent_path())) (void)set_file_mtime_system(path, *dir_time);
}

}  // namespace

std::vector<PerchEntry> list_self_perches() {
    std::vector<PerchEntry> out;
    for (auto& entry : enumerate_perches())
        if (entry.was_ready && is_self_state(entry.info.state)) out.push_back(std::move(entry));
    return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
    const auto ppid = get_parent_pid();
    if (!ppid) return std::nullopt;
    return find_perch_by_parent_pid(list_self_perches(), ppid);
}

std::optional<std::string> find_perch_by_parent_pid(const std::vector<PerchEntry>& self_perches,
                                                    std::optional<std::uint32_t> host) {
    if (!host) return std::nullopt;
    for (const auto& entry : self_perches)
        if (entry.info.parent_pid && *entry.info.parent_pid == *host) return entry.id;
    return std::nullopt;
}

namespace {

template <typename HostPid>
std::optional<std::string> find_by_session(std::string_view session_id, HostPid&& host_pid) {
    Cache cache = read_cache();
    const auto cached = std::find_if(cache.entries.begin(), cache.entries.end(),
                                     [&](const CachedEntry& e) { return e.session_id == session_id; });
    if (cached != cache.entries.end()) {
        if (cached->perch_id) {
            if (auto perch = verified_perch(*cached)) return perch;
        } else if (no_perch_still_holds(cache, *cached)) {
            return std::nullopt;
        }
    }

    const auto perches = list_self_perches();
    for (const auto& entry : perches) {
        if (entry.info.session_id == session_id) {
            write_cache(std::move(cache), session_id, &entry);
            return entry.id;
        }
    }

    if (const std::optional<std::uint32_t> ppid = host_pid()) {
        for (const auto& entry : perches) {
            if (entry.info.parent_pid && *entry.info.parent_pid == *ppid) {
                patch_session_id(entry.id, session_id);
                write_cache(std::move(cache), session_id, &entry);
                return entry.id;
            }
        }
    }
    write_cache(std::move(cache), session_id, nullptr);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    return find_by_session(session_id, [] { return get_parent_pid(); });
}

std::optional<std::string> find_perch_by_session(std::string_view session_id, std::optional<std::uint32_t> host) {
    return find_by_session(session_id, [host] { return host; });
}

void patch_session_id(std::string_view id, std::string_view session_id) {
    if (!validate_agent_id(id)) return;
    // Under the record's lock, so that a listener rewriting the pid meanwhile keeps its change.
    (void)update_perch_json(perch_dir(id), [&](const RecordRead<Json>& stored) -> std::optional<Json> {
        if (!stored) return std::nullopt;
        const auto info = perch_record_from_json(*stored);
        if (!info || info->session_id == session_id) return std::nullopt;
        Json patched = *stored;
        patched["session_id"] = std::string(session_id);
        return patched;
    });
}

fs::path session_cache_path() {
    return talvery_dir() / ".session-cache";
}

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

}  // namespace talvo
