// Costs as the number of perches and the message history grow, in one run: every figure a median
// beside `talvo --version` timed in the same phase (the two alternate, so both see the same
// machine state), and `deliver_body` also beside a bare loopback connect+send+close and a bare
// read of its registry row. The table's rows, in order:
//   hook-check at 1000 perches (workers and Psyches included): session found in the cache; a
//     cache miss (the cache last answered another session); a session that has no perch; two
//     sessions alternating; and, for reference, the cache removed before each run;
//   hook-check with nothing pending, the caller's spool holding 100k / 1M delivered rows;
//   hook-check with nothing pending and a spool.db present, against no spool.db;
//   8 concurrent senders to one listener (msgs/s) with 0 / 100k / 1M delivered rows in its spool;
//   idle listener CPU (ms per second of wall time) with an empty spool and with 1M delivered rows;
//   deliver_body in this process to a running poll;
//   hook-check on a 6.4 MB PreToolUse record (wall time and peak memory) against a small record;
//   send to the line printed by a running poll;
//   send without FROM (two sessions alternating) against send TARGET FROM, 1000 perches;
//   list and list --verbose at 1000 perches;
//   a stream poll draining 100k pending rows: its peak memory, against draining 1k rows.
// Three rows sit on a floor that no program can go below, and each has a floor row beside it, made
// with bench/floor_probe.c (a bare C program linked as the program is): the spool.db row beside
// the empty case plus a bare read-only SQLite open and query; the large record beside the small
// record plus a bare reader taking in the same bytes; send to the line beside --version plus a
// bare registry read and a bare connect+send+close. `list --verbose` has one too: the terse listing
// plus a bare read-only open and count of every spool, in the benchmark's own process.
// Large spools are filled in one transaction of bound inserts into the table that the program
// itself created (a deferred send makes each spool), and moved between homes rather than rebuilt.
//
// Usage: scale_bench [--quick] [SCALE]
//   SCALE (default 1) multiplies the run counts; --quick shrinks the fixtures and the counts to a
//   smoke run of a few seconds (its figures are not the table's).
// Everything happens in temporary homes under $TMPDIR (else /tmp), removed at the end; the
// network is loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/base/sqlite.hpp"
#include "common/fabric/delivery.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"

using namespace talvo;
using namespace talvo::bench;

namespace {

const Clock::time_point g_began = Clock::now();

double elapsed_s() { return std::chrono::duration<double>(Clock::now() - g_began).count(); }

void progress(const std::string& what) {
    std::fprintf(stderr, "[scale_bench %6.1f s] %s\n", elapsed_s(), what.c_str());
}

// ---- run sizes ----

struct Config {
    bool quick = false;
    int agents = 200;                  // each: a Self, its Psyche and three workers (5 perches)
    std::int64_t rows_mid = 100'000;   // delivered rows in a spool
    std::int64_t rows_big = 1'000'000;
    std::int64_t drain_rows = 100'000; // pending rows a stream poll drains
    std::size_t big_record = 6'400'000;
    int runs = 60;         // per figure of a cheap command
    int heavy_runs = 20;   // per figure of a command that takes tens of milliseconds
    int burst_rounds = 3;
    int burst_per_sender = 3;
    int pushes = 1000;
    double idle_window_s = 3;
    int drain_runs = 3;
};

Config configure(int argc, char** argv) {
    Config c;
    double scale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            c.quick = true;
        } else {
            char* end = nullptr;
            scale = std::strtod(arg.c_str(), &end);
            if (end == arg.c_str() || *end != '\0' || !(scale > 0)) die("usage: scale_bench [--quick] [SCALE > 0]");
        }
    }
    if (c.quick) {
        c.agents = 20;
        c.rows_mid = 2'000;
        c.rows_big = 20'000;
        c.drain_rows = 2'000;
        c.big_record = 640'000;
        c.runs = 5;
        c.heavy_runs = 3;
        c.burst_rounds = 1;
        c.burst_per_sender = 2;
        c.pushes = 50;
        c.idle_window_s = 0.5;
        c.drain_runs = 1;
    }
    const auto scaled = [scale](int n, int floor) { return std::max(floor, static_cast<int>(std::lround(n * scale))); };
    c.runs = scaled(c.runs, 3);
    c.heavy_runs = scaled(c.heavy_runs, 3);
    c.burst_rounds = scaled(c.burst_rounds, 1);
    c.pushes = scaled(c.pushes, 20);
    c.drain_runs = scaled(c.drain_runs, 1);
    return c;
}

// ---- texts ----

