/*
 * Works out where the program keeps its data and builds the paths below that home. The plain path
 * functions go through qel_home, touch no folder and throw when no home can be named; the ensure_
 * functions create what is missing and return errors instead. Folders are judged by folder_trust,
 * and one that belongs to another user or is open to others is refused before a path into it is
 * handed out by an ensure_ function. The rest turns paths into text for folder names and makes
 * stamps for unique names.
 */
#include "common/records/paths.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/error_prefixes.hpp"
#include "common/base/clock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

// Why a folder that stands so must not be used; empty for one that is the user's own or missing.
std::string_view distrust(FolderTrust trust) {
    switch (trust) {
        case FolderTrust::other_owner:
            return "belongs to another user";
        case FolderTrust::writable_by_others:
            return "can be written by other users";
        case FolderTrust::not_a_folder:
            return "is not a folder";
        case FolderTrust::missing:
        case FolderTrust::own:
            break;
    }
    // The empty view is the accepting answer: check_own_folder lets a path through exactly when it
    // gets one.
    return {};
}

// Builds the one error shape for a refused folder: the fixed prefix, the path and the reason, with
// EPERM as its code.
Status unsafe_folder(const fs::path& path, std::string_view why) {
    return fail(fmt::format("{}{} {}", UNSAFE_FOLDER_PREFIX, path_to_utf8(path), why), EPERM);
}

// The folder, created (0700, with missing parents) when nothing is at its path; `message` when
// that fails. Something already there is returned as it is, unless it is a folder of another user
// or one open to others ("UNSAFE_FOLDER: ").
Result<fs::path> ensure_folder(fs::path path, std::string_view message) {
    const FolderTrust trust = folder_trust(path);
    switch (trust) {
        case FolderTrust::missing:
            if (!create_private_dirs(path)) return fail(std::string(message));
            return path;
        case FolderTrust::own:
        case FolderTrust::not_a_folder:
            return path;
        case FolderTrust::other_owner:
        case FolderTrust::writable_by_others:
            break;
    }
    return std::unexpected(unsafe_folder(path, distrust(trust)).error());
}

// The home, made when missing, then `name` below it made the same way.
Result<fs::path> ensure_fixed_folder(const fs::path& name, std::string_view message) {
    auto home = ensure_qel_home();
    if (!home) return home;
    fs::path path = *home;
    // Each folder on the way is checked, so that a folder of another user between the home and
    // the one asked for is refused too.
    for (const auto& part : name) {
        // For "psyches/tracked" this makes or checks "psyches" first, then "tracked" inside it.
        // The accepted folder becomes the base for the next part.
        auto made = ensure_folder(path / part, message);
        if (!made) return made;
        path = std::move(*made);
    }
    return path;
}

// The platform's default home; std::nullopt when no variable names one.
std::optional<fs::path> named_platform_default() {
    return default_data_home("qel");
}

}  // namespace

