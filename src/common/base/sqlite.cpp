#include "common/base/sqlite.hpp"

#include <thread>

#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>

#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

constexpr int BUSY_TIMEOUT_MS = static_cast<int>(DATABASE_BUSY_WAIT.count());

// The busy time-out is DATABASE_BUSY_WAIT.
constexpr const char* CONNECTION_SETUP =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;"
    // The WAL file stays between connections (below). Any limit at all makes the last
    // connection's close truncate it to nothing once its checkpoint is synced, so the next first
    // connection finds an empty WAL: nothing to read back into a new index, and nothing to copy
    // and sync again at its own close, even when it only read. While connections stay open, a
    // restarted WAL keeps at most 1 MiB, so a long-lived listener does not regrow it from zero.
    // (A connection set to checkpoint_when_wal_grows leaves the WAL to its commits.)
    "PRAGMA journal_size_limit = 1048576;";

Error error_of(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error{text != nullptr ? text : "unknown SQLite error", db != nullptr ? sqlite3_extended_errcode(db) : rc};
}

std::string column_error(sqlite3_stmt* stmt, int column, const char* wanted) {
    const char* name = sqlite3_column_name(stmt, column);
    return fmt::format("column {} ({}) does not hold {}", column, name != nullptr ? name : "?", wanted);
}

// Our connections live for one short statement or two in processes that run for a few
// milliseconds, where every fresh page of memory is a page fault: no per-connection lookaside
// and no page-cache slab allocated up front (SQLite allocates both before the first statement).
// Settable only before SQLite initialises; when something else initialised it first, its
// settings stay.
void configure_once() {
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

// Frames (pages) a commit of a checkpoint_when_wal_grows connection may leave in the WAL; a
// message's insertion writes about three. Every first connection of a process reads the whole WAL
// back into a new index, so it stays a few dozen pages.
constexpr int CHECKPOINT_FRAMES = 32;

// Runs after each commit, once the commit is synced into the WAL. From CHECKPOINT_FRAMES frames
// on, the frames are copied into the database file, which is synced, and the WAL is cut to
// nothing. It never waits: while another writer or a reader of older frames is about, as many
// frames as can be are copied, the WAL stays as it is, and the next commit tries again.
int checkpoint_grown_wal(void*, sqlite3* db, const char* name, int frames) {
    if (frames < CHECKPOINT_FRAMES) return SQLITE_OK;
    (void)sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    return SQLITE_OK;
}

// A database is only ever a regular file or not there yet: SQLite would wait for ever reading a FIFO
// (or a device) in its place, and would write through a link.
Status check_database_file(const std::filesystem::path& path) {
    if (path_kind(path, FollowLinks::no) == PathKind::other)
        return fail(fmt::format("{}: not a regular file", path_to_utf8(path)), EINVAL);
    return {};
}

int open_raw(const std::filesystem::path& path, int flags, sqlite3** out) {
    configure_once();
    *out = nullptr;
    const int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), out, flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (*out != nullptr) sqlite3_extended_result_codes(*out, 1);
    return rc;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
    if (auto usable = check_database_file(path); !usable) return std::unexpected(usable.error());
    sqlite3* raw = nullptr;
    int rc = open_raw(path, 0, &raw);
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
        // Missing file: create it ourselves so that it is private to the user from the start.
        sqlite3_close(raw);
        (void)touch_file(path);
        rc = open_raw(path, SQLITE_OPEN_CREATE, &raw);
    }
    if (rc != SQLITE_OK) {
        Error error = error_of(raw, rc);
        sqlite3_close(raw);
        return std::unexpected(std::move(error));
    }
    Database db(raw);
    // The WAL and shared-memory files stay when the last connection closes (after its
    // checkpoint, as before, the WAL cut to zero bytes), so the next connection need not create
    // them again; durability is the same.
    int persist = 1;
    (void)sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (auto setup = db.exec(CONNECTION_SETUP); !setup) return std::unexpected(setup.error());
    return db;
}

Result<Database> Database::open_read_only(const std::filesystem::path& path) {
    if (auto usable = check_database_file(path); !usable) return std::unexpected(usable.error());
    configure_once();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (raw != nullptr) sqlite3_extended_result_codes(raw, 1);
    if (rc != SQLITE_OK) {
        Error error = error_of(raw, rc);
        sqlite3_close(raw);
        return std::unexpected(std::move(error));
    }
    (void)sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    return Database(raw);
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = other.m_db;
        other.m_db = nullptr;
    }
    return *this;
}

Database::~Database() {
    sqlite3_close_v2(m_db);
}

Status Database::exec(const char* sql) {
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("SQL text too long");
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(last_error());
    }
    return Statement(m_db, stmt);
}

void Database::checkpoint_when_wal_grows() {
    (void)sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // In place of SQLite's own checkpoint after 1000 frames.
    (void)sqlite3_wal_hook(m_db, checkpoint_grown_wal, nullptr);
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(m_db);
}

bool Database::in_transaction() const {
    return sqlite3_get_autocommit(m_db) == 0;
}

Error Database::last_error() const {
    return error_of(m_db, sqlite3_errcode(m_db));
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Error Statement::error() const {
    return error_of(m_db, sqlite3_errcode(m_db));
}

Status Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

Status Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    if (sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(m_db, rc));
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
}

Result<std::int64_t> Statement::column_int64(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) return fail(column_error(m_stmt, column, "an integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

Result<std::string> Statement::column_text(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) return fail(column_error(m_stmt, column, "a text"));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

std::string Statement::column_bytes(int column) const {
    // sqlite3_column_blob returns a blob's bytes as stored and converts other values to text first.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int64_converted(int column) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    if (m_db != nullptr && m_db->in_transaction()) (void)m_db->exec("ROLLBACK");
}

Status Transaction::commit() {
    if (auto done = m_db->exec("COMMIT"); !done) return done;
    m_db = nullptr;
    return {};
}

bool is_transient_sqlite_error(const Error& error) {
    const int primary = error.sys_errno & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_READONLY;
}

bool is_not_a_database_error(const Error& error) {
    return (error.sys_errno & 0xff) == SQLITE_NOTADB;
}

Status retry_transient(const std::function<Status()>& operation) {
    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(2);
    auto pause = milliseconds(2);
    for (;;) {
        auto outcome = operation();
        if (outcome || !is_transient_sqlite_error(outcome.error()) || steady_clock::now() >= give_up) return outcome;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(50));
    }
}

}  // namespace talvo
