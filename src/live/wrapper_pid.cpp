/*
 * Keeps a wrapper's process id in a file and checks that number against the live process before it
 * is used. A read goes from the file through the number parser to running_wrapper_pid, whose tests
 * of life, arguments, program and serving lock must each pass. end_running_wrapper signals just
 * what that check lets through. The agent lock is a separate call: the functions that read, write
 * or end do not take it themselves, so a caller that needs the steps to hold together takes it
 * first.
 */
#include "live/wrapper_pid.hpp"

#include <algorithm>
#include <limits>

#include "common/base/atomic_write.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_process.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/decimal.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {

Result<FileLock> lock_agent_wrapper(std::string_view agent_id) {
    return FileLock::acquire(wrapper_lock_path(agent_id), AGENT_LOCK_WAIT);
}

std::optional<std::uint32_t> read_wrapper_pid_file(std::string_view agent_id) {
    const auto text = read_record_file(wrapper_pid_path(agent_id));
    if (!text) return std::nullopt;
    // The limit is the largest 32-bit value, so the cast below loses nothing; 4294967296 gives
    // none instead of wrapping to 0.
    const auto pid = parse_unsigned_decimal(*text, std::numeric_limits<std::uint32_t>::max(), Blanks::unicode);
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

Status write_wrapper_pid_file(std::string_view agent_id, std::uint32_t pid) {
    if (auto dir = ensure_talvery_dir(); !dir) return std::unexpected(dir.error());
    return atomic_write_string(wrapper_pid_path(agent_id), std::to_string(pid));
}

namespace {

// The size test comes first because a process may have fewer than three arguments. Further words
// after the id are ignored.
bool names_psyche_wrapper(const std::vector<std::string>& argv, std::string_view agent_id) {
    return argv.size() >= 3 && argv[1] == "_psyche-wrapper" && argv[2] == agent_id;
}

}  // namespace

bool is_psyche_wrapper_command_line(const std::vector<std::string>& argv, std::string_view agent_id) {
    return names_psyche_wrapper(argv, agent_id) && is_own_program(argv[0]);
}

std::optional<std::uint32_t> running_wrapper_pid(std::string_view agent_id) {
    const auto pid = read_wrapper_pid_file(agent_id);
    if (!pid || !is_process_alive(*pid)) return std::nullopt;
    // When runs_own_program has no answer, value_or falls back on the name in argv[0], so an
    // undecided check does not by itself reject the wrapper.
    const auto argv = process_arguments(*pid);
    // The program is judged by the file the process runs, not by the name it was called by.
    if (!argv || !names_psyche_wrapper(*argv, agent_id) ||
        !runs_own_program(*pid).value_or(is_psyche_wrapper_command_line(*argv, agent_id)))
        return std::nullopt;
    if (!holds_serving_lock(*pid, std::string(agent_id) + "-psyche", talvery_dir())) return std::nullopt;
    return pid;
}

Result<std::optional<std::uint32_t>> end_running_wrapper(std::string_view agent_id) {
    const auto pid = running_wrapper_pid(agent_id);
    if (!pid) return std::optional<std::uint32_t>{};
    if (auto ended = end_process_tree(*pid, WRAPPER_END_LIMIT); !ended) return std::unexpected(ended.error());
    return pid;
}

std::vector<WrapperPidFile> list_wrapper_pid_files() {
    constexpr std::string_view PREFIX = ".psyche-wrapper-";
    constexpr std::string_view SUFFIX = ".pid";
    std::vector<WrapperPidFile> files;
    std::error_code ec;
    // The error code keeps the walk from throwing: a folder that cannot be opened gives an empty
    // list, and a failure midway ends the walk with the files found so far.
    for (auto it = std::filesystem::directory_iterator(talvery_dir(), ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        // The prefix has 16 characters and the suffix 4, so a name needs at least 21 to hold an
        // id; this also keeps the length computed for substr from wrapping.
        if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX))
            continue;
        std::string agent_id = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
        if (!validate_agent_id(agent_id)) continue;
        if (const auto pid = read_wrapper_pid_file(agent_id)) files.push_back({std::move(agent_id), *pid});
    }
    std::ranges::sort(files, {}, &WrapperPidFile::agent_id);
    return files;
}

}  // namespace talvo
