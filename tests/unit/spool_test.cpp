#include "common/fabric/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/records/paths.hpp"
#include "common/base/sqlite.hpp"
#include "fabric_support.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

using namespace talvo;
namespace fs = std::filesystem;

namespace {

// Sender and body of a row, in the order the rows were taken.
using Sent = std::pair<std::string, std::string>;
std::vector<Sent> sent(const std::vector<SpooledMessage>& rows) {
    std::vector<Sent> out;
    for (const auto& row : rows) out.emplace_back(row.from_id, row.body);
    return out;
}

std::vector<std::int64_t> ids_of(const std::vector<SpooledMessage>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Row {
    std::int64_t id;
    std::string from_id;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds;
    std::int64_t delivered;
    std::int64_t deferred;
};

class SpoolTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path root = test::prepare_home();

    Database db(const std::string& id = "bob") {
        auto opened = Database::open(root / id / "spool.db");
        EXPECT_TRUE(opened) << opened.error().message;
        return std::move(*opened);
    }

    std::vector<Row> rows(const std::string& id = "bob") {
        auto conn = db(id);
        auto select = conn.prepare(
            "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
        EXPECT_TRUE(select);
        std::vector<Row> out;
        while (*select->step())
            out.push_back({*select->column_int64(0), *select->column_text(1), *select->column_text(2),
                           *select->column_int64(3), *select->column_int64(4), *select->column_int64(5),
                           *select->column_int64(6)});
        return out;
    }

    void exec(const std::string& sql, const std::string& id = "bob") {
        auto conn = db(id);
        auto done = conn.exec(sql.c_str());
        ASSERT_TRUE(done) << done.error().message;
    }

    void spool(const std::string& from, const std::string& body, const std::string& id = "bob") {
        auto done = spool_message(id, from, body, root);
        ASSERT_TRUE(done) << done.error().message;
    }

    void spool_deferred(const std::string& from, const std::string& body, const std::string& id = "bob") {
        auto done = spool_message_deferred(id, from, body, root);
        ASSERT_TRUE(done) << done.error().message;
    }

    // Claims the oldest unclaimed pending row and marks it delivered, as a printer of one row does.
    std::vector<Sent> take_one(const std::string& id = "bob") {
        auto claimed = claim_pending(id, root, ClaimFilter{.limit = 1});
        EXPECT_FALSE(claimed.error);
        EXPECT_TRUE(mark_delivered(id, ids_of(claimed.rows), root));
        return sent(claimed.rows);
    }
};

TEST_F(SpoolTest, InsertionsRecordDeferredFlagNoTtlAndTheCurrentSecond) {
    const auto before = now_secs();
    spool("alice", "normal");
    spool_deferred("alice", "later");
    const auto after = now_secs();
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].deferred, 0);
    EXPECT_EQ(all[1].deferred, 1);
    for (const auto& row : all) {
        EXPECT_EQ(row.ttl_seconds, 0);
        EXPECT_EQ(row.delivered, 0);
        EXPECT_GE(row.created_at, before);
        EXPECT_LE(row.created_at, after);
    }
}

TEST_F(SpoolTest, InsertionForANewIdCreatesFolderDatabaseAndEmptyMarker) {
    spool("alice", "hi", "newcomer");
    const fs::path folder = root / "newcomer";
    EXPECT_TRUE(fs::exists(folder / "spool.db"));
    EXPECT_TRUE(fs::exists(folder / ".has-messages"));
    EXPECT_EQ(fs::file_size(folder / ".has-messages"), 0u);
}

TEST_F(SpoolTest, ANewSpoolAndItsFolderAreTheOwnersAlone) {
    SKIP_ON_WINDOWS("no POSIX modes, and the program sets no access list of its own on what it creates");
    spool("alice", "hi", "newcomer");
    const fs::path folder = root / "newcomer";
    EXPECT_EQ(test::posix_mode(folder / "spool.db").value_or(0) & 0777, 0600u);
    EXPECT_EQ(test::posix_mode(folder).value_or(0) & 0777, 0700u);
}