std::string count_text(std::int64_t n) {
    if (n >= 1'000'000 && n % 1'000'000 == 0) return fmt::format("{}M", n / 1'000'000);
    if (n >= 1'000 && n % 1'000 == 0) return fmt::format("{}k", n / 1'000);
    return std::to_string(n);
}

std::string time_text(double us) {
    if (us < 1'000) return fmt::format("{:.0f} us", us);
    if (us < 1'000'000) return fmt::format("{:.2f} ms", us / 1e3);
    return fmt::format("{:.2f} s", us / 1e6);
}

std::string mib_text(double kib) { return fmt::format("{:.1f} MiB", kib / 1024); }

std::string ratio_text(double r) { return fmt::format("{:.2f}x", r); }

// ---- the table ----

struct Row {
    std::string what;
    std::string figure;
    std::string version;     // the median --version of the same phase (its peak memory for memory rows)
    std::string x_version;   // figure / --version
    std::string against;     // another baseline, when the row has one
    std::string x_against;
    std::string target;
};

// Rows by their place in the table, so that the phases can run in whatever order suits the homes.
std::map<int, std::vector<Row>> g_rows;

void add_row(int place, Row row) { g_rows[place].push_back(std::move(row)); }

// A timed row against --version only.
void add_version_row(int place, std::string what, double us, double version, std::string target) {
    add_row(place, {std::move(what), time_text(us), time_text(version), ratio_text(us / version), "", "",
                    std::move(target)});
}

void print_table() {
    const char* header = "| case | figure | --version | / --version | against | ratio | target |";
    std::printf("%s\n|---|---|---|---|---|---|---|\n", header);
    const auto cell = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    for (const auto& [place, rows] : g_rows)
        for (const auto& r : rows)
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), cell(r.figure).c_str(),
                        cell(r.version).c_str(), cell(r.x_version).c_str(), cell(r.against).c_str(),
                        cell(r.x_against).c_str(), cell(r.target).c_str());
}

// ---- fixtures ----

void check(const Status& status, const char* what) {
    if (!status) die(fmt::format("{}: {}", what, status.error().message));
}

std::string session_of(const std::string& perch_id) {
    // A UUID-shaped text that is the same for the same perch in every run.
    const std::size_t h = std::hash<std::string>{}(perch_id);
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", h & 0xffffffff, (h >> 32) & 0xffff, (h >> 48) & 0xfff,
                       (h >> 20) & 0xfff, h & 0xffffffffffff);
}

// The spool of a perch of the current home, made by the program itself with a deferred send, so
// that the table is exactly the one the program creates. It holds the pending seed row.
fs::path create_spool(const std::string& id) {
    Io io;
    io.input = "seed";
    run({"send", "--deferred", id, "bench-seed"}, io);
    return talvery_dir() / id / "spool.db";
}

std::string history_body(std::int64_t i) {
    static const char* const kinds[] = {"review", "build", "tests", "deploy", "notes", "question"};
    static const char* const tails[] = {
        "done, nothing left open",
        "finished with two warnings; see the log in the worktree before merging",
        "blocked on the schema change, will pick it up after lunch",
        "ok",
        "please look at the failing case in the parser suite when you have a minute, it only shows up on CI",
    };
    return fmt::format("{} #{}: {}", kinds[i % 6], i, tails[(i / 6) % 5]);
}

// Marks the seed row delivered and appends `rows` rows, delivered or pending, in one transaction.
void fill_spool(const fs::path& path, std::int64_t rows, bool delivered) {
    auto db = Database::open(path);
    if (!db) die(fmt::format("open {}: {}", path.string(), db.error().message));
    check(db->exec("PRAGMA synchronous = OFF"), "pragma");  // a fixture need not survive a power cut
    check(db->exec("BEGIN"), "begin");
    check(db->exec("UPDATE messages SET delivered = 1"), "seed");
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, 0, ?4, 0)");
    if (!insert) die(insert.error().message);
    static const char* const senders[] = {"agent-000", "agent-017", "agent-042", "agent-099", "agent-123-w2",
                                          "agent-150-psyche", ""};
    // One message every two seconds, the newest now.
    const std::int64_t newest = static_cast<std::int64_t>(std::time(nullptr));
    for (std::int64_t i = 0; i < rows; ++i) {
        insert->reset();
        check(insert->bind(1, std::string_view(senders[i % 7])), "bind");
        check(insert->bind(2, history_body(i)), "bind");
        check(insert->bind(3, newest - 2 * (rows - i)), "bind");
        check(insert->bind(4, std::int64_t{delivered ? 1 : 0}), "bind");
        check(insert->run(), "insert");
    }
    check(db->exec("COMMIT"), "commit");
    check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Every filled row pending again (the seed row stays delivered).
