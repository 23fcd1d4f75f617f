#include <algorithm>
#include <cwchar>
#include <cerrno>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_common.hpp"

#include <tlhelp32.h>
#include <winternl.h>

namespace talvo {
namespace {

using win::Handle;

// Ids 0 (the idle process) and 4 (the system) are the system's own; an id above 32 bits is none.
bool is_process_id(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<DWORD>::max(); }

struct Row {
    DWORD parent = 0;
    std::string name;
};

// One snapshot of the process table: each id with its parent and executable name.
std::optional<std::unordered_map<DWORD, Row>> snapshot() {
    const Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return std::nullopt;
    std::unordered_map<DWORD, Row> table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
        const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
        table[entry.th32ProcessID] = Row{entry.th32ParentProcessID, win::narrow(name)};
        entry.dwSize = sizeof entry;
    }
    return table;
}

// The chain of verified ancestors from `start` upwards, `start` first: each parent in the table
// and, where both creation times can be read, created before its child (a parent created later
// is another process that was given the id of the real, ended parent: the chain stops there).
ProcessTable verified_chain(DWORD start, const std::unordered_map<DWORD, Row>& table, int max_steps) {
    ProcessTable chain;
    DWORD current = start;
    auto current_created = win::process_creation_time(current);
    for (int step = 0; step <= max_steps; ++step) {
        const auto it = table.find(current);
        if (it == table.end() || chain.contains(current)) break;
        chain.emplace(current, ProcessEntry{it->second.parent, utf8_lossy(it->second.name)});
        const DWORD parent = it->second.parent;
        if (parent == 0 || !table.contains(parent)) break;
        const auto parent_created = win::process_creation_time(parent);
        if (current_created && parent_created && *parent_created > *current_created) break;
        current = parent;
        current_created = parent_created;
    }
    return chain;
}

bool in_chain_of_self(std::int64_t pid, const std::unordered_map<DWORD, Row>& table) {
    const auto chain = verified_chain(::GetCurrentProcessId(), table, 4096);
    return chain.contains(static_cast<std::uint32_t>(pid));
}

bool refused_target(std::int64_t pid) {
    return !is_process_id(pid) || pid == 1 || pid == 4 || is_self_or_ancestor(pid);
}

// The ids of the processes below `root` (breadth first), each created after its parent.
std::vector<DWORD> descendants(DWORD root, const std::unordered_map<DWORD, Row>& table) {
    std::unordered_map<DWORD, std::vector<DWORD>> children;
    for (const auto& [pid, row] : table)
        if (pid != row.parent) children[row.parent].push_back(pid);
    std::vector<DWORD> out;
    std::set<DWORD> seen{root};
    std::vector<std::pair<DWORD, std::optional<std::uint64_t>>> queue{{root, win::process_creation_time(root)}};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const auto [parent, parent_created] = queue[i];
        for (const DWORD child : children[parent]) {
            if (!seen.insert(child).second) continue;
            const auto created = win::process_creation_time(child);
            if (parent_created && created && *created < *parent_created) continue;  // the id's earlier owner's child
            out.push_back(child);
            queue.emplace_back(child, created);
        }
    }
    return out;
}

bool terminate(DWORD pid) {
    const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    return process.valid() && ::TerminateProcess(process.get(), 1);
}

using QueryInformation = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryInformation query_information() {
    static const auto query = reinterpret_cast<QueryInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return query;
}

// The command line through the information class that gives it as a counted UTF-16 string
// (Windows 8.1 on).
std::optional<std::wstring> command_line_by_class(HANDLE process) {
    constexpr ULONG PROCESS_COMMAND_LINE_INFORMATION = 60;
    std::vector<unsigned char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const LONG status = query_information()(process, PROCESS_COMMAND_LINE_INFORMATION, buffer.data(),
                                                static_cast<ULONG>(buffer.size()), &needed);
        if (status >= 0) {
            const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
            if (text->Buffer == nullptr) return std::nullopt;
            return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
        }
        if (needed <= buffer.size()) return std::nullopt;
        buffer.resize(needed);
    }
    return std::nullopt;
}