Result<fs::path> platform_default() {
    if (auto path = named_platform_default()) return std::move(*path);
    return fail("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

Result<fs::path> resolve_qel_home() {
    // A QEL_HOME that is set but empty counts as unset and falls through to the platform default.
    if (auto home = env_nonempty("QEL_HOME")) return utf8_to_path(*home);
    return platform_default();
}

fs::path qel_home() {
    auto home = resolve_qel_home();
    // The error becomes an exception here, so each path function built on qel_home can throw; code
    // that must not throw starts from resolve_qel_home or named_qel_home.
    if (!home) throw std::runtime_error(home.error().message);
    return std::move(*home);
}

Result<fs::path> ensure_qel_home() {
    auto home = resolve_qel_home();
    if (!home) return home;
    return ensure_folder(std::move(*home), env_nonempty("QEL_HOME") ? "Failed to create QEL_HOME directory"
                                                                     : "Failed to create qel home directory");
}

std::optional<fs::path> named_qel_home() {
    auto home = resolve_qel_home();
    if (!home) return std::nullopt;
    return std::move(*home);
}

namespace {

// The fixed folders below the home that the program writes into, besides the perch directory.
constexpr std::string_view FIXED_FOLDERS[] = {"psyches", "psyches/tracked", "status", "pulses", "bin",
                                              "logs",    "suppressions"};

// check_own_folder of each of them that exists.
Status check_fixed_folders(const fs::path& home) {
    // make_preferred gives "psyches/tracked" the platform's own separator. The parent stands
    // before its child in the list, and the first refused folder ends the check; a missing one
    // passes.
    for (const std::string_view name : FIXED_FOLDERS)
        if (auto own = check_own_folder(home / fs::path(name).make_preferred()); !own) return own;
    return {};
}

}  // namespace

Status check_home_folders() {
    const auto home = resolve_qel_home();
    if (!home) return std::unexpected(home.error());
    // Goes from the outside in, so the error names the outermost refused folder.
    if (auto own = check_own_folder(*home); !own) return own;
    if (auto own = check_own_folder(*home / "talvery"); !own) return own;
    return check_fixed_folders(*home);
}

std::optional<fs::path> existing_talvery_dir() {
    const auto home = named_qel_home();
    // A missing home passes this check, but the folder below it is then missing too and the next
    // test gives std::nullopt. Nothing is created on this way, unlike in ensure_talvery_dir.
    if (!home || !check_own_folder(*home)) return std::nullopt;
    fs::path dir = *home / "talvery";
    if (folder_trust(dir) != FolderTrust::own || !check_fixed_folders(*home)) return std::nullopt;
    return dir;
}

fs::path talvery_dir() { return qel_home() / "talvery"; }

Result<fs::path> ensure_talvery_dir() {
    auto home = ensure_qel_home();
    if (!home) return home;
    fs::path dir = *home / "talvery";
    if (const auto trust = folder_trust(dir); trust == FolderTrust::missing) {
        if (!create_private_dirs(dir)) return fail("Failed to create talvery directory");
    } else if (trust != FolderTrust::own) {
        // Stricter than ensure_folder: something at the path that is not a folder is an error
        // here, not returned as it is.
        return std::unexpected(check_own_folder(dir).error());
    }
    // The sibling folders are checked as well, so an existing "logs" of another user makes this
    // call fail even though only the perch directory was asked for.
    if (auto own = check_fixed_folders(*home); !own) return std::unexpected(own.error());
    return dir;
}

Status check_own_folder(const fs::path& path) {
    if (const auto why = distrust(folder_trust(path)); !why.empty()) return unsafe_folder(path, why);
    return {};
}

Status check_own_folders_below(const fs::path& root, const fs::path& path) {
    fs::path at = root;
    // The relative path is worked out from the text alone, without reading the disk. With root
    // "/h" and path "/h/a/b" the checks are "/h/a", then "/h/a/b"; the root itself is left to the
    // caller.
    for (const auto& part : path.lexically_relative(root)) {
        // A path equal to the root gives ".", and a trailing separator gives an empty part;
        // neither names a further folder.
        if (part == "." || part.empty()) continue;
        at /= part;
        if (auto own = check_own_folder(at); !own) return own;
    }
    return {};
}

fs::path psyche_dir() { return qel_home() / "psyches" / "tracked"; }

Result<fs::path> ensure_psyche_dir() {
    return ensure_fixed_folder(fs::path("psyches") / "tracked", "Failed to create psyche directory");
}

// The same folder as psyche_dir, so the seed, the worktrees and the echo inputs below all lie in
// it.
fs::path tracked_root() { return psyche_dir(); }

fs::path status_dir() { return qel_home() / "status"; }

Result<fs::path> ensure_status_dir() { return ensure_fixed_folder("status", "Failed to create status directory"); }

fs::path pulse_dir() { return qel_home() / "pulses"; }

Result<fs::path> ensure_pulse_dir() { return ensure_fixed_folder("pulses", "Failed to create pulse directory"); }

fs::path bin_dir() { return qel_home() / "bin"; }

fs::path logs_dir() {
    return qel_home() / "logs";
}

Result<fs::path> ensure_logs_dir() {
    return ensure_fixed_folder("logs", "Failed to create logs directory");
}

fs::path last_seen_version_path() { return qel_home() / "last-seen-version.json"; }

// Gives the flat place of a perch, directly below the perch directory; nested_perch_dir puts a
// child inside its agent's folder instead.
fs::path perch_dir(std::string_view id) { return talvery_dir() / id; }

fs::path nested_perch_dir(std::string_view agent_id, std::string_view child_id) {
    return talvery_dir() / agent_id / NESTED_FOLDER / child_id;
}

// The _at forms take a perch folder and so serve flat and nested perches alike; the forms taking
// an id reach the flat perch only.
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
// The differing prefixes keep an agent and a project of one name apart: "x" gives "a-x" here and
// "p-x" below.
std::string agent_branch(std::string_view agent_id) { return fmt::format("a-{}", agent_id); }
std::string project_branch(std::string_view project_name) { return fmt::format("p-{}", project_name); }
fs::path echo_input_path(std::uint64_t epoch_secs) {
    return tracked_root() / fmt::format("echo-input-{}.jsonl", epoch_secs);
}

Result<fs::path> claude_projects_root() {
    // The configured folder takes the place of ".claude" itself, so "projects" follows it
    // directly.
    if (auto config = env_nonempty("CLAUDE_CONFIG_DIR")) return utf8_to_path(*config) / "projects";
    if (auto profile = user_profile_folder()) return *profile / ".claude" / "projects";
    return fail("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

// Keeps ASCII letters, digits and hyphens and turns each other character into one hyphen: "C:\my
// app" becomes "C--my-app". The way back is lost, since "a b" and "a.b" both give "a-b".
std::string encode_project_path(const fs::path& path) {
    const std::string text = utf8_lossy(path_to_utf8(path));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A two-byte character such as C3 A9 enters here at C3, and the loop below passes over A9,
        // whose top bits are 10, so it adds a single hyphen.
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
    // Works only after the slashes are turned: "\\?\C:\x" is "//?/C:/x" by now and loses its first
    // four characters, leaving "C:/x".
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

std::string unique_stamp() {
    using namespace std::chrono;
    const auto since = now().time_since_epoch();
    // Must come before the cast to an unsigned number below, which would turn a negative time into
    // a huge one.
    if (since.count() < 0) fatal("System clock before UNIX epoch");
    // The counter keeps two calls within one clock tick apart.
    static std::atomic<std::uint64_t> counter{0};
    // Calls at the same tick 1000 with counter values 5 and 6 give 1005 and 1006. The counter only
    // grows, so the sums keep rising within a process while the clock does not step back; the
    // process id separates processes running at the same time.
    const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since).count()) + counter.fetch_add(1);
    return fmt::format("{}-{}", nanos, current_pid());
}

}  // namespace talvo
