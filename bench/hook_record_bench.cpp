// What a large hook record adds to `talvo hook-check`, against what reading the same bytes costs:
// `hook-check` on a small PreToolUse record and on a 6.4 MB one (a Write of a source file, the
// session id first), and `cat` into the null device given the same two records, the four run in
// turn in every round so that all see the same machine state. Printed, for wall time and for the
// program's CPU time: the medians, the added cost of the large record over the small one for each
// program (the median over the rounds of each round's difference), and the ratio of hook-check's
// added cost to cat's (target: within 1.2x).
// Usage: hook_record_bench [rounds (default 40)] [record bytes (default 6400000)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/path_text.hpp"

using namespace talvo;
using namespace talvo::bench;

namespace {

constexpr const char* SESSION = "9b2f4c1e-0d7a-4e55-8a3b-61c0f2d9e871";

std::string find_cat() {
    for (const char* path : {"/usr/bin/cat", "/bin/cat"})
        if (fs::exists(path)) return path;
    std::fprintf(stderr, "hook_record_bench: no cat in /usr/bin or /bin\n");
    std::exit(1);
}

Finished run_on(const std::vector<std::string>& args, const std::string& record,
                const std::optional<std::string>& program = std::nullopt) {
    Io io;
    io.input = record;
    io.program = program;
    return run(args, io);
}

// The runs of one program on one record: wall time and CPU time (user and system), in microseconds.
struct Samples {
    std::vector<double> wall, cpu;
    void add(const Finished& f) {
        wall.push_back(f.wall_us);
        cpu.push_back(f.cpu_ms * 1e3);
    }
};

// The added cost of the large record in each round (the two runs of a round are close in time,
// so that a change of the machine's load between rounds falls out), as a median over the rounds.
double added_us(const std::vector<double>& small, const std::vector<double>& large) {
    std::vector<double> added;
    for (std::size_t r = 0; r < small.size(); ++r) added.push_back(large[r] - small[r]);
    return median(added);
}

void report(const char* label, std::vector<double> Samples::*figure, const Samples& hook_small,
            const Samples& hook_large, const Samples& cat_small, const Samples& cat_large) {
    const double hook_added = added_us(hook_small.*figure, hook_large.*figure);
    const double cat_added = added_us(cat_small.*figure, cat_large.*figure);
    std::printf("%s\n", label);
    std::printf("  hook-check  small %8.1f us   large %8.1f us   added %8.1f us\n", median(hook_small.*figure),
                median(hook_large.*figure), hook_added);
    std::printf("  cat         small %8.1f us   large %8.1f us   added %8.1f us\n", median(cat_small.*figure),
                median(cat_large.*figure), cat_added);
    std::printf("  hook-check's added cost / cat's: %.2fx (target: within 1.2x)\n", hook_added / cat_added);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = count_argument(argc, argv, 1, "the number of rounds", 40);
    const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(count_from(argv[2], "the size in bytes")) : 6'400'000;
    const TempDir temp("talvo-hook-record-bench");
    set_env("QEL_HOME", path_to_utf8(temp.path() / "home"));
    set_env("TALVO_SESSION_ID", std::nullopt);

    // The session's perch, without a spool: nothing waits, so the record is all there is to it.
    PerchRecord info = PerchRecord::create("caller", "listen", 0, SESSION, PerchState::Live, 4199999u, "/work/project");
    info.pid = PidValue::text("BUSY");
    write_perch(perch_dir("caller"), info);

    const std::string cat = find_cat();
    const std::string small = small_hook_record(SESSION);
    const std::string large = large_hook_record(SESSION, bytes);
    (void)run_on({"hook-check"}, small);  // writes the session cache

    Samples hook_small, hook_large, cat_small, cat_large;
    for (int r = 0; r < rounds; ++r) {
        hook_small.add(run_on({"hook-check"}, small));
        hook_large.add(run_on({"hook-check"}, large));
        cat_small.add(run_on({}, small, cat));
        cat_large.add(run_on({}, large, cat));
    }
    std::printf("%d rounds, medians, a %.1f MB record beside a %zu-byte one\n", rounds,
                static_cast<double>(large.size()) / 1e6, small.size());
    report("wall time", &Samples::wall, hook_small, hook_large, cat_small, cat_large);
    report("CPU time of the program (user and system)", &Samples::cpu, hook_small, hook_large, cat_small, cat_large);
    return 0;
}
