#include "common/context/tracked_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "platform/decimal.hpp"
#include "common/base/text.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HEADS = "refs/heads/";

// The lines of a text split at "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

// The output of a query, or the empty text when it gave none.
std::string query(const std::vector<std::string>& args) {
    return run_git_with_timeout(args, std::nullopt, TRACKED_STATUS_LIMIT).value_or(std::string());
}

// `where` leads each query: "-C" and the worktree, and for one of this home that is not linked to
// the seed yet, its record and folder named outright.
WorktreeState state_of(const std::vector<std::string>& where) {
    const auto with = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> all = where;
        all.insert(all.end(), args);
        return all;
    };
    // A look only: git's status would otherwise write the refreshed index back, and the path may
    // be one that the seed's record names, which in a copied home is the original's worktree.
    const std::string status = query(with({"--no-optional-locks", "status", "--porcelain"}));
    const auto lines = lines_of(status);
    const auto modified =
        static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); }));
    if (modified > 0) return WorktreeState::dirty(modified);
    const std::string count = query(with({"rev-list", "--count", "HEAD"}));
    constexpr auto ANY = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t commits = parse_unsigned_decimal(count, ANY, Blanks::unicode).value_or(0);
    // Every branch starts from the bootstrap commit.
    commits = commits > 0 ? commits - 1 : 0;
    return commits > 0 ? WorktreeState::local_only(commits) : WorktreeState::clean();
}

// The worktree of this home whose record names the folder git lists, when its links do not name
// this seed's own yet: a home moved, restored or copied elsewhere, its record still naming the
// folder of the old place.
const UnlinkedWorktree* unlinked_at(const std::vector<UnlinkedWorktree>& unlinked, const std::string& listed) {
    const fs::path at = canonical_or_self(utf8_to_path(listed));
    for (const UnlinkedWorktree& own : unlinked)
        if (!own.record_names.empty() && canonical_or_self(own.record_names.parent_path()) == at) return &own;
    return nullptr;
}

void add_orphan(std::vector<std::string>& orphans, std::string name) {
    if (std::find(orphans.begin(), orphans.end(), name) == orphans.end()) orphans.push_back(std::move(name));
}