TEST_F(SpoolTest, ProcessesCreatingOneNewSpoolAtOnceLoseNoMessage) {
    // Every writer races to create and convert the same new database: each waits for the go file
    // once it has started, so that they all begin at once.
    constexpr int WRITERS = 12;
    const fs::path go = home.root() / "go";
    std::vector<std::unique_ptr<test::BackgroundProcess>> writers;
    for (int i = 0; i < WRITERS; ++i) {
        const std::vector<std::string> args{"spool", path_to_utf8(root), "fresh", "w", "message " + std::to_string(i),
                                            path_to_utf8(go)};
        writers.push_back(std::make_unique<test::BackgroundProcess>(test::fabric_helper(), args));
        ASSERT_EQ(writers.back()->read_line(20000), std::optional<std::string>("ready")) << writers.back()->err();
    }
    test::write_text(go, "");
    int failures = 0;
    for (auto& writer : writers) failures += writer->wait() != 0;
    EXPECT_EQ(failures, 0);
    auto drained = drain_all_messages("fresh", root);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(drained.rows.size(), static_cast<std::size_t>(WRITERS));
}

TEST_F(SpoolTest, RowsAreTakenOldestFirstAndMarkingOneLeavesTheOthersPending) {
    spool("alice", "first");
    spool("", "line one\nline two");  // no sender: the body comes back as it was given
    EXPECT_EQ(take_one(), (std::vector<Sent>{{"alice", "first"}}));
    auto after_one = rows();
    EXPECT_EQ(after_one[0].delivered, 1);
    EXPECT_EQ(after_one[1].delivered, 0);
    EXPECT_EQ(take_one(), (std::vector<Sent>{{"", "line one\nline two"}}));
    EXPECT_TRUE(take_one().empty());
}

TEST_F(SpoolTest, TheDrainMarksEveryRowDeliveredAndDeletesNone) {
    spool("alice", "one");
    spool_deferred("carol", "two");
    spool("", "three");
    ASSERT_EQ(take_one().size(), 1u);  // marks "one" first
    spool("dave", "four");
    auto drained = drain_all_messages("bob", root);
    ASSERT_FALSE(drained.error);
    EXPECT_EQ(sent(drained.rows), (std::vector<Sent>{{"carol", "two"}, {"", "three"}, {"dave", "four"}}));
    auto all = rows();
    ASSERT_EQ(all.size(), 4u);
    for (const auto& row : all) EXPECT_EQ(row.delivered, 1);
    auto again = drain_all_messages("bob", root);
    EXPECT_FALSE(again.error);
    EXPECT_TRUE(again.rows.empty());
}

TEST_F(SpoolTest, ClaimsThatSkipDeferredRowsLeaveThemPending) {
    const ClaimFilter skip{.deferred = DeferredRows::skip};
    spool_deferred("carol", "deferred");
    auto only_deferred = claim_pending("bob", root, skip);
    EXPECT_FALSE(only_deferred.error);
    EXPECT_TRUE(only_deferred.rows.empty());

    spool("alice", "normal");
    const auto rows_now = rows();
    auto claimed = claim_pending("bob", root, skip);
    ASSERT_FALSE(claimed.error);
    ASSERT_EQ(claimed.rows.size(), 1u);
    EXPECT_EQ(claimed.rows[0], (SpooledMessage{rows_now[1].id, "alice", "normal", rows_now[1].created_at}));
    ASSERT_TRUE(mark_delivered("bob", ids_of(claimed.rows), root));
    EXPECT_EQ(*pending_count("bob", root), 1);
    EXPECT_EQ(rows()[0].delivered, 0);  // the deferred row is still pending
    // Without the filter the deferred row is taken like any other.
    EXPECT_EQ(sent(claim_pending("bob", root).rows), (std::vector<Sent>{{"carol", "deferred"}}));
}

TEST_F(SpoolTest, PeekMarksNothingAndMarkDeliveredHidesTheChosenRows) {
    spool("alice", "a");
    spool_deferred("", "b");
    spool("carol", "c");
    auto first = peek_all("bob", root);
    auto second = peek_all("bob", root);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ(*first, *second);
    EXPECT_LT((*first)[0].id, (*first)[1].id);
    EXPECT_LT((*first)[1].id, (*first)[2].id);
    EXPECT_EQ((*first)[1].from_id, "");
    EXPECT_EQ((*first)[1].body, "b");

    ASSERT_TRUE(mark_delivered("bob", {(*first)[1].id, 999999}, root));
    auto after = peek_all("bob", root);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].body, "a");
    EXPECT_EQ((*after)[1].body, "c");
}

