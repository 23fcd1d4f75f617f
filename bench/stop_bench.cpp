// What a take-down costs as the process table grows: the median wall time of `talvo stop ID` of
// a perch whose poll listens, and of `talvo stop --all` over many perches in service, first with
// no processes of the benchmark's own beside them, then with PROCESSES more (cheap sleepers the
// benchmark starts and ends itself). Each figure is printed with its ratio to the same command
// without the extra processes and to `talvo --version` timed in the same phase. With `--other
// PATH` another build's program (a build of an older version, say) is timed in the same run,
// its runs alternating with this build's so that both see the same machine state, each in a
// home of its own; the last column is this build's figure against the other's.
//
// Usage: stop_bench [--other PATH] [--processes N] [--perches N] [--all-runs N] [RUNS]
//   RUNS (default 30) runs of each single-stop figure and of --version; --all-runs (default 3)
//   runs of each stop --all figure; --processes (default 2000) extra processes; --perches
//   (default 300) perches for stop --all.
// Everything happens in temporary homes under $TMPDIR (else /tmp), removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/records/records.hpp"

using namespace talvo;
using namespace talvo::bench;

namespace {

std::string fmt_ms(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%9.2f ms", ms);
    return buf;
}

std::string fmt_ratio(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6.2fx", r);
    return buf;
}

struct Config {
    int runs = 30;
    int all_runs = 3;
    int processes = 2000;
    int perches = 300;
    std::optional<std::string> other;
};

Config parse(int argc, char** argv) {
    Config c;
    const auto number = [&](int& i, long long least) {
        if (i + 1 >= argc) die(std::string(argv[i]) + " needs a value");
        const std::string name = argv[i];
        return static_cast<int>(count_from(argv[++i], name, least));
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--other") {
            if (i + 1 >= argc) die("--other needs a path");
            c.other = fs::absolute(argv[++i]).string();
        } else if (arg == "--processes") {
            c.processes = number(i, 0);
        } else if (arg == "--perches") {
            c.perches = number(i, 1);
        } else if (arg == "--all-runs") {
            c.all_runs = number(i, 1);
        } else {
            c.runs = static_cast<int>(count_from(arg, "the number of runs"));
        }
    }
    if (c.other && !fs::exists(*c.other)) die("no program at " + *c.other);
    return c;
}

// The processes of the system's table: the entries of /proc that are numbers.
std::size_t table_size() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
    }
    return n;
}

// Forked children that sleep until they are killed, with nothing of this process's open files
// that matters (they are made before any pipe or listener) and no life beyond it.
class Sleepers {
public:
    explicit Sleepers(int count) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                for (;;) ::pause();
            }
            m_pids.push_back(pid);
        }
    }
    ~Sleepers() {
        for (const pid_t pid : m_pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

private:
    std::vector<pid_t> m_pids;
};

// One program under test, with a home of its own.
struct Build {
    std::string label;
    std::optional<std::string> program;  // none: this build
    fs::path home;

    Io io() const {
        Io io;
        io.program = program;
        io.env = {"QEL_HOME=" + home.string()};
        return io;
    }
};

double version_ms(const Build& b) { return run({"--version"}, b.io()).wall_us / 1000; }

// `poll p1 --setup` of the build, listening once its READY line is out; `stop p1` of the same build
// ends it. The stop's wall time alone.
double stop_one_ms(const Build& b) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) die("pipe failed");
    Io poll_io = b.io();
    poll_io.err = err[1];
    Child poll({"poll", "p1", "--setup"}, poll_io);
    ::close(err[1]);
    LineWatcher lines(err[0]);
    std::size_t cursor = 0;
    if (!lines.await("READY:p1", 1, cursor, Clock::now() + std::chrono::seconds(30)))
        die(b.label + ": poll p1 did not report READY");
    const double ms = run({"stop", "p1"}, b.io()).wall_us / 1000;
    // The stop ended it.
    if (WIFEXITED(poll.wait().status)) die(b.label + ": stop p1 left its poll to exit by itself");
    return ms;
}

