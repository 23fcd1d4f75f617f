/*
 * Checks the agent registry, an SQLite file named .registry under a root directory, and the
 * parsing of loopback addresses. The fixture tests change the registry through its own calls and
 * then inspect the file through a separate Database, or plant values by SQL first and see how the
 * lookups cope. GoogleTest builds a new fixture object for each test, so prepare_home runs again
 * for each. The calls run inside the test process, so a row made by register_agent is expected to
 * hold current_pid(), and a different number stands for another process.
 */
#include "common/fabric/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/records/paths.hpp"
#include "common/base/sqlite.hpp"
#include "platform/files.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

using namespace talvo;
namespace fs = std::filesystem;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Members are initialised in declaration order, so prepare_home runs while the TempHome above
    // already exists. Keep the two in this order.
    fs::path root = test::prepare_home();

    // Goes past the registry calls so that a test can store values they did not write. ASSERT
    // returns from this helper alone: a failure here is recorded, but the calling test goes on.
    void exec(const std::string& sql) {
        auto db = Database::open(root / ".registry");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql.c_str()));
    }

    // Needs an id that has a row, since step must answer true before column 0 is read.
    std::string started(const std::string& id) {
        auto db = Database::open(root / ".registry");
        auto select = db->prepare("SELECT started FROM agents WHERE id = ?1");
        EXPECT_TRUE(select->bind(1, id));
        EXPECT_TRUE(*select->step());
        return *select->column_text(0);
    }
};