TEST_F(SpoolTest, MarkDeliveredIsAllOrNothing) {
    spool("alice", "a");
    spool("alice", "b");
    auto ids = *peek_all("bob", root);
    exec("CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(ids[1].id) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto marked = mark_delivered("bob", {ids[0].id, ids[1].id}, root);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message, "refused");
    EXPECT_EQ(*pending_count("bob", root), 2);
}

TEST_F(SpoolTest, MarkDeliveredWithNoIdsTouchesNothing) {
    EXPECT_TRUE(mark_delivered("nobody", {}, root));
    EXPECT_FALSE(fs::exists(root / "nobody"));
}

TEST_F(SpoolTest, CountsSkipDeliveredRowsAndCountDeferredOnes) {
    spool("alice", "a");
    spool_deferred("alice", "b");
    spool("alice", "c");
    ASSERT_EQ(take_one().size(), 1u);
    EXPECT_EQ(*pending_count("bob", root), 2);
}

TEST_F(SpoolTest, ExpiredRowsAreNotCountedAndArePurgedByDrainsAndPeeks) {
    spool("alice", "kept");
    // The row 10 seconds old is on the boundary: it counts as long as the clock stays in the same
    // second, so the check is repeated when a second boundary passed in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
        exec("DELETE FROM messages WHERE body != 'kept'");
        const auto now = now_secs();
        exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', 'expired', " +
             std::to_string(now - 11) + ", 10), ('x', 'boundary', " + std::to_string(now - 10) + ", 10)");
        const auto counted = *pending_count("bob", root);
        if (now_secs() != now) continue;
        EXPECT_EQ(counted, 2);  // "kept" and "boundary"
        break;
    }
    auto peeked = peek_all("bob", root);
    ASSERT_TRUE(peeked);
    std::set<std::string> bodies;
    for (const auto& row : rows()) bodies.insert(row.body);
    EXPECT_FALSE(bodies.contains("expired"));
    EXPECT_TRUE(bodies.contains("kept"));
}

TEST_F(SpoolTest, OpeningTwiceOrOpeningAnOlderTableSucceeds) {
    fs::create_directories(root / "old");
    {
        auto conn = db("old");
        ASSERT_TRUE(conn.exec(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
            "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'from before', 1)"));
    }
    ASSERT_EQ(pending_count("old", root).value_or(-1), 1);
    ASSERT_EQ(pending_count("old", root).value_or(-1), 1);
    auto all = rows("old");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].delivered, 0);
    EXPECT_EQ(all[0].deferred, 0);
    EXPECT_EQ(take_one("old"), (std::vector<Sent>{{"alice", "from before"}}));
}

TEST_F(SpoolTest, TheIndexesExistOnAFreshSpoolAndAreAddedToOneMadeWithoutThem) {
    const auto indexes = [&](const std::string& id) {
        auto conn = db(id);
        auto select = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'messages_%' "
                                   "ORDER BY name");
        std::vector<std::string> names;
        while (*select->step()) names.push_back(*select->column_text(0));
        return names;
    };
    const std::vector<std::string> both{"messages_expiring", "messages_pending"};
    spool("alice", "fresh");
    EXPECT_EQ(indexes("bob"), both);

    // A current table and claims, as a spool written before the indexes: its history is delivered
    // rows between pending ones.
    fs::create_directories(root / "old");
    exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
         "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE claims (message_id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL, "
         "claimed_at INTEGER NOT NULL);"
         "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'd1', 1, 1), ('a', 'p1', 1, 0), "
         "('a', 'd2', 1, 1), ('a', 'p2', 1, 0), ('a', 'p3', 1, 0), ('a', 'd3', 1, 1)",
         "old");
    EXPECT_TRUE(indexes("old").empty());
    EXPECT_EQ(*pending_count("old", root), 3);
    EXPECT_EQ(indexes("old"), both);
    spool("b", "p4", "old");
    EXPECT_EQ(take_one("old"), (std::vector<Sent>{{"a", "p1"}}));
    auto rest = drain_all_messages("old", root);
    ASSERT_FALSE(rest.error);
    std::vector<std::string> bodies;
    for (const auto& row : rest.rows) bodies.push_back(row.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"p2", "p3", "p4"}));
    EXPECT_EQ(*pending_count("old", root), 0);
    // Nothing pending: a drain takes nothing and fails nothing.
    auto none = drain_all_messages("old", root);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.rows.empty());
}

