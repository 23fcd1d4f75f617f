// The PreToolUse hook against the bare start of the program: the median wall time of
// `talvo hook-check` (a PreToolUse record on standard input, nothing waiting for the session) on a
// machine holding 100 perches, beside `talvo --version`, and their ratio. A floor (the same
// command in a home without any perch directory) shows the cost of starting at all; three spool
// situations are timed: the caller's perch has no spool.db, has one whose rows were all delivered already, and
// (for reference) the session cache is removed before every run, so that the lookup lists all
// 100 perches; and last, the spool holds one message that a first run showed cut (too long for
// the block), which waits for a poll.
// Usage: hook_check_bench [runs per figure (default 400)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "common/fabric/spool.hpp"
#include "platform/path_text.hpp"

using namespace talvo;
using namespace talvo::bench;

namespace {

constexpr int PERCHES = 100;
constexpr const char* SESSION = "9b2f4c1e-0d7a-4e55-8a3b-61c0f2d9e871";

// Runs the two commands alternately, so that both see the same machine state.
std::pair<double, double> measure(int runs, const std::string& record_path, const std::function<void()>& before) {
    std::vector<double> version, hook;
    for (int i = 0; i < runs; ++i) {
        version.push_back(run_with_input_file({"--version"}, null_input()));
        if (before) before();
        hook.push_back(run_with_input_file({"hook-check"}, record_path));
    }
    return {median(version), median(hook)};
}

void report(const char* label, std::pair<double, double> figures) {
    std::printf("%-44s --version %8.1f us   hook-check %8.1f us   ratio %.2fx\n", label, figures.first, figures.second,
                figures.second / figures.first);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = count_argument(argc, argv, 1, "the number of runs", 400);
    const TempDir temp("talvo-hook-bench");
    const fs::path& root = temp.path();
    set_env("QEL_HOME", path_to_utf8(root / "home"));
    set_env("TALVO_SESSION_ID", std::nullopt);

    // 100 ready perches; the caller is the last one written, so a full listing reads them all.
    for (int i = 0; i < PERCHES; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        const bool caller = i == PERCHES - 1;
        PerchRecord info = PerchRecord::create(id, "listen", 0, caller ? SESSION : "other-" + std::to_string(i),
                                         PerchState::Listener, 4000000u + static_cast<unsigned>(i), "/work/project");
        info.pid = PidValue::text("BUSY");
        write_perch(perch_dir(id), info);
    }
    const std::string caller = "agent-" + std::to_string(PERCHES - 1);

    const std::string record_path = path_to_utf8(root / "record.json");
    std::ofstream(root / "record.json", std::ios::binary) << R"({"session_id":")" << SESSION
                               << R"(","transcript_path":"/home/u/.claude/projects/-work-project/)" << SESSION
                               << R"(.jsonl","cwd":"/work/project","permission_mode":"default",)"
                               << R"("hook_event_name":"PreToolUse","tool_name":"Bash",)"
                               << R"("tool_input":{"command":"ls -la","description":"List files"}})";

    std::printf("%d perches, %d runs per figure, medians\n", PERCHES, runs);
    {
        // The floor: the same command in a home without a perch directory starts, parses its
        // command line, reads the record and returns at the first check.
        set_env("QEL_HOME", path_to_utf8(root / "empty-home"));
        report("floor: no perch directory", measure(runs, record_path, nullptr));
        set_env("QEL_HOME", path_to_utf8(root / "home"));
    }
    run_with_input_file({"hook-check"}, record_path);  // writes the session cache
    report("no spool.db", measure(runs, record_path, nullptr));

    if (auto spooled = spool_message(caller, "bob", "hello", talvery_dir()); !spooled)
        die("spool_message: " + spooled.error().message);
    if (auto drained = drain_all_messages(caller, talvery_dir()); drained.error || drained.rows.size() != 1)
        die("drain_all_messages did not give the one message back");
    report("spool.db with every row delivered", measure(runs, record_path, nullptr));

    const fs::path cache = talvery_dir() / ".session-cache";
    report("same, session cache removed before each run", measure(runs, record_path, [&cache] { fs::remove(cache); }));

    // A message too long for the block, shown cut by the first run: it waits for a poll, and the
    // hook's look passes it by.
    if (auto spooled = spool_message(caller, "bob", std::string(12000, 'x'), talvery_dir()); !spooled)
        die("spool_message: " + spooled.error().message);
    run_with_input_file({"hook-check"}, record_path);
    report("spool.db with a message shown cut, waiting", measure(runs, record_path, nullptr));
    return 0;
}
