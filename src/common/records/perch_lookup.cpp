#include "common/records/perch_lookup.hpp"

#include <system_error>

#include "common/records/agent_id.hpp"
#include "common/base/atomic_write.hpp"
#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool is_self_state(PerchState state) {
    return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

struct CachedAnswer {
    std::string session_id;
    std::string perch_id;
    std::optional<std::string> agent_id;
};

std::optional<CachedAnswer> read_cache() {
    auto text = read_record_file(session_cache_path());
    if (!text) return std::nullopt;
    auto json = parse_json_strict(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto session = json_string(*json, "session_id", "session cache");
    auto perch = json_string(*json, "perch_id", "session cache");
    auto agent = json_opt_string(*json, "agent_id", "session cache");
    if (!session || !perch || !agent) return std::nullopt;
    return CachedAnswer{std::move(*session), std::move(*perch), std::move(*agent)};
}

// The cached perch's id when it still answers this session; the cache is read from disk, so its
// ids are checked before they become a path.
std::optional<std::string> cached_answer(std::string_view session_id) {
    const auto cached = read_cache();
    if (!cached || cached->session_id != session_id || !validate_agent_id(cached->perch_id)) return std::nullopt;
    fs::path folder;
    if (cached->agent_id) {
        if (!validate_agent_id(*cached->agent_id)) return std::nullopt;
        folder = nested_perch_dir(*cached->agent_id, cached->perch_id);
    } else {
        folder = perch_dir(cached->perch_id);
    }
    if (!perch_ready(folder)) return std::nullopt;
    const auto info = read_perch_record(folder);
    if (!info || !is_self_state(info->state) || info->session_id != session_id) return std::nullopt;
    return cached->perch_id;
}

void write_cache(std::string_view session_id, const PerchEntry& entry) {
    Json json = Json::object();
    json["session_id"] = std::string(session_id);
    json["perch_id"] = entry.id;
    if (entry.nested()) json["agent_id"] = entry.path.parent_path().parent_path().filename().string();
    (void)atomic_write_string(session_cache_path(), dump_compact(json));
}

}  // namespace

std::vector<PerchEntry> list_self_perches() {
    std::vector<PerchEntry> out;
    for (auto& entry : enumerate_perches())
        if (entry.ready() && is_self_state(entry.info.state)) out.push_back(std::move(entry));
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
    if (auto cached = cached_answer(session_id)) return cached;

    const auto perches = list_self_perches();
    for (const auto& entry : perches) {
        if (entry.info.session_id == session_id) {
            write_cache(session_id, entry);
            return entry.id;
        }
    }

    const std::optional<std::uint32_t> ppid = host_pid();
    if (!ppid) return std::nullopt;
    for (const auto& entry : perches) {
        if (entry.info.parent_pid && *entry.info.parent_pid == *ppid) {
            patch_session_id(entry.id, session_id);
            write_cache(session_id, entry);
            return entry.id;
        }
    }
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
    const fs::path path = info_file(id);
    auto text = read_record_file(path);
    if (!text) return;
    auto json = parse_json_strict(*text);
    if (!json) return;
    const auto info = info_json_from_json(*json);
    if (!info || info->session_id == session_id) return;
    (*json)["session_id"] = std::string(session_id);
    (void)atomic_write_string(path, dump_compact(*json));
}

fs::path session_cache_path() {
    return talvery_dir() / ".session-cache";
}

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

}  // namespace talvo
