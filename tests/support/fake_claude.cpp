/*
 * Gives tests a folder through which they steer a fake program and read back what it did. The test
 * writes answers under "script" and passes the folder on in FAKE_CLAUDE_DIR, with the fake's own
 * folder first on PATH. The records of each call are read from a numbered folder under "calls",
 * which this code never creates. A call counts as finished once its folder holds "done", and a
 * "release" file can be put there only after the folder exists.
 */
#include "fake_claude.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace talvo::test {
namespace {

// NUL ends a part rather than separating two, so "a\0b\0" gives "a" and "b" with no empty third.
// An empty part in the middle is kept, and so is a last part without its NUL.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\0', start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::vector<int> FakeClaude::running() const {
    std::vector<int> pids;
    if (on_windows()) {
        // Each call records its process id first; a call that has not finished and whose process
        // still runs that program is running.
        for (int n = 1; fs::is_directory(m_dir / "calls" / std::to_string(n)); ++n) {
            const fs::path call = m_dir / "calls" / std::to_string(n);
            const std::string pid = read_text(call / "pid");
            // An empty id is skipped, as std::stoi would throw on it.
            if (fs::exists(call / "done") || pid.empty()) continue;
            if (process_runs_program(std::stoi(pid), bin_dir())) pids.push_back(std::stoi(pid));
        }
        return pids;
    }
    const std::string entry = "FAKE_CLAUDE_DIR=" + m_dir.string();
    // Joining an empty name adds a trailing separator, so "/x/bin/" does not match a program in
    // "/x/bin-other".
    const std::string program = (bin_dir() / "").string();
    for (const int pid : listed_process_ids()) {
        // The shell that runs the fake names the fixture among its arguments; a zombie has none.
        const auto argv = process_file_fields(pid, "cmdline");
        if (!argv || argv->size() < 2 || !(*argv)[1].starts_with(program)) continue;
        // The program path is the same for every fixture; the folder in the environment tells this
        // one's calls from another's. A process whose environment cannot be read is passed over.
        const auto env = process_file_fields(pid, "environ");
        if (env && std::find(env->begin(), env->end(), entry) != env->end()) pids.push_back(pid);
    }
    return pids;
}

// m_dir is built from m_temp, so m_temp must stay declared before it in the class.
FakeClaude::FakeClaude() : m_dir(m_temp.path() / "fake-claude") { fs::create_directories(m_dir / "script"); }

fs::path FakeClaude::bin_dir() { return fs::path(TALVO_FAKE_CLAUDE_BIN); }

// The fake's folder comes first, so that a lookup finds it before an installed program of the same
// name.
std::string FakeClaude::path_with_fake() {
    const char* path = std::getenv("PATH");
    return bin_dir().string() + path_list_separator() + (path ? path : "/usr/bin:/bin");
}

std::string FakeClaude::path_with_fake_without_git() {
    return bin_dir().string() + path_list_separator() + path_without_git();
}

std::map<std::string, std::optional<std::string>> FakeClaude::env() const {
    return {{"FAKE_CLAUDE_DIR", m_dir.string()}, {"PATH", path_with_fake()}};
}

void FakeClaude::script(const std::string& which, const std::string& kind, const std::string& content) const {
    write_text(m_dir / "script" / (which + "." + kind), content);
}

// The path must be relative: joining an absolute one would discard the script folder in front of
// it.
void FakeClaude::files_into(const std::string& which, const fs::path& relative, const std::string& content) const {
    write_text(m_dir / "script" / (which + ".files") / relative, content);
}

// Returns false until the call has made its folder, so a caller can try again.
bool FakeClaude::release(std::size_t call) const {
    // Never made here: the call's own folder would then be taken before the call claims it.
    const fs::path folder = m_dir / "calls" / std::to_string(call);
    if (!fs::is_directory(folder)) return false;
    // The temporary stream closes at the end of the statement, leaving an empty file whose
    // presence alone is the sign.
    std::ofstream(folder / "release", std::ios::binary);
    return fs::exists(folder / "release");
}

std::vector<FakeClaudeCall> FakeClaude::calls() const { return read_fake_claude_calls(m_dir); }

// Calls are numbered from 1 and reading stops at the first missing number. A call still running is
// included, with done false.
std::vector<FakeClaudeCall> read_fake_claude_calls(const fs::path& dir) {
    std::vector<FakeClaudeCall> calls;
    for (int n = 1;; ++n) {
        const fs::path call = dir / "calls" / std::to_string(n);
        if (!fs::is_directory(call)) break;
        FakeClaudeCall c;
        c.argv = split_nul(read_text(call / "argv"));
        c.name = read_text(call / "name");
        c.cwd = read_text(call / "cwd");
        for (const auto& entry : split_nul(read_text(call / "env"))) {
            // Split at the first equals sign only, so "A=b=c" gives A the value "b=c".
            const auto eq = entry.find('=');
            if (eq != std::string::npos) c.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        c.stdin_text = read_text(call / "stdin");
        c.done = fs::exists(call / "done");
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace talvo::test
