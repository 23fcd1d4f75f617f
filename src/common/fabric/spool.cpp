// spool.db holds the table of messages and, beside it, the claims of living drainers:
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
//   claims (
//     message_id  INTEGER PRIMARY KEY                 a pending row of messages being written out
//     pid         INTEGER NOT NULL                    the claiming process
//     started     INTEGER NOT NULL                    its start time (process_start_time), 0 when
//                                                     it could not be read
//     claimed_at  INTEGER NOT NULL                    UNIX seconds of the claim
//   )
//
//   shown_cut (
//     message_id  INTEGER PRIMARY KEY                 a pending row of messages that a hook's
//                                                     message block showed cut off
//   )
//
// Rows are never deleted except by the expiry purge; drained and marked rows stay with
// delivered = 1. Tables from before `delivered` and `deferred` get both columns on the next open
// (old rows read 0). Our own insertions always write ttl_seconds 0. `messages` keeps its columns
// and meanings, so a reader that knows nothing of claims still works (it only may hand out a row
// that a living drainer holds).
//
// Handing rows to a reader that can die (a printer): claim_pending takes, in one BEGIN IMMEDIATE
// transaction, the pending rows that no living process has claimed and records a claim naming this
// process for each; the reader writes a row out, then calls mark_delivered for it (which drops its
// claim) or, when it could not write it, release_claims. A claim whose process is gone (its id no
// longer runs, or runs a process with another start time) is dropped by the next claim or drain,
// so whatever a killed reader had not marked is pending again; so is a claim whose row is no
// longer pending. A row is pending and unclaimed exactly when delivered = 0 and no claims row
// names its id.
//
// A row too long for a hook's message block is shown there cut, once: the hook notes it in
// shown_cut as it releases its claim (release_shown_cut), in the same transaction, and later hook
// claims leave it out. The row stays pending, so a poll prints its whole text and marks it
// delivered, which drops the note; a note whose row is no longer pending is dropped by the next
// claim or drain.
//
// A reader that passes what it wrote out to another process for the rest of the handling
// (hand_claims_to) rewrites its claims to name that process; the claims then end with that one.
//
// The drain (drain_all_messages) takes unclaimed rows in the same kind of transaction but marks
// them delivered at once (a conditional UPDATE that must change exactly that row), for
// readers that keep what they took. Two takers of one spool never hand out the same row, and a row
// is never left marked without having been returned.
//
// Every write of the spool's own (an insertion, a claim or drain, a marking, a release, a hand-over,
// the purge of a peek) holds the lock file .spool.lock beside spool.db (a FileLock) from before its
// write begins until it has ended, and waits for it at most as long as SQLite waits for a busy
// database. SQLite's own wait sleeps and tries again, so writers that keep the spool busy could
// keep one of them out past its limit; a waiter of the lock is let in once it is next in line
// instead. A writer that does not take the lock (an earlier version of the program) is kept apart
// by SQLite's locking alone, as before. Reads take no lock.
//
// A body or sender that another writer stored as something other than text (a blob, a number)
// is read as its bytes, and bytes that are not UTF-8 are replaced (U+FFFD), so one such row never
// stops the rows after it.
#include "common/fabric/spool.hpp"
#include "common/base/sqlite.hpp"
#include "common/base/time_texts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <limits>

#include "common/records/paths.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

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
constexpr const char* CREATE_CLAIMS =
    "CREATE TABLE IF NOT EXISTS claims ("
    "message_id INTEGER PRIMARY KEY, "
    "pid INTEGER NOT NULL, "
    "started INTEGER NOT NULL, "
    "claimed_at INTEGER NOT NULL)";
constexpr const char* CREATE_SHOWN_CUT = "CREATE TABLE IF NOT EXISTS shown_cut (message_id INTEGER PRIMARY KEY)";
constexpr const char* ADD_DELIVERED = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* ADD_DEFERRED = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Present exactly when both added columns are.
constexpr std::string_view CHECK_COLUMNS = "SELECT delivered, deferred FROM messages LIMIT 0";
// Pending rows and rows that can expire are few beside the delivered history, so drains, counts
// and the purge go through these and cost what is pending, not what was ever spooled. Readers of
// the file that know nothing of them ignore them.
constexpr const char* CREATE_INDEXES =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0;"
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0;";
constexpr std::string_view CHECK_INDEXES =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('messages_pending', 'messages_expiring')";
constexpr std::string_view CLAIMS_EXIST = "SELECT message_id FROM claims LIMIT 0";
constexpr std::string_view SHOWN_CUT_EXISTS = "SELECT message_id FROM shown_cut LIMIT 0";
// Whether any row is pending at all (claimed or not): read before a write transaction is taken.
constexpr std::string_view ANY_PENDING = "SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1";
constexpr std::string_view ANY_PENDING_NOT_SHOWN_CUT =
    "SELECT 1 FROM messages WHERE delivered = 0 AND id NOT IN (SELECT message_id FROM shown_cut) LIMIT 1";