TEST_F(SpoolTest, ManySpoolsAreCountedAsEachWouldBeAlone) {
    spool("alice", "one");
    spool_deferred("alice", "two");
    spool("alice", "one", "carol");
    ASSERT_EQ(take_one("carol").size(), 1u);
    // A spool from before the indexes (the table otherwise current): counted, and given them.
    fs::create_directories(root / "old");
    exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
         "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'd', 1, 1), ('a', 'p', 1, 0)",
         "old");
    // A spool.db that is no database, and a perch with no spool at all.
    fs::create_directories(root / "broken");
    test::write_text(root / "broken" / "spool.db", "not a database, only some text that is long enough to read");
    const auto counts = pending_counts({"bob", "old", "broken", "carol", "nobody", "bob"}, root);
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_EQ(counts[0].value_or(-1), 2);
    EXPECT_EQ(counts[1].value_or(-1), 1);
    EXPECT_FALSE(counts[2]);
    EXPECT_EQ(counts[3].value_or(-1), 0);
    EXPECT_EQ(counts[4].value_or(-1), 0);
    EXPECT_EQ(counts[5].value_or(-1), 2);
    EXPECT_FALSE(fs::exists(root / "nobody"));
    auto conn = db("old");
    auto indexes = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'messages_%'");
    ASSERT_TRUE(indexes && *indexes->step());
    EXPECT_EQ(indexes->column_int64_converted(0), 2);
}

// Every file of a folder with its size and modification time; the shared-memory file only by its
// presence (every reader marks its place in it).
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> folder_state(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        out[name] = name.ends_with("-shm") ? std::pair<std::uintmax_t, fs::file_time_type>{}
                                           : std::pair{entry.file_size(), entry.last_write_time()};
    }
    return out;
}

TEST_F(SpoolTest, LookingForPendingRowsWritesNothing) {
    EXPECT_EQ(has_pending_rows("nobody", root), false);
    EXPECT_FALSE(fs::exists(root / "nobody"));

    spool("alice", "hello");
    EXPECT_EQ(has_pending_rows("bob", root), true);
    ASSERT_EQ(drain_all_messages("bob", root).rows.size(), 1u);
    const auto before = folder_state(root / "bob");
    EXPECT_EQ(has_pending_rows("bob", root), false);
    EXPECT_EQ(*pending_count("bob", root), 0);
    EXPECT_EQ(folder_state(root / "bob"), before);

    // An older table cannot be read so: it is brought up to date and answered all the same.
    fs::create_directories(root / "old");
    exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'from before', 1)",
         "old");
    EXPECT_EQ(has_pending_rows("old", root), true);
    EXPECT_EQ(*pending_count("old", root), 1);
    EXPECT_FALSE(has_pending_rows("../outside", root));
}

// A spooling commit is synced into the WAL and left there by the closing connection (no
// checkpoint at close), so the rows are in the spool's WAL, not yet in its database file; every
// new connection, a read-only one too, reads them from there. The drain's close copies them into
// the database file and leaves the WAL empty.
TEST_F(SpoolTest, CommitsLeftInTheWalAreReadByEveryNewConnection) {
    spool("alice", "hello");
    spool("carol", "again");
    const fs::path spool_db = root / "bob" / "spool.db";
    const fs::path wal = root / "bob" / "spool.db-wal";
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_GT(fs::file_size(wal), 0u);
    {
        auto reader = Database::open_read_only(spool_db);
        ASSERT_TRUE(reader) << reader.error().message;
        auto count = reader->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0");
        ASSERT_TRUE(count && *count->step());
        EXPECT_EQ(count->column_int64_converted(0), 2);
    }
    EXPECT_EQ(has_pending_rows("bob", root), true);
    EXPECT_EQ(*pending_count("bob", root), 2);
    EXPECT_EQ(drain_all_messages("bob", root).rows.size(), 2u);
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_EQ(has_pending_rows("bob", root), false);
}

