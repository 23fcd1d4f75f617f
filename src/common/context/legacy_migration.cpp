/*
 * Moves per-agent files that lie flat in the tracked root into that agent's worktree under fixed
 * new names, then commits them there. migrate_legacy lists the root once to gather agent ids, then
 * takes each agent through the same steps: queue its files, obtain the worktree, move the files,
 * add an info.json when there is none, commit the names that arrived. Trouble with one agent is
 * printed and the loop goes on to the next; a root that cannot be listed is returned as an error.
 * State lives on disk, so a file that stayed behind is found again by a later run.
 */
#include "common/context/legacy_migration.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/json.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The legacy suffixes in the order they are tried on a file name, and the file each one becomes.
struct LegacyFile {
    std::string_view suffix;
    std::string_view new_name;
};
// No suffix here is the ending of another, so a file name matches at most one entry.
constexpr std::array<LegacyFile, 3> SUFFIX_ORDER{
    {{"-memformat.xml", "memformat.xml"}, {".log", "daemon.log"}, {".md", "live_context.md"}}};
// The order in which one agent's files are moved.
constexpr std::array<LegacyFile, 3> MOVE_ORDER{
    {{".log", "daemon.log"}, {".md", "live_context.md"}, {"-memformat.xml", "memformat.xml"}}};

// Set while this thread is inside migrate_legacy, so a nested call on it returns 0 instead of
// starting over; other threads have their own flag.
thread_local bool t_migrating = false;

// Clears the flag on every way out of migrate_legacy. It resets to false rather than to the
// earlier value, so it must be made only after the flag was found unset.
class ReentryGuard {
public:
    ReentryGuard() { t_migrating = true; }
    ~ReentryGuard() { t_migrating = false; }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;
};

// The matching suffix is cut off and the rest must pass as an id: "a1-memformat.xml" gives "a1",
// while "seed.md" gives nothing because its stem is one of the three reserved names.
std::optional<std::string> legacy_id(const std::string& file_name) {
    if (!is_valid_utf8(file_name)) return std::nullopt;
    for (const auto& legacy : SUFFIX_ORDER) {
        if (!file_name.ends_with(legacy.suffix)) continue;
        std::string stem = file_name.substr(0, file_name.size() - legacy.suffix.size());
        if (stem == "seed" || stem == "agents" || stem == "projects" || !validate_id_chars(stem)) return std::nullopt;
        return stem;
    }
    return std::nullopt;
}

// Looks at the entry itself, so a `.git` link with a missing target is removed too. A failed
// removal is only printed, and the migration goes on.
void remove_ghost_git(const fs::path& root) {
    const fs::path ghost = root / ".git";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ghost, ec))) return;
    // remove_all never follows a link: a `.git` link goes, its target stays.
    fs::remove_all(ghost, ec);
    if (!ec)
        print_err_line(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}", to_forward_slash(ghost)));
    else
        print_err_line(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)",
                                   to_forward_slash(ghost), ec.message()));
}

// The regular legacy files of one agent that exist, with their new names.
std::vector<std::pair<fs::path, std::string>> queued_files(const fs::path& root, const std::string& id) {
    std::vector<std::pair<fs::path, std::string>> queued;
    for (const auto& legacy : MOVE_ORDER) {
        const fs::path path = root / fmt::format("{}{}", id, legacy.suffix);
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;  // a link counts only when its target exists
        // The check above followed links; this one does not, so a link to an existing file is told
        // apart here and left where it is.
        const auto status = fs::symlink_status(path, ec);
        if (ec) {
            print_err_line(fmt::format("WARNING: cannot stat legacy file {}: {}", path_to_utf8(path), ec.message()));
        } else if (fs::is_symlink(status)) {
            print_err_line(fmt::format("WARNING: skipping symlinked legacy file {}", path_to_utf8(path)));
        } else if (!fs::is_regular_file(status)) {
            print_err_line(fmt::format("WARNING: skipping non-regular legacy file {}", path_to_utf8(path)));
        } else {
            queued.emplace_back(path, std::string(legacy.new_name));
        }
    }
    return queued;
}

// Moves the file into place (a copy and a removal when the rename fails); true when the new file
// holds its content.
bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A file already at the new name is replaced. The rename can fail when the two folders are on
    // different file systems, which the copy below covers.
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (auto copied = copy_file_atomically(from, to); !copied) {
        print_err_line(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", path_to_utf8(from),
                                   copied.error().message));
        return false;
    }
    // A legacy file that cannot be removed still counts as moved: its content is in place and has
    // to be committed.
    if (fs::remove(from, ec); ec)
        print_err_line(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", path_to_utf8(from),
                                   path_to_utf8(to), ec.message()));
    return true;
}