constexpr std::string_view INSERT_PENDING =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view PURGE_EXPIRED =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view TAKE_ROW = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view MARK_ROW = "UPDATE messages SET delivered = 1 WHERE id = ?1";

constexpr std::string_view CLAIM_ROW =
    "INSERT INTO claims (message_id, pid, started, claimed_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view DROP_CLAIM = "DELETE FROM claims WHERE message_id = ?1";
constexpr std::string_view RELEASE_OWN_CLAIM = "DELETE FROM claims WHERE message_id = ?1 AND pid = ?2 AND started = ?3";
constexpr std::string_view HAND_OWN_CLAIM =
    "UPDATE claims SET pid = ?2, started = ?3 WHERE message_id = ?1 AND pid = ?4 AND started = ?5";
constexpr std::string_view SELECT_OWN_CLAIMS =
    "SELECT claims.message_id FROM claims JOIN messages ON messages.id = claims.message_id "
    "WHERE claims.pid = ?1 AND claims.started = ?2 AND messages.delivered = 0 ORDER BY claims.message_id";
constexpr std::string_view CLAIMANTS = "SELECT DISTINCT pid, started FROM claims";
constexpr std::string_view DROP_CLAIMS_OF = "DELETE FROM claims WHERE pid = ?1 AND started = ?2";
// Looked up row by row: the claims are few, the pending rows may be many.
constexpr std::string_view DROP_SETTLED_CLAIMS =
    "DELETE FROM claims WHERE NOT EXISTS "
    "(SELECT 1 FROM messages WHERE messages.id = claims.message_id AND messages.delivered = 0)";
constexpr std::string_view NOTE_SHOWN_CUT =
    "INSERT OR IGNORE INTO shown_cut (message_id) SELECT message_id FROM claims "
    "WHERE message_id = ?1 AND pid = ?2 AND started = ?3";
constexpr std::string_view DROP_SHOWN_CUT = "DELETE FROM shown_cut WHERE message_id = ?1";
constexpr const char* DROP_SETTLED_SHOWN_CUT =
    "DELETE FROM shown_cut WHERE NOT EXISTS "
    "(SELECT 1 FROM messages WHERE messages.id = shown_cut.message_id AND messages.delivered = 0)";

// Every pending row, claimed or not.
constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

enum class Deferral { none, deferred };
enum class Taking { mark_delivered, claim };

// This process as its claims name it.
struct Claimant {
    std::int64_t pid = 0;
    std::int64_t started = 0;
};

// Read once per process (a forked child reads its own).
const Claimant& this_claimant() {
    static Claimant self;
    const int pid = current_pid();
    if (self.pid != pid) self = Claimant{pid, static_cast<std::int64_t>(process_start_time(pid).value_or(0))};
    return self;
}

bool claimant_alive(const Claimant& c) {
    if (!is_process_alive(c.pid)) return false;
    if (c.started == 0) return true;
    const auto started = process_start_time(c.pid);
    // A start time that cannot be read leaves the process the benefit of the doubt.
    return !started || static_cast<std::int64_t>(*started) == c.started;
}

bool has_indexes(Database& db) {
    auto check = db.prepare(CHECK_INDEXES);
    if (!check) return false;
    auto row = check->step();
    return row && *row && check->column_int64_converted(0) == 2;
}

fs::path perch_folder(std::string_view id, const fs::path& perch_root) {
    return perch_root / fs::path(id);
}

// Held by each write of the spool (see the top of this file), taken once the spool is open.
Result<FileLock> lock_spool_writes(std::string_view id, const fs::path& perch_root) {
    return FileLock::acquire(perch_folder(id, perch_root) / ".spool.lock", DATABASE_BUSY_WAIT);
}