// Many small spoolings, each through its own connection: the commit that fills the WAL past a few
// dozen pages copies it into the database file and empties it, so the WAL stays small, and once a
// checkpoint has run the database file alone holds every row (as a plain SQLite client reading
// nothing but that file finds them).
TEST_F(SpoolTest, TheWalStaysSmallOverManySpoolingsAndACheckpointLeavesEveryRowInTheDatabase) {
    constexpr int MESSAGES = 300;
    const fs::path spool_db = root / "bob" / "spool.db";
    const fs::path wal = root / "bob" / "spool.db-wal";
    // 32 frames and the frames of the commit that passes them, each a 4 KiB page with its header.
    constexpr std::uintmax_t BOUND = 48 * (4096 + 24) + 32;
    std::uintmax_t largest = 0;
    for (int i = 0; i < MESSAGES; ++i) {
        spool("alice", "message " + std::to_string(i));
        largest = std::max(largest, fs::file_size(wal));
    }
    EXPECT_LE(largest, BOUND);
    EXPECT_GT(largest, 0u);
    {
        // The writers' own kind of connection; its close checkpoints what the WAL still holds.
        auto writer = Database::open(spool_db);
        ASSERT_TRUE(writer) << writer.error().message;
    }
    EXPECT_EQ(fs::file_size(wal), 0u);
    const fs::path copy = root / "copy.db";
    fs::copy_file(spool_db, copy);
    auto alone = Database::open_read_only(copy);
    ASSERT_TRUE(alone) << alone.error().message;
    auto count = alone->prepare("SELECT COUNT(*), MAX(id) FROM messages");
    ASSERT_TRUE(count && *count->step());
    EXPECT_EQ(count->column_int64_converted(0), MESSAGES);
    EXPECT_EQ(count->column_int64_converted(1), MESSAGES);
    const auto drained = sent(drain_all_messages("bob", root).rows);
    ASSERT_EQ(drained.size(), static_cast<std::size_t>(MESSAGES));
    EXPECT_EQ(drained.front(), (Sent{"alice", "message 0"}));
    EXPECT_EQ(drained.back(), (Sent{"alice", "message 299"}));
}

TEST_F(SpoolTest, ARowThatAnotherWriterStoredAsNoTextIsHandedOutAsUtf8AndBlocksNothing) {
    spool("alice", "fine");
    // A blob, a number, and text whose bytes are not UTF-8, in the body and in the sender.
    exec("INSERT INTO messages (from_id, body, created_at) VALUES ('alice', x'41ff42', 1)");
    exec("INSERT INTO messages (from_id, body, created_at) VALUES (x'ff', 42, 'yesterday')");
    exec("INSERT INTO messages (from_id, body, created_at) VALUES ('carol', CAST(x'c3' AS TEXT), 1)");
    spool("alice", "after");
    const std::vector<Sent> expected = {{"alice", "fine"}, {"alice", "A\xEF\xBF\xBD" "B"}, {"\xEF\xBF\xBD", "42"},
                                        {"carol", "\xEF\xBF\xBD"}, {"alice", "after"}};
    auto peeked = peek_all("bob", root);
    ASSERT_TRUE(peeked) << peeked.error().message;
    ASSERT_EQ(peeked->size(), 5u);
    EXPECT_EQ((*peeked)[2].created_at, 0);  // SQLite's own conversion of a text that is no number
    auto claimed = claim_pending("bob", root);
    ASSERT_FALSE(claimed.error) << claimed.error->message;
    EXPECT_EQ(sent(claimed.rows), expected);
    ASSERT_TRUE(release_claims("bob", ids_of(claimed.rows), root));
    auto drained = drain_all_messages("bob", root);
    ASSERT_FALSE(drained.error) << drained.error->message;
    EXPECT_EQ(sent(drained.rows), expected);
    EXPECT_EQ(*pending_count("bob", root), 0);
}

