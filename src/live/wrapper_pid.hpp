// The Psyche wrapper's pid file and the judgement of the process it names.
//
// The pid file (wrapper_pid_path) holds the wrapper's process id in decimal and nothing
// else; `live start` writes it after the spawn and a hand-off rewrites it with its successor's id.
// It is outside input and process ids are recycled, so the recorded process counts as the agent's
// wrapper only while it lives, its arguments are this program, "_psyche-wrapper" and the agent
// id (the first two words of the wrapper's command line), and it holds this home's serving lock of
// the Psyche's perch (common/records/perch_process: a wrapper of the same agent in another home,
// one this home was copied from, say, passes the other two tests). Nothing is ever ended on the
// file's word alone. Agent ids must have passed validate_agent_id before they reach this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace talvo {

// How long ending a wrapper's process tree may take.
inline constexpr std::chrono::milliseconds WRAPPER_END_LIMIT{5000};

// How long a start, revive or stop of an agent waits for another one of the same agent to end
// (a start waits up to about 20 s for its wrapper's session).
inline constexpr std::chrono::milliseconds AGENT_LOCK_WAIT{60000};

// The agent's lock (wrapper_lock_path), held for the whole of a start, revive or stop, so that
// two of them never act on one agent at once: a second start finds the first one's wrapper.
Result<FileLock> lock_agent_wrapper(std::string_view agent_id);

// The number the pid file holds (white space around it allowed); none when the file is missing,
// not a regular file, larger than a record, or holds anything else.
std::optional<std::uint32_t> read_wrapper_pid_file(std::string_view agent_id);

// Replaces the pid file atomically with the id in decimal (the perch directory is made when missing).
Status write_wrapper_pid_file(std::string_view agent_id, std::uint32_t pid);

// True when the argument vector is this program's Psyche wrapper for the agent: argv[0] names this
// program, argv[1] is "_psyche-wrapper" and argv[2] the agent id.
bool is_psyche_wrapper_command_line(const std::vector<std::string>& argv, std::string_view agent_id);

// The pid of the file when that process is alive and is the agent's wrapper serving this home (its
// arguments name the wrapper of the agent, it runs this program as runs_own_program judges it,
// and it holds the serving lock of the agent's Psyche); otherwise none.
std::optional<std::uint32_t> running_wrapper_pid(std::string_view agent_id);

// Ends the agent's running wrapper with its whole process tree (descendants first) within
// WRAPPER_END_LIMIT. Gives the pid that was ended, none when no wrapper of the agent runs (nothing
// is signalled then), or the error of a tree that could not be ended.
Result<std::optional<std::uint32_t>> end_running_wrapper(std::string_view agent_id);

// One pid file of the perch directory.
struct WrapperPidFile {
    std::string agent_id;
    std::uint32_t pid = 0;
    bool operator==(const WrapperPidFile&) const = default;
};

// Every pid file whose name holds an agent id that validate_agent_id accepts and whose content
// reads as read_wrapper_pid_file does, sorted by agent id; other files are passed over.
std::vector<WrapperPidFile> list_wrapper_pid_files();

}  // namespace talvo