// Creates the perch folder (0700) when missing, opens (0600) spool.db and makes sure the tables,
// their columns and the indexes exist.
Result<Database> open_spool(std::string_view id, const fs::path& perch_root) {
    if (auto ok = check_perch_id(id); !ok) return std::unexpected(ok.error());
    const fs::path folder = perch_folder(id, perch_root);
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(made.error());
    if (auto own = check_own_folder(folder); !own) return std::unexpected(own.error());
    auto db = Database::open(folder / "spool.db");
    if (!db) return db;
    // A current spool is only read here; an older or new one gets what it lacks.
    if (auto current = db->prepare(CHECK_COLUMNS); !current) {
        if (auto created = db->exec(CREATE_TABLE); !created) return std::unexpected(created.error());
        // Both fail on a current table (the column exists); on an older one they add the column.
        (void)db->exec(ADD_DELIVERED);
        (void)db->exec(ADD_DEFERRED);
    }
    if (!db->prepare(CLAIMS_EXIST))
        if (auto created = db->exec(CREATE_CLAIMS); !created) return std::unexpected(created.error());
    if (!db->prepare(SHOWN_CUT_EXISTS))
        if (auto created = db->exec(CREATE_SHOWN_CUT); !created) return std::unexpected(created.error());
    if (!has_indexes(*db))
        if (auto created = db->exec(CREATE_INDEXES); !created) return std::unexpected(created.error());
    return db;
}

Status purge_expired(Database& db) {
    auto purge = db.prepare(PURGE_EXPIRED);
    if (!purge) return std::unexpected(purge.error());
    if (auto bound = purge->bind(1, unix_now_or_stop()); !bound) return bound;
    return purge->run();
}

Result<bool> has_pending(Database& db, ShownCutRows shown_cut) {
    auto any = db.prepare(shown_cut == ShownCutRows::skip ? ANY_PENDING_NOT_SHOWN_CUT : ANY_PENDING);
    if (!any) return std::unexpected(any.error());
    return any->step();
}

// Drops the claims of processes that are gone and of rows that are no longer pending. Runs inside
// the caller's write transaction.
Status drop_stale_claims(Database& db) {
    std::vector<Claimant> gone;
    {
        auto claimants = db.prepare(CLAIMANTS);
        if (!claimants) return std::unexpected(claimants.error());
        bool any = false;
        for (;;) {
            auto more = claimants->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            any = true;
            const Claimant c{claimants->column_int64_converted(0), claimants->column_int64_converted(1)};
            if (!claimant_alive(c)) gone.push_back(c);
        }
        if (!any) return {};
    }
    auto drop = db.prepare(DROP_CLAIMS_OF);
    if (!drop) return std::unexpected(drop.error());
    for (const auto& c : gone) {
        drop->reset();
        for (auto bound : {drop->bind(1, c.pid), drop->bind(2, c.started)})
            if (!bound) return bound;
        if (auto ran = drop->run(); !ran) return ran;
    }
    auto settled = db.prepare(DROP_SETTLED_CLAIMS);
    if (!settled) return std::unexpected(settled.error());
    return settled->run();
}

// A text column as valid UTF-8, whatever another writer stored in it.
std::string column_as_utf8(const Statement& row, int column) {
    std::string bytes = row.column_bytes(column);
    if (is_valid_utf8(bytes)) return bytes;
    return utf8_lossy(bytes);
}

// Reads every row of a prepared query whose columns are id, from_id, body[, created_at].
Result<std::vector<SpooledMessage>> read_rows(Statement& select) {
    std::vector<SpooledMessage> rows;
    for (;;) {
        auto more = select.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        auto id = select.column_int64(0);
        if (!id) return std::unexpected(id.error());
        SpooledMessage row;
        row.id = *id;
        row.from_id = column_as_utf8(select, 1);
        row.body = column_as_utf8(select, 2);
        row.created_at = select.column_int64_converted(3);
        rows.push_back(std::move(row));
    }
}

Result<std::vector<SpooledMessage>> read_rows(Database& db, std::string_view query) {
    auto select = db.prepare(query);
    if (!select) return std::unexpected(select.error());
    return read_rows(*select);
}

// The unclaimed pending rows a filter names, in arrival order.
Result<std::vector<SpooledMessage>> select_unclaimed(Database& db, const ClaimFilter& filter) {
    // ?1 is the most to take (-1: all), ?2 the sender.
    std::string query = "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0";
    if (filter.deferred == DeferredRows::skip) query += " AND deferred = 0";
    if (filter.from) query += " AND from_id = ?2";
    if (filter.shown_cut == ShownCutRows::skip) query += " AND id NOT IN (SELECT message_id FROM shown_cut)";
    query += " AND id NOT IN (SELECT message_id FROM claims) ORDER BY id ASC LIMIT ?1";
    auto select = db.prepare(query);
    if (!select) return std::unexpected(select.error());
    const std::int64_t limit = filter.limit ? static_cast<std::int64_t>(*filter.limit) : -1;
    if (auto bound = select->bind(1, limit); !bound) return std::unexpected(bound.error());
    if (filter.from)
        if (auto bound = select->bind(2, *filter.from); !bound) return std::unexpected(bound.error());
    return read_rows(*select);
}

