// The PreToolUse hook against the bare start of the program: the median wall time of
// `talvo hook-check` (a PreToolUse record on standard input, nothing waiting for the session) on a
// machine holding 100 perches, beside `talvo --version`, and their ratio. A floor (the same
// command in a home without any perch directory) shows the cost of starting at all; three spool
// situations are timed: the caller's perch has no spool.db, has one whose rows were all delivered already, and
// (for reference) the session cache is removed before every run, so that the lookup lists all
// 100 perches.
// Usage: hook_check_bench [runs per figure (default 400)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "common/fabric/spool.hpp"

extern char** environ;

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int PERCHES = 100;
constexpr const char* SESSION = "9b2f4c1e-0d7a-4e55-8a3b-61c0f2d9e871";

// One run of the program with standard input from a file and both outputs to the null device.
double run_once(const std::vector<std::string>& args, const std::string& stdin_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store{TALVO_BIN};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, TALVO_BIN, &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto elapsed = Clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "talvo exited abnormally\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Runs the two commands alternately, so that both see the same machine state.
std::pair<double, double> measure(int runs, const std::string& record_path, const std::function<void()>& before) {
    std::vector<double> version, hook;
    for (int i = 0; i < runs; ++i) {
        version.push_back(run_once({"--version"}, "/dev/null"));
        if (before) before();
        hook.push_back(run_once({"hook-check"}, record_path));
    }
    return {median(version), median(hook)};
}

void report(const char* label, std::pair<double, double> figures) {
    std::printf("%-44s --version %8.1f us   hook-check %8.1f us   ratio %.2fx\n", label, figures.first, figures.second,
                figures.second / figures.first);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 400;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "talvo-hook-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    ::unsetenv("TALVO_SESSION_ID");

    // 100 ready perches; the caller is the last one written, so a full listing reads them all.
    for (int i = 0; i < PERCHES; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        const bool caller = i == PERCHES - 1;
        const fs::path perch = perch_dir(id);
        fs::create_directories(perch / "inbox");
        InfoJson info = InfoJson::create(id, "listen", 0, caller ? SESSION : "other-" + std::to_string(i),
                                         PerchState::Listener, 4000000u + static_cast<unsigned>(i), "/work/project");
        info.pid = PidValue::text("BUSY");
        std::ofstream(info_file_at(perch)) << write_info_json(info);
        std::ofstream(ready_file_at(perch));
    }
    const std::string caller = "agent-" + std::to_string(PERCHES - 1);

    const std::string record_path = (root / "record.json").string();
    std::ofstream(record_path) << R"({"session_id":")" << SESSION
                               << R"(","transcript_path":"/home/u/.claude/projects/-work-project/)" << SESSION
                               << R"(.jsonl","cwd":"/work/project","permission_mode":"default",)"
                               << R"("hook_event_name":"PreToolUse","tool_name":"Bash",)"
                               << R"("tool_input":{"command":"ls -la","description":"List files"}})";

    std::printf("%d perches, %d runs per figure, medians\n", PERCHES, runs);
    {
        // The floor: the same command in a home without a perch directory starts, parses its
        // command line, reads the record and returns at the first check.
        const std::string home = (root / "home").string();
        ::setenv("QEL_HOME", (root / "empty-home").c_str(), 1);
        report("floor: no perch directory", measure(runs, record_path, nullptr));
        ::setenv("QEL_HOME", home.c_str(), 1);
    }
    run_once({"hook-check"}, record_path);  // writes the session cache
    report("no spool.db", measure(runs, record_path, nullptr));

    (void)spool_message(caller, "bob", "hello", talvery_dir());
    (void)drain_all(caller, talvery_dir());
    report("spool.db with every row delivered", measure(runs, record_path, nullptr));

    const fs::path cache = talvery_dir() / ".session-cache";
    report("same, session cache removed before each run", measure(runs, record_path, [&cache] { fs::remove(cache); }));

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