// The command line read from the process's own parameters block, through the basic information
// and the layouts that winternl.h gives (where the class above is not offered).
std::optional<std::wstring> command_line_from_parameters(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic{};
    ULONG size = 0;
    if (query_information()(process, ProcessBasicInformation, &basic, sizeof basic, &size) < 0 ||
        basic.PebBaseAddress == nullptr)
        return std::nullopt;
    const auto read = [&](const void* at, void* into, SIZE_T bytes) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(process, at, into, bytes, &got) && got == bytes;
    };
    PEB peb{};
    if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr) return std::nullopt;
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!read(peb.ProcessParameters, &parameters, sizeof parameters)) return std::nullopt;
    const UNICODE_STRING& line = parameters.CommandLine;
    if (line.Buffer == nullptr || line.Length == 0 || line.Length % sizeof(wchar_t) != 0) return std::nullopt;
    std::wstring text(line.Length / sizeof(wchar_t), L'\0');
    if (!read(line.Buffer, text.data(), line.Length)) return std::nullopt;
    return text;
}

// The process's command line as the system recorded it at its start; none when it cannot be read.
std::optional<std::wstring> command_line_of(DWORD pid) {
    if (query_information() == nullptr) return std::nullopt;
    {
        const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process.valid()) return std::nullopt;
        if (auto line = command_line_by_class(process.get())) return line;
    }
    const Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    return command_line_from_parameters(process.get());
}

}  // namespace

bool is_process_alive(std::int64_t pid) {
    if (!is_process_id(pid)) return false;
    const auto id = static_cast<DWORD>(pid);
    // Waiting on the handle tells a running process from one that has ended (whatever its exit
    // code); without that right the exit code must do (259 while it runs).
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (process.valid()) return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    process = Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process.valid()) return false;
    DWORD code = 0;
    return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

std::optional<std::uint64_t> process_start_time(std::int64_t pid) {
    if (!is_process_id(pid)) return std::nullopt;
    return win::process_creation_time(static_cast<DWORD>(pid));
}

// Creation times are moments of the system clock: a process of a later boot has a later one.
std::optional<std::string> boot_identity() {
    return std::nullopt;
}

std::optional<ProcessGroupMark> process_group_mark(std::int64_t) {
    return std::nullopt;
}

bool end_marked_process_group(const ProcessGroupMark&) {
    return false;
}

bool is_self_or_ancestor(std::int64_t pid) {
    if (!is_process_id(pid)) return false;
    if (pid == ::GetCurrentProcessId()) return true;
    const auto table = snapshot();
    // Without a table no ancestor can be ruled out.
    if (!table) return true;
    return in_chain_of_self(pid, *table);
}

Status kill_pid(std::int64_t pid) {
    if (refused_target(pid)) return fail(fmt::format("refusing to terminate process id {}", pid));
    const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return win::fail_system(fmt::format("terminate process {}", pid), ::GetLastError());
    if (!::TerminateProcess(process.get(), 1))
        return win::fail_system(fmt::format("terminate process {}", pid), ::GetLastError());
    return {};
}