// The claims table as (message_id, pid, started).
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> claims_of(Database& conn) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
    auto select = conn.prepare("SELECT message_id, pid, started FROM claims ORDER BY message_id");
    EXPECT_TRUE(select);
    while (*select->step())
        out.emplace_back(*select->column_int64(0), *select->column_int64(1), *select->column_int64(2));
    return out;
}

TEST_F(SpoolTest, AClaimedRowIsHeldFromOtherTakersUntilItIsMarkedOrReleased) {
    for (const char* body : {"one", "two", "three"}) spool("alice", body);
    spool("carol", "from carol");
    auto first = claim_pending("bob", root, ClaimFilter{.deferred = DeferredRows::include, .from = std::nullopt, .limit = 2});
    ASSERT_FALSE(first.error);
    ASSERT_EQ(first.rows.size(), 2u);
    EXPECT_EQ(first.rows[0].body, "one");
    EXPECT_EQ(first.rows[1].body, "two");
    {
        auto conn = db();
        const auto claims = claims_of(conn);
        ASSERT_EQ(claims.size(), 2u);
        EXPECT_EQ(std::get<1>(claims[0]), current_pid());
        EXPECT_NE(std::get<2>(claims[0]), 0);
    }
    // Claimed rows stay pending and visible to peek, but no taker hands them out again.
    EXPECT_EQ(*pending_count("bob", root), 4);
    EXPECT_EQ(peek_all("bob", root)->size(), 4u);
    auto by_carol = claim_pending("bob", root, ClaimFilter{.deferred = DeferredRows::include, .from = "carol", .limit = 1});
    ASSERT_EQ(by_carol.rows.size(), 1u);
    EXPECT_EQ(by_carol.rows[0].body, "from carol");
    EXPECT_EQ(sent(drain_all_messages("bob", root).rows), (std::vector<Sent>{{"alice", "three"}}));
    EXPECT_TRUE(drain_all_messages("bob", root).rows.empty());
    EXPECT_TRUE(claim_pending("bob", root).rows.empty());

    ASSERT_TRUE(mark_delivered("bob", {first.rows[0].id}, root));
    ASSERT_TRUE(release_claims("bob", {first.rows[1].id, by_carol.rows[0].id}, root));
    auto rest = drain_all_messages("bob", root);
    EXPECT_EQ(sent(rest.rows), (std::vector<Sent>{{"alice", "two"}, {"carol", "from carol"}}));
    auto conn = db();
    EXPECT_TRUE(claims_of(conn).empty());
    EXPECT_EQ(*pending_count("bob", root), 0);
}

TEST_F(SpoolTest, TheClaimsOfAProcessThatIsGoneAreDroppedByTheNextTaker) {
    for (const char* body : {"one", "two", "three", "four"}) spool("alice", body);
    auto ids = *peek_all("bob", root);
    // A drainer that claims and dies before it marks anything.
    const auto drainer = test::run_program(test::fabric_helper(), {"claim", path_to_utf8(root), "bob"});
    ASSERT_EQ(drainer.exit_code, 0) << drainer.err;
    ASSERT_EQ(drainer.out.substr(0, drainer.out.find_first_of("\r\n")), "4");
    {
        auto conn = db();
        ASSERT_EQ(claims_of(conn).size(), 4u);
        // One row claimed in our own name but with another start time: our id was recycled from
        // a claimant that is gone.
        auto recycled = conn.prepare("UPDATE claims SET pid = ?1, started = 1 WHERE message_id = ?2");
        ASSERT_TRUE(recycled->bind(1, std::int64_t{current_pid()}) && recycled->bind(2, ids[3].id));
        ASSERT_TRUE(recycled->run());
    }
    auto claimed = claim_pending("bob", root);
    ASSERT_FALSE(claimed.error);
    ASSERT_EQ(claimed.rows.size(), 4u);
    auto conn = db();
    for (const auto& [message_id, pid, started] : claims_of(conn)) EXPECT_EQ(pid, current_pid()) << message_id;
    // A row marked by a reader that knows nothing of claims loses its claim on the next take.
    exec("UPDATE messages SET delivered = 1 WHERE id = " + std::to_string(ids[0].id));
    EXPECT_TRUE(drain_all_messages("bob", root).rows.empty());
    EXPECT_EQ(claims_of(conn).size(), 3u);
}

