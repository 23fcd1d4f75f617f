// The SessionStart hook against the bare start of the program: the median wall time of
// `talvo plugin-session-start` on a plain "startup" record beside `talvo --version`, and their
// ratio. The machine holds 100 perches, none of them the caller's; the session has an environment
// file; settings.json is already in sync; the project lists five offline agents (so the picker
// offers them). For reference, the same with a listener perch of the caller (the hook then prints
// its resume block instead of the picker).
// Usage: session_start_bench [runs per figure (default 300)]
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

using namespace talvo;
using namespace talvo::bench;

namespace {

constexpr int PERCHES = 100;

std::pair<double, double> measure(int runs, const fs::path& record, const fs::path& env_file) {
    std::vector<double> version, hook;
    for (int i = 0; i < runs; ++i) {
        version.push_back(run_with_input_file({"--version"}, "/dev/null"));
        std::ofstream(env_file, std::ios::trunc).flush();
        hook.push_back(run_with_input_file({"plugin-session-start"}, record));
    }
    return {median(version), median(hook)};
}

void report(const char* label, std::pair<double, double> figures) {
    std::printf("%-36s --version %8.1f us   plugin-session-start %8.1f us   ratio %.2fx\n", label, figures.first,
                figures.second, figures.second / figures.first);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = count_argument(argc, argv, 1, "the number of runs", 300);
    const TempDir temp("talvo-session-start-bench");
    const fs::path& root = temp.path();
    ::setenv("QEL_HOME", (root / "home").c_str(), 1);
    ::setenv("HOME", (root / "user").c_str(), 1);
    for (const char* name : {"TALVO_SESSION_ID", "USERPROFILE", "TALVO_HANDOFF_CHILD", "QEL_TRAMPOLINE_GUARD",
                             "TALVO_ECHO_COMMUNE", "TALVO_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"})
        ::unsetenv(name);
    const fs::path env_file = root / "env.sh";
    ::setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);

    for (int i = 0; i < PERCHES; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        PerchRecord info = PerchRecord::create(id, "listen", 0, "other-" + std::to_string(i), PerchState::Listener,
                                         4000000u + static_cast<unsigned>(i), "/work/project");
        info.pid = PidValue::text("BUSY");
        write_perch(perch_dir(id), info);
    }

    const std::string exe = fs::canonical(talvo_bin()).string();
    fs::create_directories(root / "user" / ".claude");
    std::ofstream(root / "user" / ".claude" / "settings.json")
        << "{\n  \"env\": {\n    \"TALVO\": \"" << exe << "\",\n    \"LIVE\": \"" << exe << " live\"\n  }\n}\n";

    const fs::path project = root / "project";
    fs::create_directories(project / ".claude");
    std::ofstream ids(project / ".claude" / "LIVE_AGENT_IDS.json");
    ids << R"({"version":2,"ids":[)";
    for (int i = 0; i < 5; ++i)
        ids << (i ? "," : "") << R"({"id":"offline-)" << i << R"(","last_active":"2026-01-0)" << i + 1
            << R"(T00:00:00Z"})";
    ids << R"(],"last_used":"offline-0"})";
    ids.close();
    fs::current_path(project);

    const fs::path record = root / "record.json";
    std::ofstream(record) << R"({"session_id":"9b2f4c1e-0d7a-4e55-8a3b-61c0f2d9e871","transcript_path":"/t.jsonl",)"
                          << R"("cwd":"/work/project","hook_event_name":"SessionStart","source":"startup"})";

    std::printf("%d perches, %d runs per figure, medians\n", PERCHES, runs);
    report("plain startup, no perch of the caller", measure(runs, record, env_file));

    // The caller's own listener perch: this process is the hook's host.
    PerchRecord mine = PerchRecord::create("caller", "listen", 0, "prior", PerchState::Listener,
                                     static_cast<std::uint32_t>(::getpid()), project.string());
    mine.pid = PidValue::text("BUSY");
    write_perch(perch_dir("caller"), mine);
    report("reference: a listener perch of mine", measure(runs, record, env_file));
    return 0;
}
