#include "common/records/perch_process.hpp"

#include <algorithm>
#include <array>

#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/program_name.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
constexpr std::string_view OWN_PROGRAM = "talvo";
constexpr std::string_view POLL_COMMAND = "poll";
constexpr std::array<std::string_view, 3> WRAPPER_COMMANDS = {"_psyche-wrapper", "_spine-wrapper", "_touch-wrapper"};
// The ring and its alias: they wait on the caller's own perch, which their arguments need not name.
constexpr std::array<std::string_view, 2> RING_COMMANDS = {"ring", "ask"};

bool names_any(const std::vector<std::string>& argv, std::string_view a, std::string_view b) {
    for (std::size_t i = 2; i < argv.size(); ++i)
        if (argv[i] == a || argv[i] == b) return true;
    return false;
}

// True when the arguments after the program are a command of this program serving the perch.
bool command_serves_perch(const std::vector<std::string>& argv, const PerchProcessIds& ids) {
    if (argv.size() < 3 || ids.perch_id.empty()) return false;
    const std::string_view command = argv[1];
    // A poll serves only the perch it listens for, never the other perches of its agent.
    if (command == POLL_COMMAND) return names_any(argv, ids.perch_id, ids.perch_id);
    for (const auto wrapper : WRAPPER_COMMANDS)
        if (command == wrapper)
            return names_any(argv, ids.perch_id, ids.agent_id.empty() ? ids.perch_id : ids.agent_id);
    return false;
}

}  // namespace

PerchProcessIds perch_process_ids(std::string_view perch_id, const fs::path& perch) {
    PerchProcessIds ids{std::string(perch_id), std::string(perch_id)};
    const fs::path parent = perch.parent_path();
    if (parent.filename() == NESTED_FOLDER && parent.has_parent_path())
        ids.agent_id = path_to_utf8(parent.parent_path().filename());
    else if (perch_id.size() > PSYCHE_SUFFIX.size() && perch_id.ends_with(PSYCHE_SUFFIX))
        ids.agent_id = std::string(perch_id.substr(0, perch_id.size() - PSYCHE_SUFFIX.size()));
    return ids;
}

bool is_own_program(std::string_view argv0) {
    const std::string_view name = program_file_name(argv0);
    if (name.empty()) return false;
    if (names_program(name, OWN_PROGRAM)) return true;
    // A renamed build, or the same file name in another folder (an installed successor).
    const auto self = current_executable_path();
    return self && same_file_name(name, path_to_utf8(self->filename()));
}

std::optional<bool> runs_own_program(std::uint32_t pid) {
    const auto image = process_image(pid);
    if (!image) return std::nullopt;
    if (image->running_executable || is_own_program(path_to_utf8(image->path))) return true;
    // Read last, and only for a process that got this far: a copy under a name of its own.
    const auto own = process_image(current_pid());
    return own && same_image_bytes(*image, *own);
}

bool arguments_serve_perch(const std::vector<std::string>& argv, const PerchProcessIds& ids) {
    return argv.size() >= 3 && is_own_program(argv[0]) && command_serves_perch(argv, ids);
}

fs::path serving_lock_path(std::string_view perch_id, const fs::path& perch_root) {
    return perch_root / (".serving-" + std::string(perch_id) + ".lock");
}

Result<HolderLock> hold_serving_lock(std::string_view perch_id) {
    if (auto dir = ensure_talvery_dir(); !dir) return std::unexpected(dir.error());
    return HolderLock::share(serving_lock_path(perch_id, talvery_dir()));
}

bool holds_serving_lock(std::uint32_t pid, std::string_view perch_id, const fs::path& perch_root) {
    if (!validate_perch_id(perch_id)) return false;
    const auto held = lock_held_by(serving_lock_path(perch_id, perch_root), pid);
    return held && *held;
}

std::optional<std::string> served_perch_of(const std::vector<std::string>& argv) {
    if (argv.size() < 3) return std::nullopt;
    if (argv[1] == WRAPPER_COMMANDS[0]) return argv[2] + std::string(PSYCHE_SUFFIX);
    if (argv[1] == WRAPPER_COMMANDS[1]) return argv[2];
    if (argv[1] == WRAPPER_COMMANDS[2] && argv.size() > 3) return argv[3];
    return std::nullopt;
}

Result<ServingProcess> end_serving_process(std::uint32_t pid, const PerchProcessIds& ids,
                                           const fs::path& listening_lock, const fs::path& perch_root) {
    const auto argv = process_arguments(pid);
    if (!argv) return ServingProcess{ServingVerdict::unreadable, {}};
    const bool ring = argv->size() >= 2 && std::ranges::find(RING_COMMANDS, (*argv)[1]) != RING_COMMANDS.end();
    // The arguments first: the file the process runs (its bytes, at worst) is looked at only for a
    // process that serves the perch, or waits on it, by them.
    if (!ring && !command_serves_perch(*argv, ids)) return ServingProcess{};
    const bool own = ring ? runs_own_program(pid).value_or(is_own_program((*argv)[0]))
                          : runs_own_program(pid).value_or(arguments_serve_perch(*argv, ids));
    if (!own) return ServingProcess{};
    fs::path lock = listening_lock;
    if (!ring && (*argv)[1] != POLL_COMMAND) {
        const auto served = served_perch_of(*argv);
        if (!served || !validate_perch_id(*served)) return ServingProcess{};
        lock = serving_lock_path(*served, perch_root);
    }
    const auto held = lock_held_by(lock, pid);
    if (!held || !*held) return ServingProcess{};
    if (ring) return ServingProcess{ServingVerdict::awaits_reply, {}};
    // One that could not be signalled but let go of its lock meanwhile has ended by itself (another
    // stop ended it, say): nothing of it serves the perch any more.
    if (auto killed = kill_pid(pid); !killed && lock_held_by(lock, pid).value_or(true))
        return std::unexpected(killed.error());
    return ServingProcess{ServingVerdict::ended, std::move(lock)};
}

}  // namespace talvo
