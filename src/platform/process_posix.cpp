#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <vector>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "platform/decimal.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

bool is_signallable_id(std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

// The fields of /proc/<pid>/stat after the name. The name in parentheses may itself hold blanks
// or parentheses, so the fields start after the last ')'.
std::optional<std::string> stat_fields(std::int64_t pid) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return stat->substr(close + 2);
}

// Field `number` of a /proc/<pid>/stat line (counted as proc(5) counts them: the state is 3) as a
// number, from the fields after the name.
std::optional<std::uint64_t> stat_number(std::string_view fields, int number) {
    for (int field = 3; field < number; ++field) {
        const auto blank = fields.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        fields.remove_prefix(blank + 1);
    }
    return parse_leading_decimal(fields);
}

constexpr int STAT_GROUP = 5;
constexpr int STAT_SESSION = 6;
constexpr int STAT_START_TIME = 22;

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char proc_state(std::int64_t pid) {
    const auto fields = stat_fields(pid);
    return fields && !fields->empty() ? (*fields)[0] : 0;
}

// The kernel's link to a process's executable names a file that was removed or replaced since the
// process started with this mark after its path.
std::filesystem::path without_deleted_mark(const std::filesystem::path& link_target) {
    static constexpr std::string_view DELETED = " (deleted)";
    std::string text = link_target.string();
    if (text.ends_with(DELETED)) text.resize(text.size() - DELETED.size());
    return std::filesystem::path(text);
}

}  // namespace

