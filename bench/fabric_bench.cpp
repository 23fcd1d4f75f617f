// Message fabric figures, measured in one run against the bare cost of what they are built on:
//   push latency (deliver_body to a live listener: registry lookup, connect, frame, the listener
//   returns the payload) against a bare loopback connect-and-close;
//   spool insert and drain rates against a bare SQLite open, insert one row, close with the same
//   connection set-up.
// Usage: fabric_bench [pushes (default 2000)] [rows (default 10000)]
// Everything happens in a temporary home under $TMPDIR (else /tmp), removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/spool.hpp"
#include "platform/socket.hpp"

using namespace talvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
    double median = 0;
    double p99 = 0;
};

Stats stats(std::vector<double> samples) {
    if (samples.empty()) bench::die("no samples to take figures from");
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    return {at(0.5), at(0.99)};
}

[[noreturn]] void die_errno(const char* what) {
    bench::die(std::string(what) + ": " + std::strerror(errno));
}

Socket listening_socket() {
    auto listener = listen_loopback();
    if (!listener) bench::die("cannot listen on loopback: " + listener.error().message);
    return std::move(*listener);
}

std::uint16_t port_of(const Socket& listener) {
    auto port = local_port(listener);
    if (!port) bench::die("no port of the listening socket: " + port.error().message);
    return *port;
}

// connect(2) and close(2) on a blocking socket, against a thread that accepts and closes.
Stats bare_connect_close(int count) {
    const Socket listener = listening_socket();
    const std::uint16_t port = port_of(listener);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            if (!wait_readable(listener, std::chrono::milliseconds(50)).value_or(false)) continue;
            while (accept_connection(listener)) {
            }
        }
    });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die_errno("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die_errno("connect");
        ::close(fd);
        samples.push_back(micros(Clock::now() - start));
    }
    stop = true;
    acceptor.join();
    return stats(std::move(samples));
}

// The floor under any push: connect(2), send one byte, and a thread that sleeps in poll(2) on the
// listening socket wakes, accepts and reads it. Timed until the reader has the byte.
Stats bare_handoff(int count) {
    const Socket listener = listening_socket();
    const std::uint16_t port = port_of(listener);
    std::atomic<Clock::rep> sent_at{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::vector<double> samples;  // the reader's; read once it has been joined
    std::thread reader([&] {
        while (!stop) {
            if (!wait_readable(listener, std::chrono::milliseconds(50)).value_or(false)) continue;
            auto connection = accept_connection(listener);
            if (!connection) continue;
            std::array<char, 1> one{};
            if (read_exact(*connection, one, Clock::now() + std::chrono::seconds(2)))
                samples.push_back(micros(Clock::now() - Clock::time_point(Clock::duration(sent_at.load()))));
            else
                failed = true;
            ++arrived;
        }
    });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count && !failed; ++i) {
        sent_at = Clock::now().time_since_epoch().count();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die_errno("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die_errno("connect");
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) die_errno("send");
        while (arrived < i + 1) std::this_thread::yield();
        ::close(fd);
    }
    stop = true;
    reader.join();
    if (failed) bench::die("the reader did not get the byte sent to it");
    return stats(std::move(samples));
}

struct PushFigures {
    Stats push;             // connect, frame, the listener returns the payload (push_message)
    Stats push_confirmed;   // push_message returns: the sender has seen the listener's close
    Stats deliver_payload;  // deliver_body starts -> the listener has the payload
    Stats deliver_return;   // deliver_body returns
};

PushFigures pushes(int count) {
    auto bound = Listener::bind("bench-target", std::chrono::milliseconds(500));
    if (!bound) bench::die("cannot bind the listener: " + bound.error().message);
    Listener& listener = *bound;
    std::atomic<Clock::rep> sent_at{0};
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::vector<double> until_payload;
    std::thread server([&] {
        while (!stop) {
            auto got = listener.blocking_until(Clock::now() + std::chrono::milliseconds(100));
            if (!got) continue;
            until_payload.push_back(micros(Clock::now() - Clock::time_point(Clock::duration(sent_at.load()))));
            // Where a poll would print the line; the sender's push ends with this confirmation.
            if (got->confirm()) ++received;
        }
    });
    std::vector<double> raw;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        sent_at = start.time_since_epoch().count();
        if (push_message(listener.port(), current_pid(), "bench-sender", "hello from the benchmark") !=
            PushOutcome::delivered)
            bench::die(fmt::format("push {} was not confirmed", i + 1));
        raw.push_back(micros(Clock::now() - start));
    }
    std::vector<double> until_return;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        sent_at = start.time_since_epoch().count();
        if (auto sent = deliver_body("bench-target", "bench-sender", "hello from the benchmark"); !sent)
            bench::die("deliver_body: " + sent.error().message);
        until_return.push_back(micros(Clock::now() - start));
    }
    stop = true;
    server.join();
    const auto pending = pending_count("bench-target", talvery_dir());
    // A delivery that went to the spool, or a push the listener did not take, is not what is timed.
    if (received != 2 * count || !pending || *pending != 0)
        bench::die(fmt::format("{} of {} pushes arrived, {} spooled", received.load(), 2 * count,
                               pending ? std::to_string(*pending) : std::string("unknown")));
    // The first half of the listener's samples belong to push_message, the second to deliver_body.
    const auto half = until_payload.begin() + std::min<std::ptrdiff_t>(count, std::ssize(until_payload));
    return {stats({until_payload.begin(), half}), stats(raw), stats({half, until_payload.end()}), stats(until_return)};
}