void set_pending(const fs::path& path) {
    auto db = Database::open(path);
    if (!db) die(db.error().message);
    check(db->exec("UPDATE messages SET delivered = 0 WHERE from_id != 'bench-seed'"), "reset");
    check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Moves a spool (with the WAL companions that exist) from one perch folder to another; whatever
// spool the target folder held is removed first.
void move_spool(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
        fs::remove(to / name);
        if (fs::exists(from / name)) fs::rename(from / name, to / name);
    }
}

PerchRecord perch_record(const std::string& id, PerchState state, std::uint32_t parent_pid,
                      const std::optional<std::string>& agent) {
    PerchRecord info = PerchRecord::create(id, "listen", 0, session_of(id), state, parent_pid,
                                     agent ? std::nullopt : std::optional<std::string>("/work/" + id));
    info.pid = PidValue::text("BUSY");
    if (agent) {
        info.parent_id = *agent;
        info.agent_id = *agent;
    } else {
        info.project_history = {{"talvo", "main", "2024-05-01T09:00:00Z", "2024-06-01T17:30:00Z"},
                                {"website", "", "2024-05-12T10:00:00Z", "2024-05-30T12:00:00Z"}};
    }
    return info;
}

std::string agent_id(int i) { return fmt::format("agent-{:03d}", i); }

// `agents` agents in the current home: each a live Self, its Psyche and three workers in the
// Self's nested folder, all ready. The Selves from agent-003 on and every Psyche have a spool
// with some delivered history (copies of `history`); agent-000 to agent-002, whose sessions the
// hook-check rows use, have none. The recorded parent pids lie above the largest pid Linux hands
// out (2^22), so that the lookup by the parent process never matches one.
void build_perch_home(int agents, const fs::path& history) {
    const fs::path root = talvery_dir();
    for (int i = 0; i < agents; ++i) {
        const std::string self = agent_id(i);
        const auto parent_pid = static_cast<std::uint32_t>(4'200'000 + i);
        write_perch(perch_dir(self), perch_record(self, PerchState::Live, parent_pid, std::nullopt));
        const std::string psyche = self + "-psyche";
        write_perch(nested_perch_dir(self, psyche), perch_record(psyche, PerchState::Psyche, parent_pid, self));
        for (int w = 1; w <= 3; ++w) {
            const std::string worker = fmt::format("{}-w{}", self, w);
            write_perch(nested_perch_dir(self, worker), perch_record(worker, PerchState::Working, parent_pid, self));
        }
        if (i < 3) continue;
        for (const auto& id : {self, psyche}) {
            fs::create_directories(root / id);
            fs::copy_file(history, root / id / "spool.db");
        }
    }
}

// ---- probes ----

Finished hook_check(const std::string& record) {
    Io io;
    io.input = record;
    return run({"hook-check"}, io);
}

Finished hook_check_memory(const std::string& record) {
    Io io;
    io.input = record;
    io.own_memory = true;
    return run({"hook-check"}, io);
}

// One run of the floor probe (bench/floor_probe.c): its wall time.
double probe_us(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    Io io;
    io.floor_probe = true;
    io.input = input;
    return run(args, io).wall_us;
}

struct Version {
    std::vector<double> us;
    std::vector<double> rss_kib;
    void once() { us.push_back(version_us()); }
    void memory_once() {
        Io io;
        io.own_memory = true;
        rss_kib.push_back(static_cast<double>(run({"--version"}, io).max_rss_kib));
    }
    double median_us() const { return median(us); }
};