TEST_F(SpoolTest, ClaimsHandedToAnotherProcessAreHeldUntilThatOneIsGone) {
    for (const char* body : {"one", "two"}) spool("alice", body);
    auto owner = std::make_optional<test::Sleeper>();
    auto claimed = claim_pending("bob", root);
    ASSERT_EQ(claimed.rows.size(), 2u);
    ASSERT_TRUE(hand_claims_to("bob", {claimed.rows[0].id}, owner->pid(), root));
    EXPECT_EQ(*own_claims("bob", root), std::vector<std::int64_t>{claimed.rows[1].id});
    EXPECT_TRUE(claim_pending("bob", root).rows.empty());
    // No longer ours to hand on.
    ASSERT_TRUE(hand_claims_to("bob", {claimed.rows[0].id}, current_pid(), root));
    EXPECT_EQ(own_claims("bob", root)->size(), 1u);

    owner.reset();  // ends it
    ASSERT_TRUE(mark_delivered("bob", {claimed.rows[1].id}, root));
    EXPECT_TRUE(own_claims("bob", root)->empty());
    auto again = claim_pending("bob", root);
    ASSERT_EQ(again.rows.size(), 1u);
    EXPECT_EQ(again.rows[0].body, "one");
}

// A row a hook showed cut stays pending for the poll, which takes it whole; hook claims and the
// hook's look for pending rows leave it out until then.
TEST_F(SpoolTest, RowsShownCutAreLeftToReadersOfWholeTexts) {
    for (const char* body : {"long", "short", "unclaimed"}) spool("alice", body);
    const ClaimFilter hook{.shown_cut = ShownCutRows::skip};
    auto claimed = claim_pending("bob", root, ClaimFilter{.limit = 2});
    ASSERT_EQ(sent(claimed.rows), (std::vector<Sent>{{"alice", "long"}, {"alice", "short"}}));
    const auto rows = *peek_all("bob", root);
    // Only a row this process holds is noted.
    ASSERT_TRUE(release_shown_cut("bob", {rows[0].id, rows[2].id}, root));
    ASSERT_TRUE(release_claims("bob", {rows[1].id}, root));

    auto by_hook = claim_pending("bob", root, hook);
    EXPECT_EQ(sent(by_hook.rows), (std::vector<Sent>{{"alice", "short"}, {"alice", "unclaimed"}}));
    ASSERT_TRUE(mark_delivered("bob", ids_of(by_hook.rows), root));
    EXPECT_EQ(has_pending_rows("bob", root, ShownCutRows::skip), false);
    EXPECT_EQ(has_pending_rows("bob", root), true);
    EXPECT_EQ(*pending_count("bob", root), 1);
    EXPECT_TRUE(claim_pending("bob", root, hook).rows.empty());

    // The poll takes it; once marked, it is gone for everyone and its note with it.
    auto by_poll = claim_pending("bob", root);
    ASSERT_EQ(sent(by_poll.rows), (std::vector<Sent>{{"alice", "long"}}));
    ASSERT_TRUE(mark_delivered("bob", ids_of(by_poll.rows), root));
    EXPECT_EQ(*pending_count("bob", root), 0);
    auto conn = db();
    auto notes = conn.prepare("SELECT COUNT(*) FROM shown_cut");
    ASSERT_TRUE(notes && *notes->step());
    EXPECT_EQ(notes->column_int64_converted(0), 0);
}

