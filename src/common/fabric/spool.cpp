// spool.db holds one table:
//
//   messages (
//     id          INTEGER PRIMARY KEY AUTOINCREMENT   arrival order; never reused
//     from_id     TEXT NOT NULL                       sender; empty for a message without sender
//     body        TEXT NOT NULL                       the text as given
//     created_at  INTEGER NOT NULL                    UNIX seconds of the insertion
//     ttl_seconds INTEGER NOT NULL DEFAULT 0          <= 0 never expires; else expires once now is
//                                                     past created_at + ttl_seconds
//     delivered   INTEGER NOT NULL DEFAULT 0          0 pending, 1 handed to a reader
//     deferred    INTEGER NOT NULL DEFAULT 0          1 queued without a wake-up
//   )
//
// Rows are never deleted except by the expiry purge; drained and marked rows stay with
// delivered = 1. Tables from before `delivered` and `deferred` get both columns on the next open
// (old rows read 0). Our own insertions always write ttl_seconds 0.
//
// Taking rows: a drain runs in one BEGIN IMMEDIATE transaction and takes each row with a
// conditional UPDATE (delivered = 0 -> 1) that must change exactly that row; only rows it took are
// handed out. Two drains of one spool therefore never hand out the same row, and a row is never
// left marked without having been returned.
#include "common/fabric/spool.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/fabric/frame.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* ADD_DELIVERED = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* ADD_DEFERRED = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view INSERT_PENDING =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view PURGE_EXPIRED =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view TAKE_ROW = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view MARK_ROW = "UPDATE messages SET delivered = 1 WHERE id = ?1";

constexpr std::string_view SELECT_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view SELECT_ALL = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_NON_DEFERRED_META =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

enum class Deferral { none, deferred };
enum class WithCreatedAt { no, yes };

std::int64_t now_unix_secs() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) fatal("System clock before UNIX epoch");
    return duration_cast<seconds>(since).count();
}

fs::path perch_folder(std::string_view id, const fs::path& perch_root) {
    return perch_root / fs::path(id);
}

Status purge_expired(Database& db) {
    auto purge = db.prepare(PURGE_EXPIRED);
    if (!purge) return std::unexpected(purge.error());
    if (auto bound = purge->bind(1, now_unix_secs()); !bound) return bound;
    return purge->run();
}

// Reads every row of a query whose columns are id, from_id, body[, created_at].
Result<std::vector<SpooledMessage>> read_rows(Database& db, std::string_view query, WithCreatedAt with_created_at) {
    auto select = db.prepare(query);
    if (!select) return std::unexpected(select.error());
    std::vector<SpooledMessage> rows;
    for (;;) {
        auto more = select->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        SpooledMessage row;
        auto id = select->column_int64(0);
        if (!id) return std::unexpected(id.error());
        auto from = select->column_text(1);
        if (!from) return std::unexpected(from.error());
        auto body = select->column_text(2);
        if (!body) return std::unexpected(body.error());
        if (with_created_at == WithCreatedAt::yes) {
            auto created = select->column_int64(3);
            if (!created) return std::unexpected(created.error());
            row.created_at = *created;
        }
        row.id = *id;
        row.from_id = std::move(*from);
        row.body = std::move(*body);
        rows.push_back(std::move(row));
    }
}

// Takes the pending rows a query names, in its order, inside one write transaction.
DrainResult<SpooledMessage> take_rows(std::string_view id, const fs::path& perch_root, std::string_view query,
                                      WithCreatedAt with_created_at) {
    DrainResult<SpooledMessage> out;
    auto db = open_spool(id, perch_root);
    if (!db) {
        out.error = db.error();
        return out;
    }
    auto tx = Transaction::begin_immediate(*db);
    if (!tx) {
        out.error = tx.error();
        return out;
    }
    if (auto purged = purge_expired(*db); !purged) {
        out.error = purged.error();
        return out;
    }
    auto candidates = read_rows(*db, query, with_created_at);
    if (!candidates) {
        out.error = candidates.error();
        return out;
    }
    if (candidates->empty()) {
        (void)tx->commit();  // only the purge can have changed anything
        return out;
    }
    auto take = db->prepare(TAKE_ROW);
    if (!take) {
        out.error = take.error();
        return out;
    }
    std::vector<SpooledMessage> taken;
    for (auto& row : *candidates) {
        take->reset();
        if (auto bound = take->bind(1, row.id); !bound) {
            out.error = bound.error();
            break;
        }
        if (auto ran = take->run(); !ran) {
            out.error = ran.error();
            break;
        }
        if (db->changes() == 1) taken.push_back(std::move(row));
    }
    // After some errors SQLite has already rolled the whole transaction back: nothing was taken.
    if (!db->in_transaction()) return out;
    if (auto committed = tx->commit(); !committed) {
        out.error = committed.error();
        return out;
    }
    out.rows = std::move(taken);
    return out;
}