// CPU time the process has used so far, in milliseconds: the scheduler's own nanosecond count when
// the kernel offers it, else user plus system clock ticks from /proc/<pid>/stat.
double cpu_ms(pid_t pid) {
    std::ifstream schedstat(fmt::format("/proc/{}/schedstat", pid));
    double ns = 0;
    if (schedstat >> ns) return ns / 1e6;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) die("cannot read the listener's CPU time");
    std::vector<std::string> fields;
    std::string field;
    for (std::istringstream rest(text.substr(close + 2)); rest >> field;) fields.push_back(field);
    // After the name: state is field 3, utime field 14 and stime field 15 of the whole line.
    const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
    return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double idle_cpu_ms_per_s(pid_t pid, double window_s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past its first drain
    const double c0 = cpu_ms(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    const double c1 = cpu_ms(pid);
    return (c1 - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Burst {
    double rate = 0;     // median messages per second
    int lost = 0;        // messages that never reached the output, over all rounds
    int sent = 0;
};

// 8 processes each sending `per_sender` messages one after the other to the poll's perch; the
// median, over the rounds, of messages per second until the poll has printed the last of them.
// A message that has not been printed some time after its sender returned "SENT" counts as lost
// (the rate then counts the printed ones only).
Burst burst_rate(RunningPoll& poll, const std::string& target, int rounds, int per_sender) {
    static int round_counter = 0;
    constexpr int SENDERS = 8;
    const int total = SENDERS * per_sender;
    Burst out;
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
        const std::string tag = fmt::format("burst{}-", ++round_counter);
        const std::size_t first = poll.out().size();
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        for (int s = 0; s < SENDERS; ++s)
            senders.emplace_back([&, s] {
                for (int j = 0; j < per_sender; ++j) {
                    Io io;
                    io.input = fmt::format("{}{}-{} one of eight senders reports progress", tag, s, j);
                    run({"send", target, fmt::format("sender-{}", s)}, io);
                }
            });
        for (auto& t : senders) t.join();
        std::size_t cursor = first;
        (void)poll.out().await(tag, static_cast<std::size_t>(total), cursor, Clock::now() + std::chrono::seconds(20));
        const auto seen = poll.out().seen(tag, first);
        out.sent += total;
        out.lost += total - static_cast<int>(seen.count);
        if (seen.count > 0)
            rates.push_back(static_cast<double>(seen.count) / std::chrono::duration<double>(seen.last - start).count());
    }
    out.rate = median(rates);
    return out;
}

std::string burst_text(const Burst& b) {
    std::string text = fmt::format("{:.0f} msgs/s", b.rate);
    if (b.lost > 0) text += fmt::format(" ({} of {} never printed)", b.lost, b.sent);
    return text;
}

// ---- bare baselines of deliver_body ----

// connect(2), send(2) of `payload` bytes, close(2) to a loopback socket whose accepting thread
// reads each connection to its end; only the client's three calls are timed, one connection at a
// time.
double bare_connect_send_close(int count, std::size_t payload) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("cannot listen on 127.0.0.1");
    std::atomic<int> served{0};
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        char buffer[65536];
        while (!stop) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
            ++served;
        }
    });
    const std::string bytes(payload, 'x');
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("send failed");
        ::close(fd);
        samples.push_back(micros(Clock::now() - start));
        while (served < i + 1) std::this_thread::yield();
    }
    stop = true;
    acceptor.join();
    ::close(lfd);
    return median(samples);
}

// sqlite3_open_v2 (read-only), the address of one id, close.
double bare_registry_read(const fs::path& registry, const std::string& id, int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        sqlite3* db = nullptr;
        sqlite3_stmt* select = nullptr;
        bool found = sqlite3_open_v2(registry.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                     sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &select, nullptr) == SQLITE_OK &&
                     sqlite3_bind_text(select, 1, id.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
                     sqlite3_step(select) == SQLITE_ROW;
        sqlite3_finalize(select);
        sqlite3_close(db);
        samples.push_back(micros(Clock::now() - start));
        if (!found) die("the bare read did not find the listener's registry row");
    }
    return median(samples);
}

// The spools directly in the perch folders of `root`, sorted.
std::vector<fs::path> spool_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root))
        if (fs::exists(entry.path() / "spool.db")) out.push_back(entry.path() / "spool.db");
    std::sort(out.begin(), out.end());
    return out;
}

// One pass of bare read-only opens and pending counts over the spools: its wall time in microseconds.
double bare_pending_counts(const std::vector<fs::path>& spools) {
    const auto start = Clock::now();
    for (const auto& spool : spools) {
        sqlite3* db = nullptr;
        sqlite3_stmt* count = nullptr;
        const bool ok = sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &count,
                                           nullptr) == SQLITE_OK &&
                        sqlite3_step(count) == SQLITE_ROW;
        sqlite3_finalize(count);
        sqlite3_close(db);
        if (!ok) die("the bare count could not read " + spool.string());
    }
    return micros(Clock::now() - start);
}

// ---- phases ----

constexpr const char* TARGET = "scale-target";

