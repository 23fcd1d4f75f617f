// Processes: liveness and termination of recorded process ids, the walk up to the host process,
// and facts about the running executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/pid.hpp"
#include "platform/signals.hpp"  // ignore_sigpipe, which callers of this header have long found here

namespace talvo {

// True when a process with this id exists and is not a zombie. Ids that are not a positive
// process id (0, negative, above the platform's range) never count as alive.
bool is_process_alive(std::int64_t pid);

// When the process started, in the platform's own units (clock ticks since boot on Linux): with
// the id it names one process for good, since ids are recycled. std::nullopt when it cannot be
// read (no such process, or an id that is not a positive process id).
std::optional<std::uint64_t> process_start_time(std::int64_t pid);

// What tells this boot of the system from every other one, where process_start_time counts from
// the boot (Linux: the kernel's boot id), so that a start time kept in a file is never taken for
// that of a process of a later boot. None where start times are moments of the system clock
// anyway (Windows) or the identity cannot be read.
std::optional<std::string> boot_identity();

// What names one process group for good, since ids are recycled: its leader's id (the group's
// id), the leader's start time (process_start_time) and the session the group belongs to.
struct ProcessGroupMark {
    std::uint32_t group = 0;
    std::uint32_t session = 0;
    std::uint64_t leader_start = 0;
    bool operator==(const ProcessGroupMark&) const = default;
};

// The mark of the process group that `leader` leads; none when the process cannot be read or
// leads no group. Windows: always none (a child bound to its caller runs in a job, which ends what
// it starts).
std::optional<ProcessGroupMark> process_group_mark(std::int64_t leader);

// Ends what is left of the marked group with SIGKILL, when what is left is still that group: a
// live process of the group is in the marked session, the leader is gone or is the process that
// started at the marked time, no member started before the leader, and neither the caller nor one
// of its ancestors is a member (the caller's own group is never signalled). True when the group
// was signalled; false when nothing of it is left or it is not the marked one. Windows: false.
bool end_marked_process_group(const ProcessGroupMark& mark);

// Stops the process for good (SIGKILL; it is not waited for). Refuses, without signalling
// anything, ids that are not a positive process id, 1, the caller's own id and every ancestor of
// the caller (its parent, that one's parent, and so on up to the first it cannot read). Callers
// that only want the process gone may ignore the result.
Status kill_pid(std::int64_t pid);

// Ends the process and every process below it, the descendants first (deepest first) and the
// root last, so that no child is left running once its parent is gone. The root is paused first so
// that it starts nothing new while its tree is taken apart. Waits up to `limit` until none of them
// is alive any more (a zombie counts as gone). Refuses, signalling nothing, what kill_pid refuses;
// a descendant that is the caller or one of its ancestors is passed over. Fails when the root or a
// descendant is still alive at the limit.
Status end_process_tree(std::int64_t pid, std::chrono::milliseconds limit);

// The ids of the running processes whose parent is `pid`, read afresh from the process table.
std::vector<std::uint32_t> child_processes(std::int64_t pid);

// The ids of every running process of the system's process table, read afresh, in ascending
// order; empty when the table cannot be read.
std::vector<std::uint32_t> running_process_ids();

// True when the process is the caller or one of its ancestors (as kill_pid refuses them).
bool is_self_or_ancestor(std::int64_t pid);

// The argument vector of a running process as it was started (argv[0] first), each argument with
// ill-formed UTF-8 replaced; std::nullopt when it cannot be read, when the id is no process id,
// and for a process that has none (a zombie, a kernel thread).
std::optional<std::vector<std::string>> process_arguments(std::int64_t pid);

// The executable file that a running process was started from.
struct ProcessImage {
    // Its path as the system names it (on Linux without the mark the kernel adds to the name of a
    // file that was removed or replaced since the process started).
    std::filesystem::path path;
    // Where its bytes can be read: on Linux the process's own link to it in /proc, which reaches
    // that very file even once it was removed or replaced; on Windows the path.
    std::filesystem::path content;
    // It is the very file that the running executable is (the same device and inode; on Windows
    // the same volume and file index), whatever name either was started by.
    bool running_executable = false;
};

// The image of a running process; std::nullopt when it cannot be read: no such process, one that
// has none (a zombie, a kernel thread), or one the caller may not look at.
std::optional<ProcessImage> process_image(std::int64_t pid);

// True when the two images hold the same bytes (each read up to the first difference); false when
// they differ or either cannot be read.
bool same_image_bytes(const ProcessImage& a, const ProcessImage& b);

// One process as the ancestor walk sees it: its parent's id and its name (the kernel's short
// command name, so a script counts under its own file name), with ill-formed UTF-8 replaced.
struct ProcessEntry {
    std::uint32_t parent = 0;
    std::string name;
    bool operator==(const ProcessEntry&) const = default;
};

// The entry of a running process, read afresh; std::nullopt when it cannot be read.
std::optional<ProcessEntry> read_process_entry(std::uint32_t pid);

using ProcessLookup = std::function<std::optional<ProcessEntry>(std::uint32_t)>;
using ProcessTable = std::map<std::uint32_t, ProcessEntry>;

// How many ancestors the host walk looks at, at most.
inline constexpr int HOST_WALK_MAX_STEPS = 10;

// The nearest ancestor of `start`, among its parent and up to nine further ancestors, whose name
// begins with "claude" in any letter case; without one, the direct parent (the first non-zero
// parent met), or std::nullopt when the start process has none. The walk stops at a process it
// cannot look up, at parent 0 and at an id it has already visited.
std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessLookup& lookup);
std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessTable& table);

// find_host_ancestor of the current process over the live process table. Only the processes on
// the way up are read.
std::optional<std::uint32_t> get_parent_pid();

// The absolute path of the running executable; std::nullopt when it cannot be found.
std::optional<std::filesystem::path> current_executable_path();

// True when the path names a regular file (links followed) that the caller may execute.
bool is_executable_file(const std::filesystem::path& path);

// Where a start by name (as the spawn routines do it) would find the program: a name holding a "/"
// is taken as a path, any other is looked up in each folder of PATH in turn (the system's default
// list when PATH is unset, an empty entry meaning the working folder). The first that
// is_executable_file accepts; std::nullopt when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The id of this process's parent.
Pid parent_process_id();

// This program's own arguments as UTF-8 text, the program first. On POSIX the argv that main got,
// unchanged; on Windows the process's UTF-16 command line read by the standard parser, since
// main's argv there went through the ANSI code page and lost what it cannot hold.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace talvo