bool is_process_alive(std::int64_t pid) {
    if (!is_signallable_id(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const char state = proc_state(pid);
    return state != 'Z' && state != 'X';
}

bool is_self_or_ancestor(std::int64_t pid) {
    if (!is_signallable_id(pid)) return false;
    // Up the parents until one cannot be read, parent 0 (outside this process namespace) or an id
    // met twice; the bound only guards against a table that keeps changing under the walk.
    std::set<std::uint32_t> visited;
    auto current = static_cast<std::uint32_t>(::getpid());
    for (int step = 0; step < 4096 && visited.insert(current).second; ++step) {
        if (current == pid) return true;
        const auto entry = read_process_entry(current);
        if (!entry || entry->parent == 0) break;
        current = entry->parent;
    }
    return false;
}

std::optional<std::uint64_t> process_start_time(std::int64_t pid) {
    if (!is_signallable_id(pid)) return std::nullopt;
    const auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return stat_number(*fields, STAT_START_TIME);
}

std::optional<std::string> boot_identity() {
    auto text = read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return std::move(*text);
}

std::optional<ProcessGroupMark> process_group_mark(std::int64_t leader) {
    if (!is_signallable_id(leader)) return std::nullopt;
    const auto fields = stat_fields(leader);
    if (!fields) return std::nullopt;
    const auto group = stat_number(*fields, STAT_GROUP);
    const auto session = stat_number(*fields, STAT_SESSION);
    const auto start = stat_number(*fields, STAT_START_TIME);
    if (!group || *group != static_cast<std::uint64_t>(leader) || !session || !start) return std::nullopt;
    return ProcessGroupMark{static_cast<std::uint32_t>(leader), static_cast<std::uint32_t>(*session), *start};
}

bool end_marked_process_group(const ProcessGroupMark& mark) {
    const std::int64_t group = mark.group;
    if (!is_signallable_id(group) || group == 1 || group == ::getpgrp()) return false;
    // A leader that still runs must be the one marked: with another process in its place, the id
    // is another's and so is any group it leads.
    if (is_process_alive(group) && process_start_time(group) != mark.leader_start) return false;
    bool members = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto id =
            parse_unsigned_decimal(it->path().filename().string(), std::numeric_limits<std::uint32_t>::max());
        if (!id) continue;
        const auto fields = stat_fields(static_cast<std::int64_t>(*id));
        if (!fields || stat_number(*fields, STAT_GROUP) != static_cast<std::uint64_t>(group)) continue;
        // A group lies in one session, and nothing of the marked group started before its leader:
        // a member of another session or an older one means the id leads another group now.
        const auto start = stat_number(*fields, STAT_START_TIME);
        if (stat_number(*fields, STAT_SESSION) != mark.session || !start || *start < mark.leader_start ||
            is_self_or_ancestor(static_cast<std::int64_t>(*id)))
            return false;
        if (fields->empty() || (*fields)[0] == 'Z' || (*fields)[0] == 'X') continue;
        members = true;
    }
    return members && ::kill(-static_cast<pid_t>(group), SIGKILL) == 0;
}

Status kill_pid(std::int64_t pid) {
    if (!is_signallable_id(pid) || pid == 1 || is_self_or_ancestor(pid))
        return fail(fmt::format("refusing to terminate process id {}", pid));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
        return fail_errno(fmt::format("terminate process {}", pid), errno);
    return {};
}

std::vector<std::uint32_t> running_process_ids() {
    std::vector<std::uint32_t> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto number =
            parse_unsigned_decimal(it->path().filename().string(), std::numeric_limits<std::uint32_t>::max());
        if (number && *number > 0) ids.push_back(static_cast<std::uint32_t>(*number));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::uint32_t> child_processes(std::int64_t pid) {
    std::vector<std::uint32_t> children;
    if (!is_signallable_id(pid)) return children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto number = parse_unsigned_decimal(name, std::numeric_limits<std::uint32_t>::max());
        if (!number) continue;
        const auto id = static_cast<std::uint32_t>(*number);
        if (const auto entry = read_process_entry(id); entry && entry->parent == pid) children.push_back(id);
    }
    return children;
}

Status end_process_tree(std::int64_t pid, std::chrono::milliseconds limit) {
    if (!is_signallable_id(pid) || pid == 1 || is_self_or_ancestor(pid))
        return fail(fmt::format("refusing to terminate process id {}", pid));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A paused root cannot start a new child between the walk below and its own end.
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    // Breadth first from the root, so the reversed order ends the deepest processes first.
    std::vector<std::uint32_t> tree;
    std::set<std::uint32_t> seen{static_cast<std::uint32_t>(pid)};
    for (std::size_t i = 0;; ++i) {
        const std::int64_t of = i == 0 ? pid : tree[i - 1];
        for (const auto child : child_processes(of))
            if (seen.insert(child).second) tree.push_back(child);
        if (i >= tree.size()) break;
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (*it != 1 && !is_self_or_ancestor(*it)) ::kill(static_cast<pid_t>(*it), SIGKILL);
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH)
        return fail_errno(fmt::format("terminate process {}", pid), errno);
    tree.push_back(static_cast<std::uint32_t>(pid));
    for (;;) {
        const bool any_alive = std::any_of(tree.begin(), tree.end(), [](std::uint32_t p) {
            return !is_self_or_ancestor(p) && is_process_alive(p);
        });
        if (!any_alive) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("process tree of {} still running after {}ms", pid, limit.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
    if (!is_signallable_id(pid)) return std::nullopt;
    const auto fields = stat_fields(pid);
    // "S PPID ...": the state letter, a blank, then the parent's id.
    if (!fields || fields->size() < 3) return std::nullopt;
    const auto parent = parse_leading_decimal(std::string_view(*fields).substr(2), std::numeric_limits<std::uint32_t>::max());
    if (!parent) return std::nullopt;
    auto comm = read_file(fmt::format("/proc/{}/comm", pid));
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return ProcessEntry{static_cast<std::uint32_t>(*parent), utf8_lossy(*comm)};
}

std::optional<std::vector<std::string>> process_arguments(std::int64_t pid) {
    if (!is_signallable_id(pid)) return std::nullopt;
    const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline || cmdline->empty()) return std::nullopt;
    // Each argument ends with a NUL; a process that rewrote its arguments may have dropped the last.
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline->size()) {
        std::size_t end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        args.push_back(utf8_lossy(std::string_view(*cmdline).substr(start, end - start)));
        start = end + 1;
    }
    return args;
}

std::optional<std::uint32_t> get_parent_pid() {
    // Each process on the way up is read once, even though the walk asks for it twice.
    ProcessTable seen;
    return find_host_ancestor(static_cast<std::uint32_t>(::getpid()), [&seen](std::uint32_t pid) {
        if (const auto it = seen.find(pid); it != seen.end()) return std::optional<ProcessEntry>(it->second);
        auto entry = read_process_entry(pid);
        if (entry) seen.emplace(pid, *entry);
        return entry;
    });
}

std::optional<ProcessImage> process_image(std::int64_t pid) {
    if (!is_signallable_id(pid)) return std::nullopt;
    const std::string link = fmt::format("/proc/{}/exe", pid);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec || target.empty()) return std::nullopt;
    // Followed, both links lead to the files themselves, removed or replaced ones included.
    const auto theirs = file_identity(link);
    const auto ours = file_identity("/proc/self/exe");
    const bool same = theirs && ours && theirs->volume == ours->volume && theirs->file == ours->file;
    return ProcessImage{without_deleted_mark(target), link, same};
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return without_deleted_mark(path);
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (is_executable_file(std::filesystem::path(name))) return std::filesystem::path(name);
        return std::nullopt;
    }
    std::string search;
    if (const char* path = std::getenv("PATH")) {
        search = path;
    } else {
        search.resize(::confstr(_CS_PATH, nullptr, 0));
        if (!search.empty()) {
            ::confstr(_CS_PATH, search.data(), search.size());
            search.pop_back();  // the terminating NUL
        }
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string_view folder = std::string_view(search).substr(start, end - start);
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (is_executable_file(candidate)) return candidate;
        if (end == search.size()) return std::nullopt;
        start = end + 1;
    }
}

Pid parent_process_id() { return static_cast<Pid>(::getppid()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace talvo