// Rows per second of `count` spool insertions into one perch's spool.
double spool_insert_rate(int count) {
    const auto root = talvery_dir();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (auto spooled = spool_message("bench-spool", "bench-sender", "a spooled benchmark message", root); !spooled)
            bench::die("spool_message: " + spooled.error().message);
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double spool_drain_rate(int expected) {
    const auto start = Clock::now();
    auto drained = drain_all_messages("bench-spool", talvery_dir());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (drained.error || static_cast<int>(drained.rows.size()) != expected)
        bench::die(fmt::format("drain_all_messages returned {} of {} rows", drained.rows.size(), expected));
    return static_cast<double>(expected) / seconds;
}

// Stops the benchmark unless SQLite answered `want`.
void sqlite_check(int rc, sqlite3* db, const char* what, int want = SQLITE_OK) {
    if (rc != want) bench::die(fmt::format("sqlite {}: {}", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// sqlite3_open_v2, the same four pragmas, one INSERT, close; `count` times.
double bare_sqlite_rate(int count) {
    const fs::path path = talvery_dir() / "bare.db";
    sqlite3* db = nullptr;
    const char* setup =
        "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
        "PRAGMA foreign_keys = ON;";
    sqlite_check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
    sqlite_check(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), db, "set-up");
    sqlite_check(sqlite3_exec(db,
                              "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
                              "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
                              "DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)",
                              nullptr, nullptr, nullptr),
                 db, "create table");
    sqlite3_close(db);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sqlite_check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
                     "open");
        sqlite_check(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), db, "set-up");
        sqlite3_stmt* insert = nullptr;
        sqlite_check(sqlite3_prepare_v2(db,
                                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                        "VALUES (?1, ?2, ?3, ?4, 0)",
                                        -1, &insert, nullptr),
                     db, "prepare");
        sqlite3_bind_text(insert, 1, "bench-sender", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "a spooled benchmark message", -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, 1700000000);
        sqlite3_bind_int64(insert, 4, 0);
        sqlite_check(sqlite3_step(insert), db, "insert", SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int push_count = bench::count_argument(argc, argv, 1, "the number of pushes", 2000);
    const int row_count = bench::count_argument(argc, argv, 2, "the number of rows", 10000);
    const char* tmp = std::getenv("TMPDIR");
    std::string home = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "fabric-bench-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) die_errno("mkdtemp");
    ::setenv("QEL_HOME", home.c_str(), 1);
    // As the program's dispatcher does before a command runs.
    if (auto ready = ensure_talvery_dir(); !ready) bench::die(ready.error().message);

    const Stats bare = bare_connect_close(push_count);
    const Stats handoff = bare_handoff(push_count);
    const PushFigures push = pushes(push_count);
    const double insert_rate = spool_insert_rate(row_count);
    const double drain_rate = spool_drain_rate(row_count);
    const double bare_rate = bare_sqlite_rate(row_count);

    std::printf("home: %s (%s)\n", home.c_str(), sqlite3_libversion());
    std::printf("%-38s median %8.1f us  p99 %8.1f us  (%d runs each)\n", "bare loopback connect+close", bare.median,
                bare.p99, push_count);
    const auto row = [&](const char* what, const Stats& s) {
        std::printf("%-38s median %8.1f us  p99 %8.1f us  ratio %5.2fx / %5.2fx\n", what, s.median, s.p99,
                    s.median / bare.median, s.p99 / bare.p99);
    };
    row("bare connect+1 byte, peer thread reads", handoff);
    row("push (listener returns the payload)", push.push);
    row("push confirmed (sender saw the close)", push.push_confirmed);
    row("deliver_body (listener has payload)", push.deliver_payload);
    row("deliver_body returns", push.deliver_return);
    std::printf("%-38s %10.0f rows/s\n", "bare sqlite open+insert+close", bare_rate);
    std::printf("%-38s %10.0f rows/s  cost ratio %.2fx\n", "spool_message", insert_rate, bare_rate / insert_rate);
    std::printf("%-38s %10.0f rows/s\n", ("drain_all_messages of " + std::to_string(row_count) + " rows").c_str(), drain_rate);

    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
