#include "common/records/paths.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/base/error_prefixes.hpp"
#include "common/base/time_texts.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

fs::path ensure_dir(fs::path path, std::string_view message) {
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    if (!create_private_dirs(path)) fatal(message);
    return path;
}

fs::path fixed_folder(std::string_view name, std::string_view message) {
    return ensure_dir(qel_home() / name, message);
}

// The platform's default home; std::nullopt when no variable names one.
std::optional<fs::path> named_platform_default() {
    if (auto local = env_nonempty("LOCALAPPDATA")) return utf8_to_path(*local) / "qel";
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile) / "AppData" / "Local" / "qel";
    // Neither Windows folder is known: follow the usual data-folder convention.
    if (auto xdg = env_nonempty("XDG_DATA_HOME")) return utf8_to_path(*xdg) / "qel";
    if (auto home = env_nonempty("HOME")) return utf8_to_path(*home) / ".local" / "share" / "qel";
    return std::nullopt;
}

}  // namespace

fs::path platform_default() {
    if (auto path = named_platform_default()) return std::move(*path);
    fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

fs::path qel_home() {
    if (auto home = env_nonempty("QEL_HOME")) return ensure_dir(utf8_to_path(*home), "Failed to create QEL_HOME directory");
    return ensure_dir(platform_default(), "Failed to create qel home directory");
}

std::optional<fs::path> named_qel_home() {
    if (auto qel = env_nonempty("QEL_HOME")) return utf8_to_path(*qel);
    return named_platform_default();
}

std::optional<fs::path> existing_talvery_dir() {
    const auto home = named_qel_home();
    if (!home) return std::nullopt;
    fs::path dir = *home / "talvery";
    if (folder_trust(dir) != FolderTrust::own) return std::nullopt;
    return dir;
}

fs::path talvery_dir() {
    fs::path dir = qel_home() / "talvery";
    if (const auto trust = folder_trust(dir); trust == FolderTrust::missing) {
        if (!create_private_dirs(dir)) fatal("Failed to create talvery directory");
    } else if (trust != FolderTrust::own) {
        fatal(check_own_folder(dir).error().message);
    }
    return dir;
}

Status check_own_folder(const fs::path& path) {
    const std::string_view why = [&]() -> std::string_view {
        switch (folder_trust(path)) {
            case FolderTrust::missing:
            case FolderTrust::own:
                return {};
            case FolderTrust::other_owner:
                return "belongs to another user";
            case FolderTrust::writable_by_others:
                return "can be written by other users";
            case FolderTrust::not_a_folder:
                break;
        }
        return "is not a folder";
    }();
    if (why.empty()) return {};
    return fail(fmt::format("{}{} {}", UNSAFE_FOLDER_PREFIX, path.string(), why), EPERM);
}

Status check_own_folders_below(const fs::path& root, const fs::path& path) {
    fs::path at = root;
    for (const auto& part : path.lexically_relative(root)) {
        if (part == "." || part.empty()) continue;
        at /= part;
        if (auto own = check_own_folder(at); !own) return own;
    }
    return {};
}

fs::path psyche_dir() { return ensure_dir(qel_home() / "psyches" / "tracked", "Failed to create psyche directory"); }

fs::path tracked_root() { return psyche_dir(); }

fs::path status_dir() { return fixed_folder("status", "Failed to create status directory"); }

fs::path pulse_dir() { return fixed_folder("pulses", "Failed to create pulse directory"); }

fs::path bin_dir() { return fixed_folder("bin", "Failed to create bin dir"); }

fs::path last_seen_version_path() { return qel_home() / "last-seen-version.json"; }

fs::path perch_dir(std::string_view id) { return talvery_dir() / id; }

fs::path nested_perch_dir(std::string_view agent_id, std::string_view child_id) {
    return talvery_dir() / agent_id / NESTED_FOLDER / child_id;
}

fs::path info_file_at(const fs::path& perch) { return perch / "info.json"; }
fs::path ready_file_at(const fs::path& perch) { return perch / "ready"; }
fs::path inbox_dir_at(const fs::path& perch) { return perch / "inbox"; }
fs::path info_file(std::string_view id) { return info_file_at(perch_dir(id)); }
fs::path ready_file(std::string_view id) { return ready_file_at(perch_dir(id)); }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }

fs::path seed_path() { return tracked_root() / "seed"; }
fs::path agent_worktree_path(std::string_view agent_id) { return tracked_root() / "agents" / agent_id; }
fs::path project_worktree_path(std::string_view project_name) { return tracked_root() / "projects" / project_name; }
fs::path tracked_agent_info_path(std::string_view agent_id) { return agent_worktree_path(agent_id) / "info.json"; }
std::string agent_branch(std::string_view agent_id) { return fmt::format("a-{}", agent_id); }
std::string project_branch(std::string_view project_name) { return fmt::format("p-{}", project_name); }
fs::path echo_input_path(std::uint64_t epoch_secs) {
    return tracked_root() / fmt::format("echo-input-{}.jsonl", epoch_secs);
}

fs::path claude_projects_root() {
    if (auto config = env_nonempty("CLAUDE_CONFIG_DIR")) return utf8_to_path(*config) / "projects";
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile) / ".claude" / "projects";
    if (auto home = env_nonempty("HOME")) return utf8_to_path(*home) / ".claude" / "projects";
    fatal("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

std::string encode_project_path(const fs::path& path) {
    const std::string text = utf8_lossy(path_to_utf8(path));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // One hyphen per character: skip the continuation bytes of this sequence.
            out += '-';
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '-';
        }
    }
    return out;
}

std::string to_forward_slash(const fs::path& path) {
    std::string text = utf8_lossy(path_to_utf8(path));
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

std::string unique_stamp() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) fatal("System clock before UNIX epoch");
    // The counter keeps two calls within one clock tick apart.
    static std::atomic<std::uint64_t> counter{0};
    const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since).count()) + counter.fetch_add(1);
    return fmt::format("{}-{}", nanos, current_pid());
}

std::int64_t now_epoch_secs() {
    return unix_now().value_or(0);
}

}  // namespace talvo