std::string debug_list(const auto& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        if constexpr (std::is_same_v<std::decay_t<decltype(items[i])>, std::string>) out += debug_quoted(items[i]);
        else out += debug_string(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string debug_string(WorktreeScope scope) {
    switch (scope) {
        case WorktreeScope::Agent: return "Agent";
        case WorktreeScope::Project: return "Project";
        case WorktreeScope::Bare: return "Bare";
    }
    return {};
}

std::string debug_string(const WorktreeState& state) {
    switch (state.kind) {
        case WorktreeState::Kind::Clean: return "Clean";
        case WorktreeState::Kind::Dirty: return fmt::format("Dirty {{ modified: {} }}", state.count);
        case WorktreeState::Kind::LocalOnly: return fmt::format("LocalOnly {{ commits: {} }}", state.count);
    }
    return {};
}

std::string debug_string(const WorktreeRow& row) {
    return fmt::format("WorktreeRow {{ scope: {}, name: {}, branch: {}, state: {} }}", debug_string(row.scope),
                       debug_quoted(row.name), debug_quoted(row.branch), debug_string(row.state));
}

std::string debug_string(const RawWorktreeEntry& entry) {
    return fmt::format("RawWorktreeEntry {{ path: {}, branch: {}, bare: {}, prunable: {} }}", debug_quoted(entry.path),
                       entry.branch ? fmt::format("Some({})", debug_quoted(*entry.branch)) : std::string("None"),
                       entry.bare, entry.prunable);
}

std::string debug_string(const TrackedStatus& status) {
    return fmt::format("TrackedStatus {{ rows: {}, orphans: {}, seed_initialized: {}, git_missing: {} }}",
                       debug_list(status.rows), debug_list(status.orphans), status.seed_initialized,
                       status.git_missing);
}

TrackedStatus doctor_status() {
    TrackedStatus status;
    if (auto probe = run_git_with_timeout({"--version"}, std::nullopt, TRACKED_STATUS_LIMIT);
        !probe && probe.error().kind == ContextError::Kind::GitSpawnFailed) {
        status.git_missing = true;
        return status;
    }
    const fs::path seed = seed_path();
    std::error_code ec;
    if (!fs::exists(seed / "HEAD", ec)) return status;
    const std::string seed_text = path_to_utf8(seed);

    // The record of a worktree that lies in this home is no orphan, wherever it says the worktree
    // is: the worktree is linked back to it before anything prunes. Its state is read from the
    // folder in this home through the record, and nothing is written.
    const std::vector<UnlinkedWorktree> unlinked = unlinked_home_worktrees(seed);
    for (auto& entry : parse_worktree_porcelain(query({"-C", seed_text, "worktree", "list", "--porcelain"}))) {
        const UnlinkedWorktree* own = entry.bare ? nullptr : unlinked_at(unlinked, entry.path);
        if (entry.bare) {
            status.rows.push_back(WorktreeRow{WorktreeScope::Bare, {}, {}, WorktreeState::clean()});
        } else if (entry.prunable && !own) {
            const std::string name = path_to_utf8(utf8_to_path(entry.path).filename());
            if (!name.empty() && is_valid_utf8(name)) add_orphan(status.orphans, name);
        } else if (entry.branch) {
            const std::string folder = own ? path_to_utf8(own->worktree) : entry.path;
            std::vector<std::string> where{"-C", folder};
            if (own) where.insert(where.end(), {"--git-dir", path_to_utf8(own->admin), "--work-tree", folder});
            if (auto mapped = reverse_map_branch(*entry.branch))
                status.rows.push_back(WorktreeRow{mapped->first, std::move(mapped->second),
                                                  entry.branch->substr(HEADS.size()), state_of(where)});
        }
    }

    // git writes the dry run's "Removing ..." lines on standard error; both streams are read.
    if (auto prune = run_git_streams_with_timeout({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"},
                                                  TRACKED_STATUS_LIMIT))
        for (auto& name : parse_prune_orphans(prune->out + "\n" + prune->err))
            if (std::none_of(unlinked.begin(), unlinked.end(),
                             [&](const UnlinkedWorktree& own) { return path_to_utf8(own.admin.filename()) == name; }))
                add_orphan(status.orphans, name);

    status.seed_initialized = true;
    return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view input) {
    const std::string text = replace_all(input, "\r\n", "\n");
    std::vector<RawWorktreeEntry> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        RawWorktreeEntry entry;
        bool has_path = false;
        for (std::string_view line : lines_of(std::string_view(text).substr(start, end - start))) {
            line = trim_end(line);
            if (line.empty()) continue;
            if (line.starts_with("worktree ")) {
                entry.path = std::string(line.substr(9));
                has_path = true;
            } else if (line.starts_with("branch ")) {
                entry.branch = std::string(line.substr(7));
            } else if (line == "bare") {
                entry.bare = true;
            } else if (line == "prunable" || line.starts_with("prunable ")) {
                entry.prunable = true;
            }
        }
        if (has_path) entries.push_back(std::move(entry));
        start = end + 2;
    }
    return entries;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
    constexpr std::string_view MARK = "worktrees/";
    std::vector<std::string> names;
    for (std::string_view line : lines_of(text)) {
        line = trim_unicode_space(line);
        const auto at = line.find(MARK);
        if (!line.starts_with("Removing") || at == std::string_view::npos) continue;
        const std::string_view rest = line.substr(at + MARK.size());
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != ':') {
            const auto cp = decode_at(rest, i);
            if (cp.valid && is_unicode_white_space(cp.value)) break;
            i += cp.length;
        }
        if (i > 0) names.emplace_back(rest.substr(0, i));
    }
    return names;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref) {
    if (!ref.starts_with(HEADS)) return std::nullopt;
    const std::string_view rest = ref.substr(HEADS.size());
    if (rest.size() > 2 && rest.starts_with("a-")) return std::pair{WorktreeScope::Agent, std::string(rest.substr(2))};
    if (rest.size() > 2 && rest.starts_with("p-")) return std::pair{WorktreeScope::Project, std::string(rest.substr(2))};
    return std::nullopt;
}

}  // namespace talvo
