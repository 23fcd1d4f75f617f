// A thin owner layer over the SQLite C library: one connection, its prepared statements and
// its transactions. Every statement binds its parameters; nothing here builds SQL from data.
//
// Every connection is opened read-write (the file is created 0600 when missing, and SQLite gives
// its -wal and -shm companions the same mode) and is set up with, in this order:
//   busy_timeout 5000 (first, so that the journal-mode switch already waits for other writers),
//   journal_mode WAL, synchronous FULL, foreign_keys ON, journal_size_limit 1 MiB (the WAL file is
//   kept between connections, and the last one to close leaves it empty).
// A commit is synced into the WAL before it returns (also on a connection set to
// checkpoint_when_wal_grows).
// A read-only connection (open_read_only) is for looking only: it never creates the file or
// changes its mode and gets only the busy timeout.
// Errors carry SQLite's own message as their text and the extended result code as `sys_errno`.
#pragma once

#include <chrono>
#include <functional>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace talvo {

class Statement;

// How long a statement of any connection waits for a database that another connection keeps busy
// (its busy_timeout).
inline constexpr std::chrono::milliseconds DATABASE_BUSY_WAIT{5000};

// One open connection, used by one thread at a time. The destructor closes it; statements and
// transactions must not outlive it.
class Database {
public:
    // Opens the file, creating it (0600) when missing. A path that holds anything but a regular
    // file (a FIFO, a device, a folder) is refused before SQLite sees it, so no open ever waits.
    static Result<Database> open(const std::filesystem::path& path);
    // An existing regular file only (a missing one is an error). Nothing it runs can write.
    static Result<Database> open_read_only(const std::filesystem::path& path);

    Database(Database&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // For a connection that makes one small write to a file written often, such as a spooling:
    // its close does not checkpoint (the commit alone is synced, not the two more of copying
    // the WAL into the database file), and a commit of it that leaves 32 frames or more in the
    // WAL checkpoints them and empties it, waiting for nobody. Any other connection that closes
    // last still checkpoints whatever the WAL holds. Until then the database file alone lacks
    // those commits; every SQLite connection to it reads them from the WAL.
    void checkpoint_when_wal_grows();

    // Runs one or more statements without parameters and without reading rows.
    Status exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE that finished on this connection.
    std::int64_t changes() const;
    // True while an explicit transaction is open (SQLite may roll one back by itself on some errors).
    bool in_transaction() const;
    // SQLite's message for the last failure on this connection, as an Error.
    Error last_error() const;

private:
    explicit Database(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// One prepared statement. The destructor finalizes it.
class Statement {
public:
    Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) { other.m_stmt = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...). Text is copied by SQLite.
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::string_view text);

    // One step: true when a row is ready to be read, false when the statement is done.
    Result<bool> step();
    // Steps until done, for statements that return no rows.
    Status run();
    // Makes the statement ready to run again; the bound values stay.
    void reset();

    // Columns are numbered from 0. A value of another storage type is an error.
    Result<std::int64_t> column_int64(int column) const;
    Result<std::string> column_text(int column) const;
    // The column's bytes whatever its storage type: a blob as stored, a number in SQLite's text
    // form, NULL as the empty text. Nothing is checked, also not the text's encoding.
    std::string column_bytes(int column) const;
    // The column as an integer whatever its storage type, by SQLite's own conversion (text that
    // does not read as a number gives 0, NULL gives 0).
    std::int64_t column_int64_converted(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    Error error() const;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

// "BEGIN IMMEDIATE" on construction (through begin_immediate); the destructor rolls back unless
// commit() succeeded. It never commits by itself.
class Transaction {
public:
    static Result<Transaction> begin_immediate(Database& db);

    Transaction(Transaction&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Database& db) : m_db(&db) {}
    Database* m_db;
};

// True for the failures that another connection causes and that go away when tried again
// (busy, locked, and the read-only answer a database gives while another connection is still
// turning it into a WAL database).
bool is_transient_sqlite_error(const Error& error);

// True for SQLite's answer to a file that is not a database at all.
bool is_not_a_database_error(const Error& error);

// Runs `operation` again, for about two seconds at most, while it fails with a transient error.
// The busy time-out does not cover every such case: SQLite answers "busy" at once where waiting
// could deadlock, as when several connections create and convert a new database at the same time.
Status retry_transient(const std::function<Status()>& operation);

}  // namespace talvo