// Takes the unclaimed pending rows a filter names, in arrival order, inside one write transaction:
// marks them delivered, or claims them for this process.
DrainResult<SpooledMessage> take_rows(std::string_view id, const fs::path& perch_root, const ClaimFilter& filter,
                                      Taking taking) {
    DrainResult<SpooledMessage> out;
    auto db = open_spool(id, perch_root);
    if (!db) {
        out.error = db.error();
        return out;
    }
    // Nothing pending: nothing to take, and no write transaction for it. Expired rows and the
    // claims of gone processes wait for the next drain that finds something.
    if (auto any = has_pending(*db, filter.shown_cut); !any) {
        out.error = any.error();
        return out;
    } else if (!*any) {
        return out;
    }
    const auto writing = lock_spool_writes(id, perch_root);
    if (!writing) {
        out.error = writing.error();
        return out;
    }
    auto tx = Transaction::begin_immediate(*db);
    if (!tx) {
        out.error = tx.error();
        return out;
    }
    for (auto step : {purge_expired(*db), drop_stale_claims(*db), db->exec(DROP_SETTLED_SHOWN_CUT)}) {
        if (!step) {
            out.error = step.error();
            return out;
        }
    }
    auto candidates = select_unclaimed(*db, filter);
    if (!candidates) {
        out.error = candidates.error();
        return out;
    }
    if (candidates->empty()) {
        (void)tx->commit();  // only the purge and the claim sweep can have changed anything
        return out;
    }
    auto take = db->prepare(taking == Taking::claim ? CLAIM_ROW : TAKE_ROW);
    if (!take) {
        out.error = take.error();
        return out;
    }
    const Claimant& self = this_claimant();
    const std::int64_t now = unix_now_or_stop();
    std::vector<SpooledMessage> taken;
    for (auto& row : *candidates) {
        take->reset();
        Status bound = take->bind(1, row.id);
        if (bound && taking == Taking::claim) {
            for (auto more : {take->bind(2, self.pid), take->bind(3, self.started), take->bind(4, now)})
                if (bound && !more) bound = more;
        }
        if (!bound) {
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

// The rows of one transaction over `ids`: `statement` runs once per id with ?1 the id and the
// further parameters bound first; all of them or none.
Status for_each_id_in_one_transaction(std::string_view id, const std::vector<std::int64_t>& row_ids,
                                      const fs::path& perch_root, std::initializer_list<std::string_view> statements,
                                      const std::function<Status(Statement&)>& bind_rest) {
    if (row_ids.empty()) return {};
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    const auto writing = lock_spool_writes(id, perch_root);
    if (!writing) return std::unexpected(writing.error());
    auto tx = Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    for (const std::string_view sql : statements) {
        auto statement = db->prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = bind_rest(*statement); !bound) return bound;
        for (const std::int64_t row_id : row_ids) {
            statement->reset();
            if (auto bound = statement->bind(1, row_id); !bound) return bound;
            if (auto ran = statement->run(); !ran) return ran;
        }
    }
    return tx->commit();
}

Status insert(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& perch_root,
              Deferral deferral) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    // The next drain's close (or a later spooling's commit) checkpoints this row.
    db->checkpoint_when_wal_grows();
    auto statement = db->prepare(deferral == Deferral::deferred ? INSERT_DEFERRED : INSERT_PENDING);
    if (!statement) return std::unexpected(statement.error());
    for (auto bound : {statement->bind(1, from_id), statement->bind(2, body), statement->bind(3, unix_now_or_stop()),
                       statement->bind(4, std::int64_t{0})})
        if (!bound) return bound;
    {
        const auto writing = lock_spool_writes(id, perch_root);
        if (!writing) return std::unexpected(writing.error());
        if (auto ran = statement->run(); !ran) return ran;
    }
    (void)touch_marker(perch_folder(id, perch_root) / ".has-messages");
    return {};
}

// A connection to an existing spool that writes nothing: no folder, file, WAL, index or
// transaction is made. None when the file is missing, cannot be opened so or lacks its indexes;
// callers then take
// the ordinary open, which makes what is missing, or answer from the file's absence.
std::optional<Database> open_spool_for_reading(std::string_view id, const fs::path& perch_root) {
    if (!check_perch_id(id)) return std::nullopt;
    // A folder that is not the user's own gets the ordinary open, which refuses it.
    if (folder_trust(perch_folder(id, perch_root)) != FolderTrust::own) return std::nullopt;
    auto db = Database::open_read_only(perch_folder(id, perch_root) / "spool.db");
    // A spool without its indexes gets them from the ordinary open, once.
    if (!db || !has_indexes(*db)) return std::nullopt;
    return std::move(*db);
}

Result<std::int64_t> count_on(Database& db, std::string_view query) {
    auto statement = db.prepare(query);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, unix_now_or_stop()); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("COUNT(*) returned no row");
    return statement->column_int64(0);
}