TEST_F(RegistryTest, RegisteringTwiceKeepsOneRowWithTheSecondAddress) {
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:2222", root));
    EXPECT_EQ(lookup_address("alpha", root), std::optional<std::string>("127.0.0.1:2222"));
    // No pid is passed to register_agent; the row takes the one of the calling process.
    EXPECT_EQ(lookup_pid("alpha", root), std::optional<std::uint32_t>(talvo::current_pid()));
    // regex_match covers the whole text, so the zone suffix is required: "2024-01-01 00:00:00 PST"
    // fits, the same text without PST does not.
    EXPECT_TRUE(std::regex_match(started("alpha"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")));
    auto db = Database::open(root / ".registry");
    // Counted by SQL because a lookup by id gives back one address and would not reveal a second
    // row.
    auto count = db->prepare("SELECT COUNT(*) FROM agents");
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(*count->column_int64(0), 1);
}

TEST_F(RegistryTest, LookupsOfMissingOrRemovedRowsAnswerNone) {
    EXPECT_EQ(lookup_address("ghost", root), std::nullopt);
    EXPECT_EQ(lookup_pid("ghost", root), std::nullopt);
    // Removing a row that does not exist counts as success.
    EXPECT_TRUE(unregister_agent("ghost", talvo::current_pid(), root));
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    ASSERT_TRUE(unregister_agent("alpha", talvo::current_pid(), root));
    EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
    EXPECT_EQ(lookup_pid("alpha", root), std::nullopt);
}

TEST_F(RegistryTest, UnregisteringDeletesOnlyTheRowOfTheGivenProcess) {
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    // The call succeeds although the pid does not match and the row stays, so a true status does
    // not prove that a row was deleted.
    ASSERT_TRUE(unregister_agent("alpha", talvo::current_pid() + 1, root));
    EXPECT_EQ(lookup_address("alpha", root), std::optional<std::string>("127.0.0.1:1111"));
    ASSERT_TRUE(unregister_agent("alpha", talvo::current_pid(), root));
    EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
}

TEST_F(RegistryTest, ALookupInAFreshDirectoryCreatesAnEmptyPrivateRegistry) {
    EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
    ASSERT_TRUE(fs::exists(root / ".registry"));
    // The mode is checked where posix_mode gives one. The mask 0777 leaves the permission bits,
    // and 0600 is read and write for the owner alone.
    if (const auto mode = test::posix_mode(root / ".registry")) {
        EXPECT_EQ(*mode & 0777, 0600u);
    }
    auto db = Database::open(root / ".registry");
    auto count = db->prepare("SELECT COUNT(*) FROM agents");
    // SQLite cannot prepare a query on a missing table, so this also shows that the table was
    // created.
    ASSERT_TRUE(count);
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(*count->column_int64(0), 0);
}

TEST_F(RegistryTest, APidOutsideTheUnsigned32BitRangeOrOfAnotherTypeReadsAsNone) {
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    // 4294967296 is 2^32, one above the largest 32-bit value, and -1 lies below the range. The
    // others are SQL literals for a text, a real and a blob; their quotes belong to the SQL.
    for (const char* value : {"4294967296", "-1", "'abc'", "1.5", "x'01'"}) {
        SCOPED_TRACE(value);
        exec(std::string("UPDATE agents SET pid = ") + value);
        EXPECT_EQ(lookup_pid("alpha", root), std::nullopt);
    }
    // 2^32 - 1 is the largest value that fits and must still be read.
    exec("UPDATE agents SET pid = 4294967295");
    EXPECT_EQ(lookup_pid("alpha", root), std::optional<std::uint32_t>(4294967295u));
    // The blob holds the bytes of the text "12", yet its type is not text, so the address reads as
    // none.
    exec("UPDATE agents SET address = x'3132'");
    EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
}

TEST_F(RegistryTest, RegisteringFailsWhenThePerchDirectoryIsMissing) {
    auto status = register_agent("alpha", "127.0.0.1:1", root / "missing");
    EXPECT_FALSE(status);
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(RegistryTest, ARegistryThatIsNotADatabaseIsMovedAsideAndMadeAnew) {
    const std::string garbage = "this was never a database\n" + std::string(5000, 'x');
    const std::string old_journal(4096, 'w');
    test::write_text(root / ".registry", garbage);
    // SQLite keeps its write-ahead log under this name, so an old one must not stay beside the new
    // database.
    test::write_text(root / ".registry-wal", old_journal);
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    EXPECT_EQ(lookup_address("alpha", root), std::optional<std::string>("127.0.0.1:1111"));
    const auto aside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
                names.push_back(entry.path().filename().string());
        // Directory order is unspecified. After sorting, the -wal file comes first because '-'
        // precedes '.' in ASCII.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto moved = aside();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_TRUE(std::regex_match(moved[0], std::regex(R"(\.registry-wal\.unreadable-\d{10,})"))) << moved[0];
    EXPECT_TRUE(std::regex_match(moved[1], std::regex(R"(\.registry\.unreadable-\d{10,})"))) << moved[1];
    EXPECT_EQ(test::read_text(root / moved[0]), old_journal);  // both kept whole
    EXPECT_EQ(test::read_text(root / moved[1]), garbage);

    // An empty file is what SQLite takes as a new database: it stays where it is.
    fs::remove_all(root);
    // Removing the root also clears the files moved aside above; it must be made again because
    // registering fails in a missing directory.
    fs::create_directories(root);
    test::write_text(root / ".registry", "");
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:2222", root));
    EXPECT_TRUE(aside().empty());
}

TEST_F(RegistryTest, ARowIsRestoredOnlyOverTheRowOfItsHolder) {
    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1111", root));
    const auto before = lookup_row("alpha", root);
    ASSERT_TRUE(before);
    const RegistryRow listener{"127.0.0.1:2222", 4242, "2024-01-01 00:00:00 PST"};
    // Keeps an error apart from a refusal: an error fails the test with its message, while a
    // refusal is a successful call that answers false.
    const auto restored = [&](const std::string& id, std::int64_t holder) {
        auto wrote = restore_row(id, listener, holder, root);
        EXPECT_TRUE(wrote) << wrote.error().message;
        return wrote && *wrote;
    };
    EXPECT_FALSE(restored("alpha", talvo::current_pid() + 1));
    EXPECT_EQ(lookup_row("alpha", root), before);
    EXPECT_TRUE(restored("alpha", talvo::current_pid()));
    EXPECT_EQ(lookup_row("alpha", root), std::optional<RegistryRow>(listener));
    // Restoring does not insert: with no row for the id there is no holder to match, even though
    // 4242 is the pid in the row offered.
    EXPECT_FALSE(restored("ghost", 4242));
    EXPECT_EQ(lookup_row("ghost", root), std::nullopt);
}

TEST(LoopbackAddressTest, OnlyLoopbackByNumberWithAPortParses) {
    EXPECT_EQ(loopback_address_text(8080), "127.0.0.1:8080");
    // An empty {} means no port. Leading zeros are accepted, so 00080 gives 80, while 0 and 65536
    // fall outside 1 to 65535. Signs, blanks and other spellings of loopback are refused.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"127.0.0.1:8080", 8080}, {"127.0.0.1:1", 1},      {"127.0.0.1:65535", 65535}, {"127.0.0.1:00080", 80},
        {"127.0.0.1:0", {}},      {"127.0.0.1:65536", {}}, {"127.0.0.1:123456", {}},   {"127.0.0.1:", {}},
        {"127.0.0.1", {}},        {"127.0.0.1:+80", {}},   {"127.0.0.1: 80", {}},      {"127.0.0.1:80 ", {}},
        {" 127.0.0.1:80", {}},    {"localhost:80", {}},    {"10.0.0.1:80", {}},        {"127.0.0.2:80", {}},
        {"[::1]:80", {}},         {"0.0.0.0:80", {}},      {"127.0.0.1:80:81", {}},    {"", {}},
        {"garbage", {}},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parse_loopback_address(text), port) << text;
}

}  // namespace
