/*
 * Turns folders and git remotes into project names, and reads two small planning inputs: the route
 * guard window and context files with their marker line removed. Name lookups share one upward
 * walk for ".git", and the last component of the folder it finds becomes the name. Git itself is
 * run only for the origin remote, whose address is then cut down as plain text. Nothing is cached,
 * so answers follow the current directory and the disk at the time of the call. Failed lookups
 * give no name or the default number; only the context file reader passes an error on.
 */
#include "common/context/project_names.hpp"

#include <algorithm>
#include <system_error>

#include "common/base/json.hpp"
#include "common/context/git_runner.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The folder's own name: its last component, none for a root, "." or "..".
std::optional<std::string> folder_name(const fs::path& dir) {
    fs::path name = dir.filename();
    // "/x/repo/" ends in an empty name; its folder is the one before.
    if (name.empty() && dir.has_relative_path()) name = dir.parent_path().filename();
    const std::string text = path_to_utf8(name);
    // Nothing is resolved here, so a folder given as "." has no name, even though the current
    // directory has one.
    if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The nearest folder, from `dir` upwards, holding an entry ".git" of any kind.
std::optional<fs::path> git_ancestor_dir(fs::path dir) {
    // A relative "a/b" is tried as "a/b", "a" and then the empty path, which tests ".git" in the
    // current directory. The walk ends there and does not climb above it.
    for (;;) {
        std::error_code ec;
        // The status of the entry itself is taken, so a link named ".git" counts even when its
        // target is gone.
        if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
        if (!dir.has_relative_path()) return std::nullopt;
        fs::path parent = dir.parent_path();
        if (parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // A path that does not exist cannot be resolved and is then compared as spelled.
    return ec ? path : resolved;
}

}  // namespace

std::optional<std::string> find_git_ancestor(const fs::path& dir) {
    const auto found = git_ancestor_dir(dir);
    if (!found) return std::nullopt;
    return folder_name(*found);
}

std::optional<std::string> project_name_from_cwd_path(const fs::path& dir) {
    auto name = find_git_ancestor(dir);
    // The name is tested first, so paths are resolved only for a folder called "tracked". A
    // repository of that name outside the tracked root keeps its name.
    if (name && *name == "tracked" && is_inside_psyche_dir(dir)) return std::nullopt;
    return name;
}

bool is_inside_psyche_dir(const fs::path& path) {
    const fs::path target = canonical_or_same(path);
    const fs::path root = canonical_or_same(psyche_dir());
    auto t = target.begin();
    // Whole components are compared, so "/h/store-old" is not inside "/h/store", as a text prefix
    // test would claim.
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        // A trailing separator of the root names no further folder.
        if (r->empty() && std::next(r) == root.end()) break;
        // Running out of target components first means the path lies above the root.
        if (t == target.end() || *t != *r) return false;
    }
    return true;
}

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    std::vector<std::string> names;
    if (const auto repo = git_ancestor_dir(cwd)) {
        if (auto name = folder_name(*repo)) names.push_back(std::move(*name));
        // The folder's name stays first and the remote is added only when it differs, so a clone
        // that kept its name gives one entry.
        if (auto remote = git_remote_origin_url(cwd);
            remote && std::find(names.begin(), names.end(), *remote) == names.end())
            names.push_back(std::move(*remote));
    } else if (auto name = folder_name(cwd)) {
        names.push_back(std::move(*name));
    }
    return names;
}

std::optional<std::string> first_current_repo_name() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    const auto repo = git_ancestor_dir(cwd);
    if (!repo) return folder_name(cwd);
    // Same order as derive_current_repo_names, but git is not started when the folder's name will
    // do.
    if (auto name = folder_name(*repo)) return name;
    return git_remote_origin_url(cwd);
}

std::optional<std::string> git_remote_origin_url(const fs::path& dir) {
    // With the quick queries' limit: git reads the repository's configuration first, and an
    // include of a FIFO there would block it for good.
    const auto url = run_git(dir, {"remote", "get-url", "origin"});
    if (!url) return std::nullopt;
    return parse_remote_basename(*url);
}

std::optional<std::string> parse_remote_basename(std::string_view address) {
    if (address.empty()) return std::nullopt;
    // The slash is cut before the colon: "git@host:team/app.git" becomes "app.git" and then "app",
    // while "host:app.git" needs the colon step. An address ending in "/" leaves nothing and gives
    // no name.
    if (const auto slash = address.rfind('/'); slash != std::string_view::npos) address.remove_prefix(slash + 1);
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) address.remove_prefix(colon + 1);
    if (address.ends_with(".git")) address.remove_suffix(4);
    if (address.empty()) return std::nullopt;
    return std::string(address);
}

std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view perch_id) {
    if (!validate_agent_id(perch_id)) return std::nullopt;
    const auto info = read_perch_record(perch_dir(perch_id));
    if (!info || !info->cwd) return std::nullopt;
    return project_name_from_cwd_path(utf8_to_path(*info->cwd));
}

std::int64_t read_route_guard_window_secs() {
    const auto text = read_file(fs::path(".planning") / "config.json");
    if (!text) return DEFAULT_ROUTE_GUARD_WINDOW_SECS;
    const auto value = parse_json_strict(*text);
    if (!value || !value->is_object()) return DEFAULT_ROUTE_GUARD_WINDOW_SECS;
    const auto it = value->find("route_guard_window_secs");
    // A fraction such as 60.0 or a quoted number is not a whole number here and gives the default.
    if (it == value->end() || !it->is_number_integer()) return DEFAULT_ROUTE_GUARD_WINDOW_SECS;
    return json_as_i64(*it).value_or(DEFAULT_ROUTE_GUARD_WINDOW_SECS);
}

std::optional<std::size_t> front_matter_end(std::string_view text) {
    if (!text.starts_with("---\n")) return std::nullopt;
    // The search starts after the opening fence, so "---\n---\n" has no closing fence and is no
    // front matter.
    const auto close = text.find("\n---\n", 4);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view block = text.substr(4, close - 4);
    if (std::count(block.begin(), block.end(), '\n') + 1 > 10) return std::nullopt;
    // The closing fence is five bytes with its leading line feed: in "---\na\n---\nX" it is found
    // at 5 and the body starts at 10.
    return close + 5;
}

bool is_single_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

Result<std::string> read_context_body_stripped(const fs::path& path) {
    auto read = read_own_file(path);
    if (!read) return std::unexpected(read.error());
    if (!is_valid_utf8(*read)) return fail("stream did not contain valid UTF-8");
    const std::string& text = *read;

    if (const auto body = front_matter_end(text)) {
        // The body offset may equal the text's size, which compare accepts; a tail shorter than
        // the marker simply differs.
        if (text.compare(*body, PRECEDENCE_MARKER_PREFIX.size(), PRECEDENCE_MARKER_PREFIX) != 0) return text;
        const auto lf = text.find('\n', *body);
        // A marker without a line end is the whole rest of the file, so only the front matter
        // remains.
        if (lf == std::string::npos) return text.substr(0, *body);
        return text.substr(0, *body) + text.substr(lf + 1);
    }
    if (text.starts_with(PRECEDENCE_MARKER_PREFIX)) {
        const auto lf = text.find('\n');
        return lf == std::string::npos ? std::string() : text.substr(lf + 1);
    }
    return text;
}

}  // namespace talvo