// Whole seconds, rounded down (1.9 s becomes 1 s); the current time stands in when the file's time
// cannot be read.
std::string file_time_utc(const fs::path& path) {
    const auto mtime = file_mtime_system(path);
    if (!mtime) return now_iso_utc();
    return format_iso_utc(std::chrono::floor<std::chrono::seconds>(*mtime).time_since_epoch().count());
}

// The perch's project history as entries: a bare name becomes an entry seen at `at`, an object is
// taken when it reads as an entry; anything else is left out.
std::vector<ProjectHistoryEntry> perch_project_history(const fs::path& perch, const std::string& at) {
    std::vector<ProjectHistoryEntry> out;
    const auto value = read_perch_json(perch);
    if (!value || !value->is_object()) return out;
    const auto it = value->find("project_history");
    if (it == value->end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (item.is_string()) {
            out.push_back(ProjectHistoryEntry{item.get<std::string>(), "", at, at});
        } else if (item.is_object()) {
            if (auto entry = project_history_entry_from_json(item)) out.push_back(std::move(*entry));
        }
    }
    return out;
}

}  // namespace

// True only when this call wrote the file. An existing info is never overwritten, and that case
// gives false just as a bad id or a failed write does, so a caller that needs to know whether the
// file is there must look for itself.
bool synthesize_tracked_info(std::string_view agent_id) {
    if (!validate_id_chars(agent_id)) return false;
    const fs::path target = tracked_agent_info_path(agent_id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return false;

    const fs::path perch = perch_dir(agent_id);
    // One time serves for the last start, the machine entry and each project known only by name.
    const std::string at = file_time_utc(info_file(agent_id));
    TrackedAgentInfo info;
    info.agent_id = std::string(agent_id);
    info.last_started = at;
    info.last_machine_name = hostname();
    info.project_history = perch_project_history(perch, at);
    // The first entry is taken as the last project, so the order of the perch's list matters.
    if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
    info.machine_history.push_back(MachineHistoryEntry{info.last_machine_name, at, at});
    return atomic_write_string(target, write_tracked_agent_info(info)).has_value();
}

ContextResult<std::uint32_t> migrate_legacy(OrphanRecovery orphan_recovery) {
    if (t_migrating) return 0u;
    // Must come after the test above: a guard made in a nested call would clear the flag on its
    // return while the outer run is still going.
    ReentryGuard guard;

    const fs::path root = tracked_root();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return 0u;
    remove_ghost_git(root);

    // A set, so "a1.log" and "a1.md" give one id. The listing is finished before anything is
    // moved, so the moves cannot disturb the iteration.
    std::set<std::string> ids;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so an entry whose type cannot be read is skipped without passing
        // for a failed listing.
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        // Links are let through so that queued_files can warn about them.
        if (type_ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
        if (auto id = legacy_id(path_to_utf8(it->path().filename()))) ids.insert(std::move(*id));
    }
    // A failure to open the root or to step to the next entry ends the loop and shows up here,
    // before any file has been moved.
    if (ec)
        return std::unexpected(ContextError::io(fail_errno(fmt::format("list {}", path_to_utf8(root)), ec.value()).error()));

    std::uint32_t migrated = 0;
    for (const auto& id : ids) {
        const auto queued = queued_files(root, id);
        // Tested before the worktree is asked for, so an agent whose files were all skipped does
        // not get one.
        if (queued.empty()) continue;
        auto worktree = ensure_agent_worktree(id);
        if (!worktree) {
            print_err_line(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)",
                                       id, worktree.error().message()));
            continue;
        }
        // Holds only the names that arrived, so one failed move does not keep the agent's other
        // files from being committed.
        std::vector<std::string> staged;
        for (const auto& [from, new_name] : queued)
            if (move_file(from, *worktree / new_name)) staged.push_back(new_name);
        if (staged.empty()) continue;
        // The second test covers an info.json that was there before, which is then staged as well.
        if (synthesize_tracked_info(id) || fs::exists(tracked_agent_info_path(id), ec)) staged.push_back("info.json");
        const std::string subject = orphan_recovery == OrphanRecovery::on
                                        ? fmt::format("migrate: {} — import legacy flat layout (orphan recovery)", id)
                                        : fmt::format("migrate: {} — import legacy flat layout", id);
        if (auto done = commit_agent_payload_with_timeout(id, staged, subject, TRACKED_SETUP_LIMIT)) {
            // Counts agents, not files: three files committed for one agent add 1, and a failed
            // commit adds nothing.
            ++migrated;
        } else {
            print_err_line(
                fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                            done.error().message()));
        }
    }
    if (migrated > 0) print_err_line(fmt::format("migrated {} agents to forked layout", migrated));
    return migrated;
}

}  // namespace talvo
