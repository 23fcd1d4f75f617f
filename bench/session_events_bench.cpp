// The session events against the bare start of the program: the median wall time of
// `session-resume` (100 perches, one listener perch of the caller's host process), `hook-idle` (a
// live agent whose Psyche is ready: the sentinel is written), `hook-subagent-start` (a worker is
// made and announced each run), `hook-subagent-stop` (the worker of one of eight subagents) and
// `hook-prompt` (primer already shown, nothing waiting), each beside `talvo --version` run
// alternately with it, and their ratios.
// Usage: session_events_bench [runs per figure (default 200)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::bench;

namespace {

constexpr int PERCHES = 100;
constexpr const char* SESSION = "9b2f4c1e-0d7a-4e55-8a3b-61c0f2d9e871";

void write_record(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The host process a child of this process finds: the nearest of this process and its ancestors
// whose name begins with "claude", else this process.
std::uint32_t host_of_children() {
    constexpr std::uint32_t CHILD = 0;  // stands for the child, which does not exist yet
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto host = find_host_ancestor(CHILD, [self](std::uint32_t pid) -> std::optional<ProcessEntry> {
        if (pid == CHILD) return ProcessEntry{self, "talvo"};
        return read_process_entry(pid);
    });
    return host.value_or(self);
}

void measure(const char* label, int runs, const std::vector<std::string>& args, const std::string& record_path) {
    std::vector<double> version, command;
    for (int i = 0; i < runs; ++i) {
        version.push_back(run_with_input_file({"--version"}, "/dev/null"));
        command.push_back(run_with_input_file(args, record_path));
    }
    const double v = median(version);
    const double c = median(command);
    std::printf("%-22s --version %8.1f us   command %8.1f us   ratio %.2fx\n", label, v, c, c / v);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = count_argument(argc, argv, 1, "the number of runs", 200);
    const TempDir temp("talvo-session-events-bench");
    const fs::path& root = temp.path();
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    ::setenv("QEL_OVERRIDE_PKG_VERSION", "9.9.9", 1);
    ::unsetenv("TALVO_SESSION_ID");
    for (const char* name :
         {"TALVO_HANDOFF_CHILD", "QEL_TRAMPOLINE_GUARD", "TALVO_ECHO_COMMUNE", "TALVO_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"})
        ::unsetenv(name);
    const fs::path project = root / "project";
    fs::create_directories(project);
    fs::current_path(project);

    // 100 ready perches of other host processes; the last one is the caller's listener.
    const std::uint32_t host = host_of_children();
    for (int i = 0; i < PERCHES; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        const bool caller = i == PERCHES - 1;
        PerchRecord info = PerchRecord::create(id, "listen", 0, caller ? SESSION : "other-" + std::to_string(i),
                                         PerchState::Listener, caller ? host : 4000000u + static_cast<unsigned>(i),
                                         project.string());
        info.pid = PidValue::text("BUSY");
        write_perch(perch_dir(id), info);
    }
    // A live agent with a ready Psyche for the idle hook and the worker hooks.
    PerchRecord live = PerchRecord::create("alpha", "listen", 0, "alpha-session", PerchState::Live, 4100000u, project.string());
    live.pid = PidValue::text("BUSY");
    write_perch(perch_dir("alpha"), live);
    fs::create_directories(perch_dir("alpha-psyche"));
    std::ofstream(ready_file("alpha-psyche")).flush();
    std::ofstream(qel_home() / ".primer-shown").flush();

    const fs::path resume = root / "resume.json";
    write_record(resume, R"({"session_id":")" + std::string(SESSION) + R"(","source":"startup"})");
    const fs::path idle = root / "idle.json";
    write_record(idle, R"({"session_id":"alpha-session","hook_event_name":"Notification","notification_type":"idle_prompt"})");
    const fs::path start = root / "start.json";
    write_record(start, R"({"session_id":"alpha-session","hook_event_name":"SubagentStart","agent_id":"sub-1"})");
    const fs::path stop = root / "stop.json";
    write_record(stop, R"({"session_id":"alpha-session","hook_event_name":"SubagentStop","agent_id":"sub-1"})");
    const fs::path prompt = root / "prompt.json";
    write_record(prompt, R"({"session_id":")" + std::string(SESSION) + R"(","hook_event_name":"UserPromptSubmit","prompt":"hi"})");

    std::printf("%d perches, %d runs per figure, medians\n", PERCHES + 1, runs);
    measure("session-resume", runs, {"session-resume"}, resume.string());
    measure("hook-idle", runs, {"hook-idle"}, idle.string());
    measure("hook-subagent-start", runs, {"hook-subagent-start"}, start.string());
    // Eight workers of distinct subagents in place of the many made above; the first run stops one.
    fs::remove_all(perch_dir("alpha") / NESTED_FOLDER);
    for (int i = 1; i <= 8; ++i) {
        const std::string worker = "alpha-w" + std::to_string(i);
        PerchRecord info = PerchRecord::create(worker, "working", 0, "alpha-session", PerchState::Working, std::nullopt,
                                         std::nullopt);
        info.parent_id = "alpha";
        info.agent_id = "sub-" + std::to_string(i);
        write_perch(nested_perch_dir("alpha", worker), info);
    }
    measure("hook-subagent-stop", runs, {"hook-subagent-stop"}, stop.string());
    measure("hook-prompt", runs, {"hook-prompt"}, prompt.string());
    return 0;
}
