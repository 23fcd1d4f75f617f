// .registry holds one table:
//
//   agents (
//     id      TEXT PRIMARY KEY   perch id; at most one row per id (a new registration replaces it)
//     address TEXT NOT NULL      "127.0.0.1:" and the decimal port of the listening socket
//     pid     INTEGER NOT NULL   process that holds the listener (not the agent's host session)
//     started TEXT NOT NULL      registration time as format_timestamp() gives it
//   )
//
// A row lives from a listener's bind to its close; a process that ends without closing leaves its
// row behind, which a sender deletes once it finds the port refusing and the process gone.
//
// A .registry that is not a database at all is moved aside as ".registry.unreadable-{unix seconds}"
// (a -wal beside it that holds anything as ".registry-wal.unreadable-{unix seconds}") and a new
// one is made, under the lock file ".registry.lock". Its rows only told where listeners were: until they register again
// they are reached through their spools.
#include "common/fabric/registry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <limits>

#include "common/base/console.hpp"
#include "platform/decimal.hpp"
#include "common/base/list_file.hpp"
#include "common/base/time_texts.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr std::string_view REGISTER =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view UNREGISTER = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view RESTORE =
    "UPDATE agents SET address = ?2, pid = ?3, started = ?4 WHERE id = ?1 AND pid = ?5";
constexpr std::string_view SELECT_ROW = "SELECT address, pid, started FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_ALL = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view LOOPBACK_PREFIX = "127.0.0.1:";

// Runs a one-parameter query on the id and hands its first row to `read`; none on any failure.
// A look-up is a read: it goes through a read-only connection, which sets nothing up and never
// checkpoints. Only where that cannot answer (no file yet, no table yet, a file that is no
// database) does it open the registry as a writer does, which makes or mends it.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const std::filesystem::path& perch_root, std::string_view query,
                        Read read) {
    const auto ask = [&](Database& db, bool& answered) -> std::optional<T> {
        auto statement = db.prepare(query);
        if (!statement || !statement->bind(1, id)) return std::nullopt;
        auto row = statement->step();
        if (!row) return std::nullopt;
        answered = true;
        if (!*row) return std::nullopt;
        return read(*statement);
    };
    bool answered = false;
    if (auto reader = Database::open_read_only(perch_root / ".registry")) {
        auto found = ask(*reader, answered);
        if (answered) return found;
    }
    auto db = open_registry(perch_root);
    if (!db) return std::nullopt;
    return ask(*db, answered);
}

}  // namespace

std::string loopback_address_text(std::uint16_t port) {
    return fmt::format("{}{}", LOOPBACK_PREFIX, port);
}

std::optional<std::uint16_t> parse_loopback_address(std::string_view address) {
    if (!address.starts_with(LOOPBACK_PREFIX)) return std::nullopt;
    const std::string_view digits = address.substr(LOOPBACK_PREFIX.size());
    // At most five digits, leading zeros included, as the address has always been read.
    if (digits.size() > 5) return std::nullopt;
    const auto port = parse_unsigned_decimal(digits, 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

namespace {

// How long a process waits for another that is replacing a registry that is no database.
constexpr std::chrono::milliseconds REMAKE_LOCK_WAIT{5000};

Result<Database> open_registry_file(const std::filesystem::path& path) {
    auto db = Database::open(path);
    if (!db) return db;
    if (auto created = db->exec(CREATE_TABLE); !created) return std::unexpected(created.error());
    return db;
}

// Tries again under the lock ".registry.lock" beside the file; when it still is no database, moves
// it aside and makes a new one before letting go, so that processes meeting the same bad file
// move it once and never move the new one.
Result<Database> remake_unreadable(const std::filesystem::path& path) {
    auto lock = FileLock::acquire(utf8_to_path(path_to_utf8(path) + ".lock"), REMAKE_LOCK_WAIT);
    if (!lock) return std::unexpected(lock.error());
    auto db = open_registry_file(path);
    if (db || !is_not_a_database_error(db.error())) return db;
    // The refused file's journal goes first: kept connections leave its -wal and -shm in place,
    // and an old -wal must never be replayed into the new database. The -shm is only an index of
    // the -wal, an empty -wal holds nothing.
    const std::filesystem::path wal = utf8_to_path(path_to_utf8(path) + "-wal"), shm = utf8_to_path(path_to_utf8(path) + "-shm");
    std::error_code ec;
    if (std::filesystem::is_regular_file(wal, ec) && std::filesystem::file_size(wal, ec) > 0 && !ec) {
        if (auto wal_aside = rename_aside_unreadable(wal); !wal_aside) return std::unexpected(wal_aside.error());
    } else {
        std::filesystem::remove(wal, ec);
    }
    std::filesystem::remove(shm, ec);
    auto aside = rename_aside_unreadable(path);
    if (!aside) return std::unexpected(aside.error());
    print_err_line(fmt::format("[REGISTRY] {} is not a database; moved it to {} and made a new one", path_to_utf8(path),
                               path_to_utf8(*aside)));
    return open_registry_file(path);
}

}  // namespace

Result<Database> open_registry(const std::filesystem::path& perch_root) {
    const auto path = perch_root / ".registry";
    auto db = open_registry_file(path);
    if (db || !is_not_a_database_error(db.error())) return db;
    return remake_unreadable(path);
}

namespace {

Status register_once(std::string_view id, std::string_view address, const std::filesystem::path& perch_root) {
    auto db = open_registry(perch_root);
    if (!db) return std::unexpected(db.error());
    auto statement = db->prepare(REGISTER);
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind(1, id), statement->bind(2, address),
                       statement->bind(3, std::int64_t{current_pid()}), statement->bind(4, format_timestamp())})
        if (!bound) return bound;
    return statement->run();
}

Status unregister_once(std::string_view id, std::int64_t pid, const std::filesystem::path& perch_root) {
    auto db = open_registry(perch_root);
    if (!db) return std::unexpected(db.error());
    auto statement = db->prepare(UNREGISTER);
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind(1, id), statement->bind(2, pid)})
        if (!bound) return bound;
    return statement->run();
}

}  // namespace