Result<std::int64_t> count(std::string_view id, const fs::path& perch_root, std::string_view query) {
    // A count only reads; a spool that does not read so (an older table, a WAL that is not there
    // yet) is opened the ordinary way, which brings it up to date.
    if (auto reading = open_spool_for_reading(id, perch_root))
        if (auto counted = count_on(*reading, query)) return counted;
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    return count_on(*db, query);
}

// Counts the pending rows of many spools through one read-only connection that attaches each
// in turn, so that the connection and its set-up are paid once, not once per spool. A spool it
// cannot count so (it cannot be attached, lacks its indexes, or its table is older) answers
// none, and the caller takes the ordinary count, which brings the spool up to date.
class AttachingCounter {
public:
    std::optional<std::int64_t> count(const fs::path& spool) {
        // A relative name could read as a URI or an option; it takes the ordinary path.
        if (!spool.is_absolute()) return std::nullopt;
        if (!m_db) {
            if (m_failed) return std::nullopt;
            auto db = Database::open_read_only(":memory:");  // attachments inherit read-only
            if (!db) {
                m_failed = true;
                return std::nullopt;
            }
            m_db = std::move(*db);
        }
        if (!attach(spool)) return std::nullopt;
        std::optional<std::int64_t> counted;
        {
            auto indexes = m_db->prepare(CHECK_ATTACHED_INDEXES);
            auto row = indexes ? indexes->step() : Result<bool>(false);
            if (row && *row && indexes->column_int64_converted(0) == 2)
                if (auto n = count_on(*m_db, COUNT_ATTACHED_PENDING)) counted = *n;
        }
        // A name left attached would refuse the next spool: start afresh instead.
        if (!m_db->exec(DETACH_SPOOL)) m_db.reset();
        return counted;
    }

private:
    static constexpr std::string_view ATTACH_SPOOL = "ATTACH ?1 AS spool";
    static constexpr const char* DETACH_SPOOL = "DETACH spool";
    static constexpr std::string_view CHECK_ATTACHED_INDEXES =
        "SELECT COUNT(*) FROM spool.sqlite_master WHERE type = 'index' "
        "AND name IN ('messages_pending', 'messages_expiring')";
    static constexpr std::string_view COUNT_ATTACHED_PENDING =
        "SELECT COUNT(*) FROM spool.messages WHERE delivered = 0 "
        "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

    bool attach(const fs::path& spool) {
        auto attach = m_db->prepare(ATTACH_SPOOL);
        if (!attach) return false;
        const std::string name = path_to_utf8(spool);
        if (!attach->bind(1, std::string_view(name))) return false;
        return attach->run().has_value();
    }

    std::optional<Database> m_db;
    bool m_failed = false;
};

}  // namespace

Status check_perch_id(std::string_view id) {
    const bool drive_prefix =
        id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
    if (id.empty() || id == "." || id == ".." ||
        id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || drive_prefix)
        return fail(fmt::format("INVALID_ID: perch id '{}' does not name one folder in the perch directory", id));
    return {};
}

Status spool_message(std::string_view id, std::string_view from_id, std::string_view body, const fs::path& perch_root) {
    return retry_transient([&] { return insert(id, from_id, body, perch_root, Deferral::none); });
}

Status spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                              const fs::path& perch_root) {
    return retry_transient([&] { return insert(id, from_id, body, perch_root, Deferral::deferred); });
}

DrainResult<SpooledMessage> drain_all_messages(std::string_view id, const fs::path& perch_root) {
    return take_rows(id, perch_root, ClaimFilter{}, Taking::mark_delivered);
}