DrainResult<std::string> as_texts(DrainResult<SpooledMessage> drained) {
    DrainResult<std::string> out;
    out.error = std::move(drained.error);
    out.rows.reserve(drained.rows.size());
    for (const auto& row : drained.rows) out.rows.push_back(drained_text(row.from_id, row.body));
    return out;
}

Status insert(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& perch_root,
              Deferral deferral) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    auto statement = db->prepare(deferral == Deferral::deferred ? INSERT_DEFERRED : INSERT_PENDING);
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind(1, from_id), statement->bind(2, body), statement->bind(3, now_unix_secs()),
                       statement->bind(4, std::int64_t{0})})
        if (!bound) return bound;
    if (auto ran = statement->run(); !ran) return ran;
    (void)write_file(perch_folder(id, perch_root) / ".has-messages", "");
    return {};
}

Result<std::int64_t> count(std::string_view id, const fs::path& perch_root, std::string_view query) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    auto statement = db->prepare(query);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, now_unix_secs()); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("COUNT(*) returned no row");
    return statement->column_int64(0);
}

}  // namespace

std::string drained_text(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    return fmt::format("{}{}\n{}", REPLY_TO_PREFIX, from_id, body);
}

Status check_perch_id(std::string_view id) {
    const bool drive_prefix =
        id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
    if (id.empty() || id == "." || id == ".." ||
        id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || drive_prefix)
        return fail(fmt::format("INVALID_ID: perch id '{}' does not name one folder in the perch directory", id));
    return {};
}

Result<Database> open_spool(std::string_view id, const fs::path& perch_root) {
    if (auto ok = check_perch_id(id); !ok) return std::unexpected(ok.error());
    const fs::path folder = perch_folder(id, perch_root);
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(made.error());
    auto db = Database::open(folder / "spool.db");
    if (!db) return db;
    if (auto created = db->exec(CREATE_TABLE); !created) return std::unexpected(created.error());
    // Both fail on a current table (the column exists); on an older one they add the column.
    (void)db->exec(ADD_DELIVERED);
    (void)db->exec(ADD_DEFERRED);
    return db;
}

Status spool_message(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& perch_root) {
    return retry_transient([&] { return insert(id, from_id, body, perch_root, Deferral::none); });
}

Status spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                              const fs::path& perch_root) {
    return retry_transient([&] { return insert(id, from_id, body, perch_root, Deferral::deferred); });
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& perch_root) {
    auto drained = take_rows(id, perch_root, SELECT_ONE, WithCreatedAt::no);
    if (drained.rows.empty()) {
        if (drained.error) return std::unexpected(std::move(*drained.error));
        return std::optional<std::string>{};
    }
    const auto& row = drained.rows.front();
    return std::optional<std::string>{drained_text(row.from_id, row.body)};
}

Result<std::optional<SpooledMessage>> drain_one_message(std::string_view id, const fs::path& perch_root) {
    auto drained = take_rows(id, perch_root, SELECT_ONE, WithCreatedAt::no);
    if (drained.rows.empty()) {
        if (drained.error) return std::unexpected(std::move(*drained.error));
        return std::optional<SpooledMessage>{};
    }
    return std::optional<SpooledMessage>{std::move(drained.rows.front())};
}

DrainResult<SpooledMessage> drain_all_messages(std::string_view id, const fs::path& perch_root) {
    return take_rows(id, perch_root, SELECT_ALL, WithCreatedAt::no);
}

DrainResult<std::string> drain_all(std::string_view id, const fs::path& perch_root) {
    return as_texts(take_rows(id, perch_root, SELECT_ALL, WithCreatedAt::no));
}

DrainResult<std::string> drain_non_deferred(std::string_view id, const fs::path& perch_root) {
    return as_texts(take_rows(id, perch_root, SELECT_NON_DEFERRED, WithCreatedAt::no));
}

DrainResult<SpooledMessage> drain_non_deferred_with_metadata(std::string_view id, const fs::path& perch_root) {
    return take_rows(id, perch_root, SELECT_NON_DEFERRED_META, WithCreatedAt::yes);
}

Result<std::vector<SpooledMessage>> peek_all(std::string_view id, const fs::path& perch_root) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
    return read_rows(*db, SELECT_PEEK, WithCreatedAt::yes);
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& perch_root) {
    return count(id, perch_root, COUNT_PENDING);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& perch_root) {
    return count(id, perch_root, COUNT_NON_DEFERRED);
}

Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& perch_root) {
    if (row_ids.empty()) return {};
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    auto tx = Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    auto mark = db->prepare(MARK_ROW);
    if (!mark) return std::unexpected(mark.error());
    for (const std::int64_t row_id : row_ids) {
        mark->reset();
        if (auto bound = mark->bind(1, row_id); !bound) return bound;
        if (auto ran = mark->run(); !ran) return ran;
    }
    return tx->commit();
}

}  // namespace talvo