Status register_agent(std::string_view id, std::string_view address, const std::filesystem::path& perch_root) {
    return retry_transient([&] { return register_once(id, address, perch_root); });
}

Status unregister_agent(std::string_view id, std::int64_t pid, const std::filesystem::path& perch_root) {
    return retry_transient([&] { return unregister_once(id, pid, perch_root); });
}

Result<bool> restore_row(std::string_view id, const RegistryRow& row, std::int64_t holder,
                         const std::filesystem::path& perch_root) {
    bool wrote = false;
    auto done = retry_transient([&]() -> Status {
        auto db = open_registry(perch_root);
        if (!db) return std::unexpected(db.error());
        auto statement = db->prepare(RESTORE);
        if (!statement) return std::unexpected(statement.error());
        for (auto bound : {statement->bind(1, id), statement->bind(2, row.address), statement->bind(3, row.pid),
                           statement->bind(4, row.started), statement->bind(5, holder)})
            if (!bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        wrote = db->changes() > 0;
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return wrote;
}

std::optional<RegistryRow> lookup_row(std::string_view id, const std::filesystem::path& perch_root) {
    return lookup<RegistryRow>(id, perch_root, SELECT_ROW, [](const Statement& row) -> std::optional<RegistryRow> {
        auto address = row.column_text(0);
        auto pid = row.column_int64(1);
        auto started = row.column_text(2);
        if (!address || !pid || !started) return std::nullopt;
        return RegistryRow{std::move(*address), *pid, std::move(*started)};
    });
}

std::vector<RegistryEntry> list_registry_rows(const std::filesystem::path& perch_root) {
    std::vector<RegistryEntry> out;
    std::error_code ec;
    if (!std::filesystem::exists(perch_root / ".registry", ec)) return out;
    auto db = open_registry(perch_root);
    if (!db) return out;
    auto statement = db->prepare(SELECT_ALL);
    if (!statement) return out;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) break;
        auto id = statement->column_text(0);
        auto address = statement->column_text(1);
        auto pid = statement->column_int64(2);
        auto started = statement->column_text(3);
        if (!id || !address || !pid || !started) continue;
        out.push_back(RegistryEntry{std::move(*id), RegistryRow{std::move(*address), *pid, std::move(*started)}});
    }
    return out;
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& perch_root) {
    return lookup<std::string>(id, perch_root, SELECT_ADDRESS, [](const Statement& row) -> std::optional<std::string> {
        auto text = row.column_text(0);
        if (!text) return std::nullopt;
        return std::move(*text);
    });
}

std::optional<std::uint32_t> recorded_pid(std::int64_t column) {
    if (column < 0 || column > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(column);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& perch_root) {
    return lookup<std::uint32_t>(id, perch_root, SELECT_PID, [](const Statement& row) -> std::optional<std::uint32_t> {
        auto pid = row.column_int64(0);
        if (!pid) return std::nullopt;
        return recorded_pid(*pid);
    });
}

}  // namespace talvo
