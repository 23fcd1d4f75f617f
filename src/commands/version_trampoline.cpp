/*
 * Splits the running program's path into cache folder, version folder and file name, then looks
 * for the highest version installed beside it. When one is found, the session environment file is
 * pointed at it first, and its files are then copied back into the running version's folder; a
 * failed step does not hold up the next. sync_settings_json reads TALVO back out of that same
 * environment file, so it carries the new path when it runs after version_trampoline. Every write
 * goes through atomic_replace_file, so a reader sees the old file or the new one.
 */
#include "commands/version_trampoline.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/version.hpp"
#include "commands/session_env.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Settings files are the user's own; anything larger than this is not one.
constexpr std::size_t SETTINGS_LIMIT = std::size_t{16} << 20;

// Looks at the entry itself without following a link, so a dangling link counts as present. A
// failed lookup counts as absent.
bool exists_any(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Copies the file's bytes over the target through a sibling, with the source's mode.
Status replace_with_copy(const fs::path& source, const fs::path& target) {
    // The whole source is read before the target is touched, so a read or stat error leaves the
    // old file in place.
    auto bytes = read_file(source);
    if (!bytes) return std::unexpected(bytes.error());
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (ec) return fail(fmt::format("stat {}: {}", path_to_utf8(source), ec.message()), ec.value());
    // The mode is passed explicitly because atomic_replace_file would otherwise keep the old
    // target's mode, and a copied executable needs its execute bits. The rename swaps the folder
    // entry, so a process already running the old file keeps its own copy.
    return atomic_replace_file(target, *bytes, status.permissions() & fs::perms::mask);
}

// The environment file with its TALVO and LIVE lines naming the new program path.
std::string retarget_env_file(std::string_view contents, std::string_view export_lines) {
    // export_lines must hold exactly two lines, TALVO then LIVE, each ending in a line feed. For
    // "AB\nCD\n" lf is 2 and the second length is 6 - 2 - 2 = 2, which gives "CD" without its line
    // feed.
    const auto lf = export_lines.find('\n');
    const std::string_view talvo_line = export_lines.substr(0, lf);
    const std::string_view live_line = export_lines.substr(lf + 1, export_lines.size() - lf - 2);
    std::string out;
    while (!contents.empty()) {
        const auto end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        // Without a further line feed the rest of the text was the last line, and emptying
        // contents ends the loop.
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        // Carriage returns are dropped and each line gets a plain line feed, including a last line
        // that had none. Lines are only replaced, so a file without TALVO or LIVE lines gains
        // neither.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(TALVO_EXPORT))
            out += talvo_line;
        else if (line.starts_with(LIVE_EXPORT))
            out += live_line;
        else
            out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

void version_trampoline() {
    const auto exe = program_path_text();
    if (!exe) return;
    // For "/c/1.4.0/talvo" this gives the file name "talvo", the version "1.4.0" and the cache
    // "/c". A last slash at position 0 is refused because there is no folder name before it and
    // last - 1 would wrap around.
    const auto last = exe->rfind('/');
    if (last == std::string::npos || last == 0) return;
    const auto second = exe->rfind('/', last - 1);
    if (second == std::string::npos) return;
    const std::string file_name = exe->substr(last + 1);
    const std::string current_name = exe->substr(second + 1, last - second - 1);
    const std::string cache = exe->substr(0, second);
    // The folder name must parse as a version; this is what keeps a program started from an
    // ordinary folder from searching its neighbours.
    const auto current = parse_version(current_name);
    if (!current || file_name.empty()) return;

    std::error_code ec;
    // An empty cache text means the version folder sits directly under the root, as in
    // "/1.4.0/talvo".
    fs::directory_iterator it(cache.empty() ? fs::path("/") : utf8_to_path(cache), ec);
    if (ec) return;
    // Starting from the running version means an equal or older sibling never becomes the
    // candidate. Running 1.4.0 beside 1.3.0, 1.5.0 and 1.6.0 ends with 1.6.0, in whatever order
    // the folders are listed.
    Version best = *current;
    std::optional<std::string> candidate;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = path_to_utf8(it->path().filename());
        const auto version = parse_version(name);
        // Entries that are not versions and folders marked as orphaned are passed over, so the
        // environment is not pointed at a folder awaiting removal.
        if (!version || exists_any(it->path() / ".orphaned_at")) continue;
        // Only a real executable counts: a folder of that name would point TALVO at a folder.
        if (*version > best && is_executable_file(it->path() / file_name)) {
            best = *version;
            candidate = name;
        }
    }
    if (!candidate) return;

    const std::string new_exe = cache + "/" + *candidate + "/" + file_name;
    // The file is rewritten only when it can be read and the export lines can be made for the new
    // path. A failure here is dropped and the backfill below still runs.
    if (const auto env_file = env_nonempty("CLAUDE_ENV_FILE")) {
        auto contents = read_record_file(utf8_to_path(*env_file), FollowLinks::yes);
        const auto lines = program_export_lines(new_exe);
        if (contents && lines) (void)atomic_replace_file(utf8_to_path(*env_file), retarget_env_file(*contents, *lines));
    }
    print_err_line(fmt::format("[talvo] version trampoline: upgrading from {} to {}", current_name, *candidate));

    const fs::path running_folder = utf8_to_path(cache.empty() ? "/" : cache) / current_name;
    const fs::path candidate_folder = utf8_to_path(cache.empty() ? "/" : cache) / *candidate;
    if (exists_any(new_exe)) {
        if (auto copied = replace_with_copy(new_exe, running_folder / file_name); !copied)
            print_err_line(fmt::format("[talvo] version trampoline: backfill binary failed: {}", copied.error().message));
    }
    const fs::path new_hooks = candidate_folder / "hooks" / "hooks.json";
    if (exists_any(new_hooks)) {
        // atomic_replace_file creates no folders, so hooks must exist first. An error here is not
        // tested because it shows up as a failure of the copy below.
        fs::create_directories(running_folder / "hooks", ec);
        if (auto copied = replace_with_copy(new_hooks, running_folder / "hooks" / "hooks.json"); !copied)
            print_err_line(
                fmt::format("[talvo] version trampoline: backfill hooks.json failed: {}", copied.error().message));
    }
}

std::optional<fs::path> settings_json_path() {
    // HOME is consulted only when USERPROFILE is absent; an empty USERPROFILE still counts as
    // found and is then refused.
    std::optional<std::string> home = env_var("USERPROFILE");
    if (!home) home = env_var("HOME");
    if (!home || home->empty()) return std::nullopt;
    return utf8_to_path(*home) / ".claude" / "settings.json";
}

void sync_settings_json() {
    const auto env_file = env_nonempty("CLAUDE_ENV_FILE");
    if (!env_file) return;
    const auto contents = read_record_file(utf8_to_path(*env_file), FollowLinks::yes);
    if (!contents) return;
    const auto talvo = parse_talvo_from_env_file(*contents);
    if (!talvo) return;
    // LIVE is derived from TALVO rather than read from the environment file, so the two settings
    // entries always name the same program.
    const std::string live = *talvo + " live";

    const auto path = settings_json_path();
    if (!path) {
        print_err_line("[talvo] settings.json sync: no home dir");
        return;
    }
    const auto text = read_record_file(*path, FollowLinks::yes, SETTINGS_LIMIT);
    if (!text) {
        print_err_line("[talvo] settings.json sync: file missing, skipping");
        return;
    }
    const auto root = parse_json_strict(*text);
    // compute_settings_update also returns none for a root that is not an object, so this case is
    // caught here to get its own message.
    if (!root || !root->is_object()) {
        print_err_line("[talvo] settings.json sync: malformed JSON, skipping");
        return;
    }
    const auto updated = compute_settings_update(*root, *talvo, live);
    // None now means both entries already match, so the file is left unwritten and nothing is
    // printed.
    if (!updated) return;
    std::string out = dump_pretty(*updated);
    // The original's final line feed is kept or left out as it was, since the dumped text is
    // extended only on this condition.
    if (text->ends_with('\n')) out += '\n';
    if (auto written = atomic_replace_file(*path, out); !written) {
        print_err_line(fmt::format("[talvo] settings.json sync: write failed: {}", written.error().message));
        return;
    }
    print_err_line(fmt::format("[talvo] synced settings.json env: TALVO={} LIVE={}", *talvo, live));
}

std::optional<Json> compute_settings_update(const Json& root, std::string_view talvo, std::string_view live) {
    if (!root.is_object()) return std::nullopt;
    const auto env = root.find("env");
    if (env != root.end() && env->is_object()) {
        // True only when the key exists, is a string and equals the wanted text. The type test
        // comes before get_ref, which throws for a value of another type.
        const auto holds = [&](const char* key, std::string_view want) {
            const auto it = env->find(key);
            return it != env->end() && it->is_string() && it->get_ref<const std::string&>() == want;
        };
        if (holds("TALVO", talvo) && holds("LIVE", live)) return std::nullopt;
    }
    // Works on a copy, so the caller's root stays unchanged. Indexing "env" creates a null entry
    // when it is missing; that, or any other value that is not an object, becomes an empty object,
    // while an existing object keeps its other entries.
    Json out = root;
    Json& target = out["env"];
    if (!target.is_object()) target = Json::object();
    target["TALVO"] = std::string(talvo);
    target["LIVE"] = std::string(live);
    return out;
}

}  // namespace talvo
