// What the benchmarks share: running the built program as a child (an argument vector, standard
// input from a text or a file, outputs to a descriptor or the null device, environment changes)
// with its wall time and resource use; medians; temporary folders; perch folders for fixtures; the
// lines a running child prints, with the time each arrived; a running listener (`talvo poll`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/records/records.hpp"

namespace talvo::bench {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The program under test.
const char* talvo_bin();

// Stops the benchmark with "bench: WHAT" on standard error and exit status 1: a benchmark that
// cannot measure what it names prints no figures.
[[noreturn]] void die(const std::string& what);

// A count from the command line: a whole number of at least `least`, written in full; anything
// else stops the benchmark with "bench: NAME wants a whole number of at least LEAST, not TEXT".
long long count_from(std::string_view text, std::string_view name, long long least = 1);
// Argument `index` read as count_from reads it, or `fallback` when the line is shorter.
int count_argument(int argc, char** argv, int index, std::string_view name, int fallback);

double micros(Clock::duration d);
double median(std::vector<double> samples);
// The sample at quantile q (0..1) of the sorted samples.
double percentile(std::vector<double> samples, double q);

// Sets (a value) or removes (none) a variable of this process's environment, which children
// inherit.
void set_env(const std::string& name, const std::optional<std::string>& value);
// The file to give as standard input when the input is to be empty (the null device).
fs::path null_input();

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// How a child is started. Standard input is a pipe fed with `input` (written from a thread, so a
// large text never blocks the caller), else the file `input_file`, else the null device. An
// output descriptor of -1 is the null device. `env` entries "NAME=value" set a variable and
// "NAME" removes it, on top of this process's environment at the time of the start. With
// `own_memory` the child is started through rss_launcher, so that its peak memory and CPU time are
// its own (a child started straight from this process begins with this process's peak); its wall
// time then includes one more fork.
struct Io {
    std::optional<std::string> input;
    std::optional<fs::path> input_file;
    int out = -1;
    int err = -1;
    std::vector<std::string> env;
    bool own_memory = false;
    bool floor_probe = false;  // runs the floor probe (bench/floor_probe.c) in place of the program
    std::optional<std::string> program;  // the path of another program run in place of it (POSIX only)
};

struct Finished {
    int status = 0;          // as waitpid gives it
    double wall_us = 0;      // from just before the start to the reap
    long max_rss_kib = 0;    // peak resident set of the child (see Io::own_memory)
    double cpu_ms = 0;       // user plus system time of the child
    bool ok() const;         // exited with status 0
};

// One running child of the program: `talvo` followed by `args`.
class Child {
public:
    Child(const std::vector<std::string>& args, const Io& io);
    Child(Child&&) = delete;
    ~Child();  // kills and reaps a child nobody waited for

    pid_t pid() const { return m_pid; }
    Clock::time_point started() const { return m_start; }
    Finished wait();
    // Ends the child at once (SIGKILL; TerminateProcess on Windows); wait() still reaps it.
    void terminate();

private:
    pid_t m_pid = -1;
    void* m_process = nullptr;  // the process handle where processes are handles (Windows)
    Clock::time_point m_start;
    std::thread m_writer;
    int m_report = -1;
    bool m_reaped = false;
};

// Starts, waits, and stops the benchmark with a message when the child did not exit with 0.
Finished run(const std::vector<std::string>& args, const Io& io = {});
// One `talvo --version`: its wall time in microseconds.
double version_us();
// One run with standard input from the file and both outputs to the null device: its wall time in
// microseconds (stops the benchmark as `run` does).
double run_with_input_file(const std::vector<std::string>& args, const fs::path& input);

// Whether a bare run must exit with status 0.
enum class ExitStatus { must_be_zero, any };

// One bare run of any program, by name through PATH: one posix_spawnp, standard output read to its
// end from a pipe, standard input and standard error the null device, waitpid. Its wall time in
// microseconds. Stops the benchmark when the child cannot start, ends by a signal or, with
// ExitStatus::must_be_zero, exits with another status.
double run_bare(const std::string& program, const std::vector<std::string>& args,
                ExitStatus exit_status = ExitStatus::must_be_zero);

// The peak resident set of a running process so far (VmHWM), in KiB.
long peak_rss_kib(pid_t pid);

// A PreToolUse record of a Bash call of the session, as the host writes it.
std::string small_hook_record(const std::string& session);
// A PreToolUse record of a Write of a source file, as the host writes it (session_id first, the
// tool input last), at most `bytes` long and within one source line of it.
std::string large_hook_record(const std::string& session, std::size_t bytes);

// Writes a perch folder: info.json, inbox/ and, when `ready`, the ready marker.
void write_perch(const fs::path& folder, const PerchRecord& info, bool ready = true);

// Reads a descriptor in a thread until its end and keeps every line with the time it arrived.
class LineWatcher {
public:
    explicit LineWatcher(int fd);  // takes the descriptor
    ~LineWatcher();
    LineWatcher(const LineWatcher&) = delete;
    LineWatcher& operator=(const LineWatcher&) = delete;

    // Looks at the lines from `cursor` on (and moves it past those seen) until `count` of them
    // contain `text`; the arrival time of the last, or none at the deadline or the end of input.
    std::optional<Clock::time_point> await(std::string_view text, std::size_t count, std::size_t& cursor,
                                           Clock::time_point deadline);
    // How many of the lines from `from` on contain `text`, and when the last of them arrived.
    struct Seen {
        std::size_t count = 0;
        Clock::time_point last;
    };
    Seen seen(std::string_view text, std::size_t from);
    std::size_t size();

private:
    void read_all();

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Clock::time_point>> m_lines;
    bool m_ended = false;
    std::thread m_thread;
};

// `talvo poll ID listen --setup --session-id SESSION` in the current home, its standard output
// and error watched; the constructor returns once it has printed its READY line.
class RunningPoll {
public:
    RunningPoll(const std::string& id, const std::string& session_id);
    ~RunningPoll();
    RunningPoll(const RunningPoll&) = delete;
    RunningPoll& operator=(const RunningPoll&) = delete;

    pid_t pid() const { return m_child->pid(); }
    LineWatcher& out() { return *m_out; }
    // Ends it with SIGTERM (it closes its listener properly) and reaps it.
    Finished stop();

private:
    std::optional<Child> m_child;
    std::optional<LineWatcher> m_out;
    std::optional<LineWatcher> m_err;
    std::optional<Finished> m_finished;
};

}  // namespace talvo::bench