// Perches in service (a ready marker, a record that names no process, a listening lock file
// that listeners held before) for stop --all.
void write_perches(const Build& b, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string id = "perch-" + std::to_string(i);
        PerchRecord info = PerchRecord::create(id, "listen", 0, "s-" + std::to_string(i), PerchState::Listener,
                                               std::nullopt, std::nullopt);
        info.pid = PidValue::text("BUSY");
        write_perch(b.home / "talvery" / id, info);
        std::ofstream{b.home / "talvery" / (".listening-" + id + ".lock")};
    }
}

double stop_all_ms(const Build& b, int count) {
    for (int i = 0; i < count; ++i) std::ofstream{b.home / "talvery" / ("perch-" + std::to_string(i)) / "ready"};
    return run({"stop", "--all"}, b.io()).wall_us / 1000;
}

struct Figures {
    double version = 0, one = 0, all = 0;
};

// The medians of each build, runs alternating between the builds.
std::vector<Figures> measure(const std::vector<Build>& builds, const Config& c) {
    std::vector<std::vector<double>> version(builds.size()), one(builds.size()), all(builds.size());
    for (int r = 0; r < c.runs; ++r)
        for (std::size_t i = 0; i < builds.size(); ++i) {
            version[i].push_back(version_ms(builds[i]));
            one[i].push_back(stop_one_ms(builds[i]));
        }
    for (int r = 0; r < c.all_runs; ++r)
        for (std::size_t i = 0; i < builds.size(); ++i) all[i].push_back(stop_all_ms(builds[i], c.perches));
    std::vector<Figures> out;
    for (std::size_t i = 0; i < builds.size(); ++i) out.push_back({median(version[i]), median(one[i]), median(all[i])});
    return out;
}

void report(const std::vector<Build>& builds, const std::vector<Figures>& none, const std::vector<Figures>& many,
            const Config& c) {
    std::printf("\n%-34s", "");
    for (const auto& b : builds) std::printf("  %-38s", b.label.c_str());
    if (builds.size() > 1) std::printf("  this / other");
    std::printf("\n");
    const auto row = [&](const char* name, double Figures::*field, const std::vector<Figures>& figures,
                         const std::vector<Figures>* base) {
        std::printf("%-34s", name);
        for (std::size_t i = 0; i < builds.size(); ++i) {
            const double v = figures[i].*field;
            std::string text = fmt_ms(v);
            if (field != &Figures::version) {
                text += "  " + fmt_ratio(v / figures[i].version) + " --version";
                if (base) text += "  " + fmt_ratio(v / ((*base)[i].*field)) + " none";
            }
            std::printf("  %-38s", text.c_str());
        }
        if (builds.size() > 1) std::printf("  %s", fmt_ratio(figures[0].*field / (figures[1].*field)).c_str());
        std::printf("\n");
    };
    const std::string extra = "+" + std::to_string(c.processes) + " processes";
    const std::string all = "stop --all, " + std::to_string(c.perches) + " perches";
    row("--version, no extra processes", &Figures::version, none, nullptr);
    row(("--version, " + extra).c_str(), &Figures::version, many, nullptr);
    row("stop p1, no extra processes", &Figures::one, none, nullptr);
    row(("stop p1, " + extra).c_str(), &Figures::one, many, &none);
    row((all + ", none").c_str(), &Figures::all, none, nullptr);
    row((all + ", " + extra).c_str(), &Figures::all, many, &none);
}

}  // namespace

int main(int argc, char** argv) {
    const Config c = parse(argc, argv);
    const TempDir temp("talvo-stop-bench");
    ::unsetenv("TALVO_SESSION_ID");
    std::vector<Build> builds{{"this build", std::nullopt, temp.path() / "this"}};
    if (c.other) builds.push_back({"other: " + *c.other, c.other, temp.path() / "other"});
    for (const auto& b : builds) {
        fs::create_directories(b.home / "talvery");
        fs::permissions(b.home, fs::perms::owner_all);
        fs::permissions(b.home / "talvery", fs::perms::owner_all);
        write_perches(b, c.perches);
    }
    std::printf("stop beside other processes: medians of %d runs (stop --all: %d runs)\n", c.runs, c.all_runs);

    std::printf("process table without the benchmark's own: %zu processes\n", table_size());
    const auto none = measure(builds, c);
    std::vector<Figures> many;
    {
        const Sleepers sleepers(c.processes);
        std::printf("process table with them: %zu processes\n", table_size());
        many = measure(builds, c);
    }
    report(builds, none, many, c);
    return 0;
}