// hook-check, send and list on a machine with many perches.
void perch_phase(const Config& c, const fs::path& home, const fs::path& history) {
    ::setenv("QEL_HOME", home.c_str(), 1);
    build_perch_home(c.agents, history);
    const int perches = c.agents * 5;
    progress(fmt::format("{} perches ready", perches));
    const std::string a = small_hook_record(session_of(agent_id(0)));
    const std::string b = small_hook_record(session_of(agent_id(1)));
    const std::string other = small_hook_record(session_of(agent_id(2)));
    const std::string stranger = small_hook_record("5d0c3a9e-7b61-4f2e-9a44-0c8e1f6b2d37");
    const fs::path cache = talvery_dir() / ".session-cache";
    (void)hook_check(a);

    Version v;
    std::vector<double> hit, miss, no_perch, alternating, cold;
    for (int r = 0; r < c.runs; ++r) {
        v.once();
        hit.push_back(hook_check(a).wall_us);        // the cache answers a (the last lookup was a's)
        (void)hook_check(other);                     // another session's lookup comes in between
        miss.push_back(hook_check(a).wall_us);
        no_perch.push_back(hook_check(stranger).wall_us);
        alternating.push_back(hook_check(b).wall_us);
        alternating.push_back(hook_check(a).wall_us);
        // The reference run without a cache; the cache is put back afterwards (replaced in one
        // rename, as the program writes it), so that the other rows see the cache they built.
        const fs::path kept = talvery_dir() / ".session-cache.bench";
        fs::copy_file(cache, kept, fs::copy_options::overwrite_existing);
        fs::remove(cache);
        cold.push_back(hook_check(a).wall_us);
        fs::rename(kept, cache);
    }
    const double ver = v.median_us();
    const std::string at = fmt::format("{} perches", perches);
    add_version_row(1, fmt::format("`hook-check`, session found in the cache, {}", at), median(hit), ver, "keep");
    add_version_row(2, fmt::format("`hook-check`, cache miss (another session looked up in between), {}", at),
                    median(miss), ver, "within 2x");
    add_version_row(2, fmt::format("`hook-check`, a session that has no perch, {}", at), median(no_perch), ver,
                    "within 2x");
    add_version_row(2, fmt::format("`hook-check`, two sessions alternating, {}", at), median(alternating), ver,
                    "within 2x");
    add_version_row(2, fmt::format("`hook-check`, session cache removed before each run, {} (reference)", at),
                    median(cold), ver, "");
    progress("hook-check at many perches measured");

    {
        RunningPoll poll(TARGET, session_of(TARGET));
        Version vs;
        std::vector<double> with_from, without_from;
        for (int r = 0; r < c.runs; ++r) {
            vs.once();
            Io io;
            io.input = fmt::format("round {} from a session of this machine", r);
            io.env = {"TALVO_SESSION_ID=" + session_of(agent_id(0))};
            with_from.push_back(run({"send", TARGET, agent_id(0)}, io).wall_us);
            without_from.push_back(run({"send", TARGET}, io).wall_us);
            io.env = {"TALVO_SESSION_ID=" + session_of(agent_id(1))};
            without_from.push_back(run({"send", TARGET}, io).wall_us);
        }
        const double w = median(with_from), wo = median(without_from);
        add_row(10, {fmt::format("`send` without FROM, two sessions alternating, {}", at), time_text(wo),
                     time_text(vs.median_us()), ratio_text(wo / vs.median_us()),
                     fmt::format("`send TARGET FROM` {}", time_text(w)), ratio_text(wo / w), "within 1.3x"});
        std::size_t cursor = 0;
        if (!poll.out().await("round ", 3 * c.runs, cursor, Clock::now() + std::chrono::seconds(60)))
            die("a sent message never reached the listener's output");
    }
    progress("send at many perches measured");

    Version vl;
    std::vector<double> terse, verbose;
    for (int r = 0; r < c.heavy_runs; ++r) {
        vl.once();
        terse.push_back(run({"list"}).wall_us);
        verbose.push_back(run({"list", "--verbose"}).wall_us);
    }
    add_version_row(11, fmt::format("`list`, {}", at), median(terse), vl.median_us(), "within 5x");
    add_version_row(11, fmt::format("`list --verbose`, {}", at), median(verbose), vl.median_us(), "within 15x");
    // Counting what waits needs every spool opened: the terse listing plus a bare read-only open
    // and pending count of each spool, one after the other in this process.
    const auto spools = spool_files(talvery_dir());
    std::vector<double> counts;
    for (int r = 0; r < std::min(c.heavy_runs, 5); ++r) counts.push_back(bare_pending_counts(spools));
    const double floor = median(terse) + median(counts);
    add_row(11, {fmt::format("floor: `list` plus a bare read-only open and pending count of each of its {} spools",
                             spools.size()),
                 time_text(floor), time_text(vl.median_us()), ratio_text(floor / vl.median_us()),
                 fmt::format("the counts {}", time_text(median(counts))), "", "-"});
    progress("list measured");
}

struct Fixtures {
    fs::path mid;  // perch folders in the fixture home holding the filled spools
    fs::path big;
    fs::path history;
};