DrainResult<SpooledMessage> claim_pending(std::string_view id, const fs::path& perch_root, const ClaimFilter& filter) {
    return take_rows(id, perch_root, filter, Taking::claim);
}

Status release_claims(std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& perch_root) {
    const Claimant& self = this_claimant();
    return for_each_id_in_one_transaction(id, row_ids, perch_root, {RELEASE_OWN_CLAIM}, [&](Statement& release) {
        if (auto bound = release.bind(2, self.pid); !bound) return bound;
        return release.bind(3, self.started);
    });
}

Status release_shown_cut(std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& perch_root) {
    const Claimant& self = this_claimant();
    // Noted while the claim still holds the row, so that no other hook takes it in between.
    return for_each_id_in_one_transaction(id, row_ids, perch_root, {NOTE_SHOWN_CUT, RELEASE_OWN_CLAIM},
                                          [&](Statement& statement) {
                                              if (auto bound = statement.bind(2, self.pid); !bound) return bound;
                                              return statement.bind(3, self.started);
                                          });
}

Status hand_claims_to(std::string_view id, const std::vector<std::int64_t>& row_ids, std::int64_t owner,
                      const fs::path& perch_root) {
    if (owner <= 0 || owner > std::numeric_limits<int>::max()) return fail(fmt::format("no process id: {}", owner));
    const Claimant& self = this_claimant();
    const Claimant to{owner, static_cast<std::int64_t>(process_start_time(owner).value_or(0))};
    return for_each_id_in_one_transaction(id, row_ids, perch_root, {HAND_OWN_CLAIM}, [&](Statement& hand) {
        for (auto bound : {hand.bind(2, to.pid), hand.bind(3, to.started), hand.bind(4, self.pid), hand.bind(5, self.started)})
            if (!bound) return bound;
        return Status{};
    });
}

Result<std::vector<std::int64_t>> own_claims(std::string_view id, const fs::path& perch_root) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    auto select = db->prepare(SELECT_OWN_CLAIMS);
    if (!select) return std::unexpected(select.error());
    const Claimant& self = this_claimant();
    for (auto bound : {select->bind(1, self.pid), select->bind(2, self.started)})
        if (!bound) return std::unexpected(bound.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto more = select->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return ids;
        ids.push_back(select->column_int64_converted(0));
    }
}

Result<std::vector<SpooledMessage>> peek_all(std::string_view id, const fs::path& perch_root) {
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    {
        const auto writing = lock_spool_writes(id, perch_root);
        if (!writing) return std::unexpected(writing.error());
        if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
    }
    return read_rows(*db, SELECT_PEEK);
}

Result<bool> has_pending_rows(std::string_view id, const fs::path& perch_root, ShownCutRows shown_cut) {
    if (auto ok = check_perch_id(id); !ok) return std::unexpected(ok.error());
    if (auto reading = open_spool_for_reading(id, perch_root))
        if (auto any = has_pending(*reading, shown_cut)) return any;
    std::error_code ec;
    if (!fs::exists(perch_folder(id, perch_root) / "spool.db", ec) && !ec) return false;
    auto db = open_spool(id, perch_root);
    if (!db) return std::unexpected(db.error());
    return has_pending(*db, shown_cut);
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& perch_root) {
    return count(id, perch_root, COUNT_PENDING);
}

std::vector<Result<std::int64_t>> pending_counts(const std::vector<std::string>& ids, const fs::path& perch_root) {
    // One connection in one thread: SQLite opens files under a lock of its own, so further
    // threads only wait for each other.
    std::vector<Result<std::int64_t>> out;
    out.reserve(ids.size());
    AttachingCounter counter;
    for (const auto& id : ids) {
        const fs::path spool = perch_folder(id, perch_root) / "spool.db";
        // Only a regular file is attached; anything else in its place (a FIFO would hold the
        // attachment for ever) gets the ordinary count, which refuses it.
        const PathKind kind = path_kind(spool, FollowLinks::no);
        if (kind == PathKind::missing) {
            out.emplace_back(0);  // none, and none is made
        } else if (auto counted =
                       kind == PathKind::regular && check_perch_id(id) ? counter.count(spool) : std::nullopt) {
            out.emplace_back(*counted);
        } else {
            out.push_back(pending_count(id, perch_root));
        }
    }
    return out;
}

Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& perch_root) {
    return for_each_id_in_one_transaction(id, row_ids, perch_root, {MARK_ROW, DROP_CLAIM, DROP_SHOWN_CUT},
                                          [](Statement&) { return Status{}; });
}

}  // namespace talvo
