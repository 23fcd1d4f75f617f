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
#include "common/fabric/registry.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/base/time_texts.hpp"
#include "platform/files.hpp"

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
constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view LOOPBACK_PREFIX = "127.0.0.1:";

// Runs a one-parameter query on the id and hands its first row to `read`; none on any failure.
template <class T, class Read>
std::optional<T> lookup(std::string_view id, const std::filesystem::path& perch_root, std::string_view query,
                        Read read) {
    auto db = open_registry(perch_root);
    if (!db) return std::nullopt;
    auto statement = db->prepare(query);
    if (!statement || !statement->bind(1, id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    return read(*statement);
}

}  // namespace

std::string loopback_address_text(std::uint16_t port) {
    return fmt::format("{}{}", LOOPBACK_PREFIX, port);
}

std::optional<std::uint16_t> parse_loopback_address(std::string_view address) {
    if (!address.starts_with(LOOPBACK_PREFIX)) return std::nullopt;
    const std::string_view digits = address.substr(LOOPBACK_PREFIX.size());
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Result<Database> open_registry(const std::filesystem::path& perch_root) {
    auto db = Database::open(perch_root / ".registry");
    if (!db) return db;
    if (auto created = db->exec(CREATE_TABLE); !created) return std::unexpected(created.error());
    return db;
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


std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& perch_root) {
    return lookup<std::string>(id, perch_root, SELECT_ADDRESS, [](const Statement& row) -> std::optional<std::string> {
        auto text = row.column_text(0);
        if (!text) return std::nullopt;
        return std::move(*text);
    });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& perch_root) {
    return lookup<std::uint32_t>(id, perch_root, SELECT_PID, [](const Statement& row) -> std::optional<std::uint32_t> {
        auto pid = row.column_int64(0);
        if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*pid);
    });
}

}  // namespace talvo