// hook-check of one perch whose spool grows, and on a large record.
void spool_phase(const Config& c, const fs::path& home, const Fixtures& f) {
    ::setenv("QEL_HOME", home.c_str(), 1);
    const std::string caller = "caller";
    const std::string session = session_of(caller);
    write_perch(perch_dir(caller), perch_record(caller, PerchState::Live, 4'199'999, std::nullopt));
    const fs::path folder = perch_dir(caller);
    const std::string small = small_hook_record(session);
    const std::string big = large_hook_record(session, c.big_record);
    (void)hook_check(small);  // writes the session cache

    // Without and with a spool.db in the same rounds: the spool is moved aside and back between
    // the runs. The empty case's runs also serve as the small record beside the large one.
    fill_spool(create_spool(caller), 0, true);
    const fs::path aside = talvery_dir() / "aside";
    {
        Version v;
        std::vector<double> empty_us, present_us, big_us, small_rss, big_rss;
        // The floors: a bare start, a bare read-only open and pending query of the same spool, a
        // bare reader of the small and the large record.
        std::vector<double> bare_us, bare_open_us, bare_small_us, bare_big_us;
        const std::string spool = (folder / "spool.db").string();
        for (int r = 0; r < c.runs; ++r) {
            v.once();
            move_spool(folder, aside);
            empty_us.push_back(hook_check(small).wall_us);
            bare_us.push_back(probe_us({}));
            if (r < c.heavy_runs) {
                big_us.push_back(hook_check(big).wall_us);
                bare_small_us.push_back(probe_us({"drain"}, small));
                bare_big_us.push_back(probe_us({"drain"}, big));
            }
            move_spool(aside, folder);
            present_us.push_back(hook_check(small).wall_us);
            bare_open_us.push_back(probe_us({"exists", spool}));
        }
        // Peak memory: through the launcher, so that each figure is the program's own.
        move_spool(folder, aside);
        for (int r = 0; r < std::min(c.heavy_runs, 10); ++r) {
            v.memory_once();
            small_rss.push_back(static_cast<double>(hook_check_memory(small).max_rss_kib));
            big_rss.push_back(static_cast<double>(hook_check_memory(big).max_rss_kib));
        }
        const double ver = v.median_us();
        add_version_row(4, "`hook-check`, nothing pending but a `spool.db` present", median(present_us), ver,
                        "within 1.3x");
        add_version_row(4, "`hook-check`, no `spool.db` (the empty case)", median(empty_us), ver, "");
        // What opening the spool at all adds, in a bare C program linked as the program is.
        const double open_cost = median(bare_open_us) - median(bare_us);
        add_row(4, {"floor: the empty case plus a bare C program's read-only SQLite open and pending query "
                    "(beyond its bare start)",
                    time_text(median(empty_us) + open_cost), time_text(ver),
                    ratio_text((median(empty_us) + open_cost) / ver),
                    fmt::format("bare start {}, with the open {}", time_text(median(bare_us)),
                                time_text(median(bare_open_us))),
                    "", "-"});
        const std::string size = fmt::format("{:.1f} MB", static_cast<double>(big.size()) / 1e6);
        const double small_us = median(empty_us);
        add_row(8, {fmt::format("`hook-check` on a {} PreToolUse record (`Write`), time", size),
                    time_text(median(big_us)), time_text(ver), ratio_text(median(big_us) / ver),
                    fmt::format("small record {}", time_text(small_us)), ratio_text(median(big_us) / small_us),
                    "within 1.5x"});
        // What taking in the large record at all adds: a bare reader that moves it to the null
        // device as the program does, against the same reader given the small record.
        const double transfer = median(bare_big_us) - median(bare_small_us);
        add_row(8, {fmt::format("floor: the small record plus a bare reader taking in the {} (beyond the small one)", size),
                    time_text(small_us + transfer), time_text(ver), ratio_text((small_us + transfer) / ver),
                    fmt::format("small record {}", time_text(small_us)), ratio_text((small_us + transfer) / small_us),
                    "-"});
        add_row(8, {fmt::format("`hook-check` on a {} PreToolUse record (`Write`), peak memory", size),
                    mib_text(median(big_rss)), mib_text(median(v.rss_kib)), ratio_text(median(big_rss) / median(v.rss_kib)),
                    fmt::format("small record {}", mib_text(median(small_rss))),
                    ratio_text(median(big_rss) / median(small_rss)), "within 1.5x"});
    }
    progress("hook-check with and without spool.db measured");

    const auto with_rows = [&](const fs::path& fixture, std::int64_t rows, int runs) {
        move_spool(fixture, folder);
        Version v;
        std::vector<double> us;
        for (int r = 0; r < runs; ++r) {
            v.once();
            us.push_back(hook_check(small).wall_us);
        }
        move_spool(folder, fixture);
        add_version_row(3, fmt::format("`hook-check`, 0 pending, spool holding {} delivered rows", count_text(rows)),
                        median(us), v.median_us(), "within 2x");
    };
    with_rows(f.mid, c.rows_mid, c.runs);
    with_rows(f.big, c.rows_big, c.heavy_runs);
    progress("hook-check with a long history measured");
}

