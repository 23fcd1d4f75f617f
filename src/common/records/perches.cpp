#include "common/records/perches.hpp"

#include <chrono>
#include <set>
#include <system_error>

#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/base/parallel.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A thread of the enumeration takes at least this many flat folders (each with its nested ones).
constexpr std::size_t FLAT_FOLDERS_PER_THREAD = 64;

// The name of the folder's parent and the folder's own name, when both are valid UTF-8.
std::optional<std::pair<std::string, std::string>> last_two(const fs::path& path) {
    auto name = folder_name(path);
    if (!name) return std::nullopt;
    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    auto parent_name = folder_name(parent);
    if (!parent_name) return std::nullopt;
    return std::pair{std::move(*parent_name), std::move(*name)};
}

// Adds the folder's entry when its name is UTF-8 and its record reads; `buffer` holds the
// record's text meanwhile.
void add_entry(std::vector<PerchEntry>& out, const PerchFolder& folder, std::string& buffer, RecordText text) {
    const std::string& name = folder.name;
    if (name.empty() || !is_valid_utf8(name)) return;
    auto read = read_perch_record_in(folder.holder, name, buffer);
    if (!read) return;
    std::string kept = text == RecordText::as_stored ? buffer
                       : text == RecordText::compact ? dump_compact(read->json)
                                                     : std::string();
    const bool ready = folder.holder.holds(name + "/ready");
    out.push_back(PerchEntry{name, std::move(read->record), folder.holder_path / name, std::move(kept), ready});
}

bool remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec;
}

}  // namespace

bool is_perch_online_at(const fs::path& perch) {
    if (!perch_ready(perch)) return false;
    const auto info = read_perch_record(perch);
    if (!info) return false;
    if (const auto pid = info->pid.as_number()) return is_process_alive(*pid);
    return true;
}

bool is_perch_online(const PerchEntry& perch) {
    if (!perch.was_ready) return false;
    if (const auto pid = perch.info.pid.as_number()) return is_process_alive(*pid);
    return true;
}

bool is_perch_online(std::string_view id) {
    if (!validate_agent_id(id)) return false;
    return is_perch_online_at(perch_dir(id));
}

std::vector<PerchEntry> enumerate_perches(RecordText text) {
    const auto dir = PerchDirectory::open(talvery_dir());
    // The entries of each flat folder (its own, then its nested ones), and which came from a
    // "nested" folder: filled part by part, joined in listing order.
    struct Part {
        std::vector<PerchEntry> entries;
        std::vector<bool> nested;
    };
    std::vector<Part> parts(dir.names.size());
    // Reading a record costs several system calls, and a perch directory may hold a thousand.
    for_each_index(parts.size(), FLAT_FOLDERS_PER_THREAD, [&](std::size_t i, std::size_t) {
        Part& part = parts[i];
        std::string buffer;
        dir.visit(dir.names[i], [&](const PerchFolder& folder) {
            const std::size_t before = part.entries.size();
            add_entry(part.entries, folder, buffer, text);
            if (part.entries.size() != before) part.nested.push_back(folder.nested);
        });
    });
    std::set<std::string> nested_ids;
    std::size_t count = 0;
    for (const auto& part : parts) {
        count += part.entries.size();
        for (std::size_t i = 0; i < part.entries.size(); ++i)
            if (part.nested[i]) nested_ids.insert(part.entries[i].id);
    }
    std::vector<PerchEntry> out;
    out.reserve(count);
    for (auto& part : parts)
        for (std::size_t i = 0; i < part.entries.size(); ++i)
            if (part.nested[i] || !nested_ids.contains(part.entries[i].id)) out.push_back(std::move(part.entries[i]));
    return out;
}

std::optional<std::uint32_t> get_pid_from_info(const fs::path& perch) {
    const auto info = read_perch_record(perch);
    if (!info) return std::nullopt;
    return info->pid.as_number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const fs::path& perch) {
    const auto info = read_perch_record(perch);
    if (!info) return std::nullopt;
    return info->parent_pid;
}

bool is_worker_perch(std::string_view id) {
    const auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return false;
    const std::string_view rest = id.substr(pos + 2);
    if (rest.empty()) return false;
    for (const char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_psyche_perch_path(const fs::path& perch) {
    const auto names = last_two(perch);
    return names && names->first == NESTED_FOLDER && names->second.ends_with("-psyche");
}

bool is_worker_perch_path(const fs::path& perch) {
    const auto names = last_two(perch);
    return names && names->first == NESTED_FOLDER && is_worker_perch(names->second);
}

bool is_own_worker_id(std::string_view agent_id, std::string_view name) {
    if (agent_id.empty() || !name.starts_with(agent_id)) return false;
    std::string_view rest = name.substr(agent_id.size());
    if (!rest.starts_with("-w")) return false;
    rest.remove_prefix(2);
    if (rest.empty()) return false;
    for (const char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

bool safe_to_remove(const fs::path& perch) {
    if (perch_has_record(perch)) return true;
    const std::uint64_t window = DEFAULT_REMOVAL_GRACE_SECS;
    const auto age = age_of(perch);
    if (!age || *age < WallClock::duration::zero()) return true;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*age).count()) >= window;
}

std::uint32_t sweep_own_orphaned_workers(std::string_view agent_id) {
    if (!validate_agent_id(agent_id)) return 0;
    std::uint32_t removed = 0;

    // Nested layout: only the agent's own "nested" folder is read.
    for (const auto& folder : child_folders(perch_dir(agent_id) / NESTED_FOLDER)) {
        const auto name = folder_name(folder);
        if (!name || !is_worker_perch_path(folder) || !is_own_worker_id(agent_id, *name)) continue;
        if (is_perch_online_at(folder) || !safe_to_remove(folder)) continue;
        if (remove_folder(folder)) ++removed;
    }

    // Older flat layout: worker folders directly in the perch directory.
    for (const auto& folder : child_folders(talvery_dir())) {
        const auto name = folder_name(folder);
        if (!name || !is_own_worker_id(agent_id, *name) || !is_worker_perch(*name)) continue;
        // An agent may itself be named like a worker of another ("api-w3" beside "api"); its
        // perch carries its own state, a worker's record says `working`.
        if (const auto info = read_perch_record(folder); info && info->state != PerchState::Working) continue;
        if (is_perch_online(*name) || !safe_to_remove(folder)) continue;
        if (remove_folder(folder)) ++removed;
    }
    return removed;
}

}  // namespace talvo