TEST_F(SpoolTest, ADrainThatFailsPartWayHandsOutWhatItMarked) {
    for (const char* body : {"one", "two", "three", "four"}) spool("alice", body);
    auto ids = *peek_all("bob", root);
    exec("CREATE TRIGGER refuse_third BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(ids[2].id) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto drained = drain_all_messages("bob", root);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->message, "refused");
    EXPECT_EQ(sent(drained.rows), (std::vector<Sent>{{"alice", "one"}, {"alice", "two"}}));
    auto all = rows();
    EXPECT_EQ(all[0].delivered, 1);
    EXPECT_EQ(all[1].delivered, 1);
    EXPECT_EQ(all[2].delivered, 0);
    EXPECT_EQ(all[3].delivered, 0);
}

TEST_F(SpoolTest, ADrainWhoseTransactionIsRolledBackHandsOutNothingAndMarksNothing) {
    for (const char* body : {"one", "two", "three"}) spool("alice", body);
    auto ids = *peek_all("bob", root);
    exec("CREATE TRIGGER undo_all BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(ids[2].id) +
         " BEGIN SELECT RAISE(ROLLBACK, 'undone'); END");
    auto drained = drain_all_messages("bob", root);
    ASSERT_TRUE(drained.error);
    EXPECT_TRUE(drained.rows.empty());
    EXPECT_EQ(*pending_count("bob", root), 3);
}

TEST_F(SpoolTest, IdsThatNameAnythingButOneFolderAreRefusedBeforeTouchingTheDisk) {
    const std::vector<std::string> bad = {"", ".", "..", "a/b", "../x", "a\\b", "/abs", "C:x", std::string("a\0b", 3)};
    for (const auto& id : bad) {
        SCOPED_TRACE(id);
        for (const auto& status : {spool_message(id, "a", "b", root), spool_message_deferred(id, "a", "b", root),
                                   mark_delivered(id, {1}, root)}) {
            ASSERT_FALSE(status);
            EXPECT_TRUE(status.error().message.starts_with("INVALID_ID:")) << status.error().message;
        }
        EXPECT_TRUE(drain_all_messages(id, root).error);
        EXPECT_TRUE(claim_pending(id, root).error);
        EXPECT_FALSE(own_claims(id, root));
        EXPECT_FALSE(peek_all(id, root));
        EXPECT_FALSE(pending_count(id, root));
    }
    EXPECT_TRUE(fs::is_empty(root));
    std::set<std::string> home_entries;
    for (const auto& entry : fs::directory_iterator(home.home()))
        home_entries.insert(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(home_entries, std::set<std::string>{"talvery"});
}

TEST_F(SpoolTest, ConcurrentDrainsInSeveralProcessesHandOutEveryRowExactlyOnce) {
    constexpr int EARLY = 300;
    constexpr int LATE = 300;
    constexpr int READERS = 5;
    for (int i = 0; i < EARLY; ++i) spool("s", "early-" + std::to_string(i));
    const fs::path out = home.root() / "taken";
    fs::create_directories(out);

    std::vector<std::unique_ptr<test::BackgroundProcess>> children;
    // A writer keeps inserting while the readers take rows in different ways.
    const std::vector<std::string> writer{"spool-many", path_to_utf8(root), "bob", "s", "late", std::to_string(LATE)};
    children.push_back(std::make_unique<test::BackgroundProcess>(test::fabric_helper(), writer));
    // Reader 0 drains; the others claim rows (one, those not deferred, a few at a time), write
    // them out, then mark them: while they are alive their claims keep every other reader off
    // those rows.
    const char* const ways[] = {"drain", "claim-1", "claim-not-deferred", "claim-3", "claim-3"};
    for (int reader = 0; reader < READERS; ++reader)
        children.push_back(std::make_unique<test::BackgroundProcess>(
            test::fabric_helper(), std::vector<std::string>{"take", path_to_utf8(root), "bob", ways[reader],
                                                            path_to_utf8(out / std::to_string(reader))}));
    for (auto& child : children) {
        const int status = child->wait(90000);
        EXPECT_EQ(status, 0) << child->err();
    }
    // Whatever the readers left behind after the writer finished late is drained here.
    auto rest = drain_all_messages("bob", root);
    ASSERT_FALSE(rest.error);

    std::map<std::string, int> seen;
    for (const auto& row : rest.rows) ++seen[row.body];
    for (int reader = 0; reader < READERS; ++reader) {
        std::ifstream file(out / std::to_string(reader));
        for (std::string line; std::getline(file, line);) ++seen[line];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(EARLY + LATE));
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
    EXPECT_EQ(*pending_count("bob", root), 0);
}

}  // namespace