// One listener whose spool grows: concurrent senders, idle CPU, deliver_body, send to the line.
void listener_phase(const Config& c, const fs::path& home, const Fixtures& f) {
    ::setenv("QEL_HOME", home.c_str(), 1);
    const fs::path folder = perch_dir(TARGET);
    const std::string session = session_of(TARGET);
    Burst empty;
    double idle_empty = 0;
    {
        RunningPoll poll(TARGET, session);
        idle_empty = idle_cpu_ms_per_s(poll.pid(), c.idle_window_s);
        Version v;
        for (int r = 0; r < c.runs / 10 + 1; ++r) v.once();
        empty = burst_rate(poll, TARGET, c.burst_rounds, c.burst_per_sender);
        add_row(5, {"8 concurrent senders to one listener, 0 delivered rows in its spool", burst_text(empty), time_text(v.median_us()), "", "", "",
                    "the same at every size"});
        add_row(6, {"idle listener CPU, empty spool", fmt::format("{:.1f} ms/s", idle_empty), "", "", "", "", ""});
        progress("listener with an empty spool measured");

        // deliver_body in this process, then its two bare floors against the same listener.
        const std::string body = "a message delivered from inside the benchmark process";
        std::vector<double> deliver;
        std::size_t cursor = poll.out().size();
        for (int i = 0; i < c.pushes; ++i) {
            const auto start = Clock::now();
            (void)deliver_body(TARGET, "bench-sender", body);
            deliver.push_back(micros(Clock::now() - start));
        }
        if (!poll.out().await(body, static_cast<std::size_t>(c.pushes), cursor, Clock::now() + std::chrono::seconds(60)))
            die("a delivered message never reached the listener's output");
        const double connect = bare_connect_send_close(c.pushes, body.size() + 64);
        const double registry = bare_registry_read(talvery_dir() / ".registry", TARGET, c.pushes);
        Version vd;
        for (int r = 0; r < c.runs / 10 + 1; ++r) vd.once();
        const double d = median(deliver);
        add_row(7, {"`deliver_body` (registry look-up + push) in process, against a bare connect+send+close",
                    time_text(d), time_text(vd.median_us()), ratio_text(d / vd.median_us()),
                    fmt::format("connect+send+close {}", time_text(connect)), ratio_text(d / connect), ""});
        add_row(7, {"`deliver_body`, against a bare connect+send+close plus a bare registry read", time_text(d),
                    time_text(vd.median_us()), ratio_text(d / vd.median_us()),
                    fmt::format("{} + registry read {}", time_text(connect), time_text(registry)),
                    ratio_text(d / (connect + registry)), "within 3x"});
        progress("deliver_body measured");

        Version vs;
        std::vector<double> line;
        for (int r = 0; r < c.runs; ++r) {
            vs.once();
            Io io;
            io.input = fmt::format("line{}: a message for the running poll", r);
            std::size_t from = poll.out().size();
            Child sender({"send", TARGET, "alice"}, io);
            const auto printed = poll.out().await(*io.input, 1, from, Clock::now() + std::chrono::seconds(30));
            if (!sender.wait().ok() || !printed) die("send to the running poll failed");
            line.push_back(micros(*printed - sender.started()));
        }
        add_version_row(9, "`send` to the line printed by a running poll", median(line), vs.median_us(), "within 1.5x");
        // A send must at least start, read the registry row in a fresh process and push.
        std::vector<double> bare, bare_row;
        const std::string registry_file = (talvery_dir() / ".registry").string();
        for (int r = 0; r < c.runs; ++r) {
            bare.push_back(probe_us({}));
            bare_row.push_back(probe_us({"row", registry_file, TARGET}));
        }
        const double floor = vs.median_us() + median(bare_row) - median(bare) + connect;
        add_row(9, {"floor: `--version` plus a bare C program's registry read (beyond its bare start) and a bare "
                    "connect+send+close",
                    time_text(floor), time_text(vs.median_us()), ratio_text(floor / vs.median_us()),
                    fmt::format("bare start {}, with the read {}", time_text(median(bare)), time_text(median(bare_row))),
                    "", "-"});
        progress("send to the line measured");
    }

    const auto with_rows = [&](const fs::path& fixture, std::int64_t rows, bool idle) {
        move_spool(fixture, folder);
        {
            RunningPoll poll(TARGET, session);
            if (idle) {
                const double ms = idle_cpu_ms_per_s(poll.pid(), c.idle_window_s);
                add_row(6, {fmt::format("idle listener CPU, {} delivered rows", count_text(rows)),
                            fmt::format("{:.1f} ms/s", ms), "", "", fmt::format("empty spool {:.1f} ms/s", idle_empty),
                            ratio_text(ms / std::max(idle_empty, 0.001)), "as with an empty spool"});
            }
            Version v;
            for (int r = 0; r < c.runs / 10 + 1; ++r) v.once();
            const Burst b = burst_rate(poll, TARGET, c.burst_rounds, c.burst_per_sender);
            add_row(5, {fmt::format("8 concurrent senders to one listener, {} delivered rows in its spool",
                                    count_text(rows)),
                        burst_text(b), time_text(v.median_us()), "",
                        fmt::format("0 rows {:.0f} msgs/s", empty.rate), ratio_text(b.rate / empty.rate),
                        "the same at every size"});
        }
        move_spool(folder, fixture);
        progress(fmt::format("listener with {} delivered rows measured", count_text(rows)));
    };
    with_rows(f.mid, c.rows_mid, false);
    with_rows(f.big, c.rows_big, true);
}