std::vector<std::uint32_t> running_process_ids() {
    std::vector<std::uint32_t> ids;
    const auto table = snapshot();
    if (!table) return ids;
    for (const auto& entry : *table)
        if (is_process_id(entry.first)) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::uint32_t> child_processes(std::int64_t pid) {
    std::vector<std::uint32_t> out;
    if (!is_process_id(pid)) return out;
    const auto table = snapshot();
    if (!table) return out;
    const auto parent_created = win::process_creation_time(static_cast<DWORD>(pid));
    for (const auto& [id, row] : *table) {
        if (row.parent != pid || id == pid) continue;
        const auto created = win::process_creation_time(id);
        if (parent_created && created && *created < *parent_created) continue;
        out.push_back(id);
    }
    return out;
}

Status end_process_tree(std::int64_t pid, std::chrono::milliseconds limit) {
    if (refused_target(pid)) return fail(fmt::format("refusing to terminate process id {}", pid));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto root = static_cast<DWORD>(pid);
    // Held for the whole call, so that the root's id is given to no other process meanwhile and its
    // creation time stays readable: the children found later are still the root's own.
    const Handle held(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, root));
    // The root may start a child between a look at the table and its own end: each round ends
    // what the table shows below the root, the root after the first round's descendants, and
    // the rounds go on until one that looked at the table after the root was gone finds nothing
    // of the tree alive.
    bool root_ended = false;
    for (;;) {
        const bool root_gone = root_ended && !is_process_alive(pid);
        const auto table = snapshot();
        std::vector<DWORD> tree;
        if (table) tree = descendants(root, *table);
        const auto guarded = [&](DWORD id) { return id == 1 || id == 4 || !table || in_chain_of_self(id, *table); };
        for (auto it = tree.rbegin(); it != tree.rend(); ++it)
            if (!guarded(*it)) (void)terminate(*it);
        if (!root_ended) {
            if (!terminate(root) && is_process_alive(pid))
                return win::fail_system(fmt::format("terminate process {}", pid), ::GetLastError());
            root_ended = true;
        }
        tree.push_back(root);
        const bool any_alive =
            std::any_of(tree.begin(), tree.end(), [&](DWORD p) { return !guarded(p) && is_process_alive(p); });
        if (!any_alive && root_gone) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("process tree of {} still running after {}ms", pid, limit.count()));
        if (any_alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
    if (!is_process_id(pid)) return std::nullopt;
    const auto table = snapshot();
    if (!table) return std::nullopt;
    const auto it = table->find(pid);
    if (it == table->end()) return std::nullopt;
    return ProcessEntry{it->second.parent, utf8_lossy(it->second.name)};
}

std::optional<std::vector<std::string>> process_arguments(std::int64_t pid) {
    if (!is_process_id(pid)) return std::nullopt;
    const auto line = command_line_of(static_cast<DWORD>(pid));
    if (!line || line->empty()) return std::nullopt;
    return parse_command_line(std::u16string_view(reinterpret_cast<const char16_t*>(line->data()), line->size()));
}

std::optional<std::uint32_t> get_parent_pid() {
    const auto table = snapshot();
    if (!table) return std::nullopt;
    const DWORD self = ::GetCurrentProcessId();
    return find_host_ancestor(self, verified_chain(self, *table, HOST_WALK_MAX_STEPS + 1));
}

std::optional<std::filesystem::path> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// The path of the file the process was started from; none when the process cannot be asked or
// has ended (a handle held elsewhere keeps an ended process's object, image name and all).
std::optional<std::filesystem::path> image_path_of(DWORD pid) {
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process.valid() || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) {
            buffer.resize(size);
            return std::filesystem::path(buffer);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessImage> process_image(std::int64_t pid) {
    if (!is_process_id(pid)) return std::nullopt;
    auto path = image_path_of(static_cast<DWORD>(pid));
    if (!path) return std::nullopt;
    const auto theirs = file_identity(*path);
    const auto self = current_executable_path();
    const auto ours = self ? file_identity(*self) : std::nullopt;
    const bool same = theirs && ours && theirs->volume == ours->volume && theirs->file == ours->file;
    return ProcessImage{*path, *path, same};
}

bool is_executable_file(const std::filesystem::path& path) {
    // Windows keeps no execute permission: a regular file is what can be started.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

namespace {

// An environment variable's value; none when unset.
std::optional<std::wstring> environment_value(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

// The entries of a ";" list, each without surrounding quotes; empty entries are dropped.
std::vector<std::wstring> list_entries(std::wstring_view list) {
    std::vector<std::wstring> entries;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(L';', start), list.size());
        std::wstring entry(list.substr(start, end - start));
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty()) entries.push_back(std::move(entry));
        start = end + 1;
    }
    return entries;
}

// The file a candidate names: itself when its name has an extension, else the first of itself
// with each PATHEXT extension that is a file.
std::optional<std::filesystem::path> with_extension(const std::filesystem::path& candidate,
                                                    const std::vector<std::wstring>& extensions) {
    if (candidate.has_extension()) {
        if (is_executable_file(candidate)) return candidate;
        return std::nullopt;
    }
    for (const auto& extension : extensions) {
        std::filesystem::path full = candidate;
        full += extension;
        if (is_executable_file(full)) return full;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::vector<std::wstring> extensions =
        list_entries(environment_value(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"));
    const std::filesystem::path given = utf8_to_path(name);
    // A name with a folder or drive in it is taken as a path, as it is.
    if (name.find_first_of("/\\:") != std::string_view::npos) return with_extension(given, extensions);
    for (const auto& folder : list_entries(environment_value(L"PATH").value_or(L""))) {
        if (auto found = with_extension(std::filesystem::path(folder) / given, extensions)) return found;
    }
    return std::nullopt;
}

Pid parent_process_id() {
    const auto table = snapshot();
    if (!table) return 0;
    const auto it = table->find(::GetCurrentProcessId());
    return it == table->end() ? 0 : static_cast<Pid>(it->second.parent);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    const wchar_t* line = ::GetCommandLineW();
    if (line == nullptr || *line == L'\0') {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    return parse_command_line(std::u16string_view(reinterpret_cast<const char16_t*>(line), std::wcslen(line)));
}

}  // namespace talvo