// A stream poll started on a spool of pending rows: its peak memory once it printed them all.
void drain_phase(const Config& c, const fs::path& home) {
    ::setenv("QEL_HOME", home.c_str(), 1);
    const std::int64_t few = std::max<std::int64_t>(1, c.drain_rows / 100);
    struct Case {
        std::string id;
        std::int64_t rows;
        fs::path spool;
        std::vector<double> rss_kib, us;
    };
    std::vector<Case> cases{{"drain-few", few, {}, {}, {}}, {"drain-many", c.drain_rows, {}, {}, {}}};
    for (auto& k : cases) {
        k.spool = create_spool(k.id);
        fill_spool(k.spool, k.rows, false);
    }
    Version v;
    for (int r = 0; r < c.drain_runs; ++r) {
        v.memory_once();
        for (auto& k : cases) {
            RunningPoll poll(k.id, session_of(k.id));
            const auto start = Clock::now();
            std::size_t cursor = 0;
            if (!poll.out().await("<EVENT type=\"msg\"", static_cast<std::size_t>(k.rows), cursor,
                                  Clock::now() + std::chrono::seconds(600)))
                die("the poll did not print every pending row");
            k.us.push_back(micros(Clock::now() - start));
            // Read before it ends: started straight from this process, its rusage peak would be ours.
            k.rss_kib.push_back(static_cast<double>(peak_rss_kib(poll.pid())));
            poll.stop();
            set_pending(k.spool);
        }
    }
    const auto& f = cases[0];
    const auto& m = cases[1];
    add_row(12, {fmt::format("stream `poll` draining {} pending rows, peak memory (printed all in {})",
                             count_text(m.rows), time_text(median(m.us))),
                 mib_text(median(m.rss_kib)), mib_text(median(v.rss_kib)), ratio_text(median(m.rss_kib) / median(v.rss_kib)),
                 fmt::format("{} rows {}", count_text(f.rows), mib_text(median(f.rss_kib))),
                 ratio_text(median(m.rss_kib) / median(f.rss_kib)), "bounded (batches)"});
    progress("stream drain measured");
}

}  // namespace

int main(int argc, char** argv) {
    const Config c = configure(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("TALVO_SESSION_ID");
    TempDir root("talvo-scale-bench");
    for (const char* home : {"fixtures", "perches", "spool", "listener", "drain"}) fs::create_directories(root.path() / home);

    // The filled spools, made once in a home of their own and moved to where each phase needs them.
    ::setenv("QEL_HOME", (root.path() / "fixtures").c_str(), 1);
    Fixtures f;
    f.mid = perch_dir("history-mid");
    f.big = perch_dir("history-big");
    f.history = perch_dir("history-agent") / "spool.db";
    fill_spool(create_spool("history-mid"), c.rows_mid, true);
    fill_spool(create_spool("history-big"), c.rows_big, true);
    fill_spool(create_spool("history-agent"), 200, true);
    progress(fmt::format("spools of {} and {} delivered rows filled", count_text(c.rows_mid), count_text(c.rows_big)));

    perch_phase(c, root.path() / "perches", f.history);
    spool_phase(c, root.path() / "spool", f);
    listener_phase(c, root.path() / "listener", f);
    drain_phase(c, root.path() / "drain");

    std::printf("talvo scale benchmark%s: medians; %d runs per cheap figure, %d per heavy one; SQLite %s; %u cores\n",
                c.quick ? " (quick: small fixtures, figures not comparable)" : "", c.runs, c.heavy_runs,
                sqlite3_libversion(), std::thread::hardware_concurrency());
    print_table();
    std::printf("total %.1f s\n", elapsed_s());
    return 0;
}
