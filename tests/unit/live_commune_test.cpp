/*
 * Exercises `commune_result`, which passes an agent's message on to its Psyche, through refused,
 * offline, live and failed deliveries. The fixture gives a test its own home and current folder. A
 * test lays down perch files, makes the call and then looks at the traces on disk: the Psyche's
 * spool, the commune cursor and the project's list of ids. A refused or failed commune must leave
 * the cursor and the list unwritten. The last test covers how `perch_info_exists` finds a record
 * in a flat or a nested folder.
 */
#include "live/commune.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/fabric/spool.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class LiveCommuneTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir project;
    // Built from `project`, so it must stay declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    test::InFolder in{project.path()};

    // A perch record at the folder, with `ready` when asked.
    static void perch_at(const fs::path& folder, PidValue pid, std::optional<std::uint32_t> parent, bool ready) {
        // The folder's last name becomes the record's id. The pid is set afterwards because
        // `create` takes a plain number, while a `PidValue` can also say busy.
        PerchRecord info = PerchRecord::create(folder.filename().string(), "listen", 0, "", PerchState::Psyche, parent, std::nullopt);
        info.pid = pid;
        test::write_text(folder / "info.json", perch_record_text(info));
        // Passing false removes nothing: a `ready` left by an earlier call in the same folder
        // stays.
        if (ready) test::write_text(folder / "ready", "");
    }
    static std::vector<SpooledMessage> spooled() {
        // A spool that can't be read looks the same as an empty one here, so tests that expect
        // rows fail on their size check.
        auto rows = peek_all("alpha-psyche", talvery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    }
    static bool cursor_written() { return fs::exists(last_commune_epoch_path("alpha")); }
};

TEST_F(LiveCommuneTest, RefusalsSendAndWriteNothing) {
    // There is no perch in this home, so the blank body has to be refused before the perch lookup
    // to give the first message, and the bad id likewise to give the third.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"alpha", " \n\t\n"}, {"alpha", "hello"}, {"../x", "hello"}};
    const std::vector<std::string> want{"empty commune body",
                                        "NO_PERCH:alpha-psyche has no perch (start a live session first)",
                                        "INVALID_ID: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto done = commune_result(cases[i].first, cases[i].second);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message, want[i]);
    }
    EXPECT_FALSE(cursor_written());
    EXPECT_FALSE(fs::exists(agent_ids::project_local_ids_path()));
}

TEST_F(LiveCommuneTest, AStoppedPsycheWithANestedRecordIsSpooledForDirectly) {
    // A record with pid 0 and parent 0 and no `ready` is enough to be known but not reachable, so
    // the outcome's live flag is false and the row is written straight to the spool.
    perch_at(nested_perch_dir("alpha", "alpha-psyche"), PidValue::number(0), 0, false);
    const auto done = commune_result("alpha", "\n\n  a<b&c\nd  \n\n");
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(*done, (CommuneOutcome{"alpha-psyche", false}));
    const auto rows = spooled();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"commune\" timestamp=\"")) << rows[0].body;
    // The outer blank lines and spaces are trimmed first; then `<` and `&` are escaped and the
    // inner line break becomes `<br>`.
    EXPECT_TRUE(rows[0].body.ends_with(">a&lt;b&amp;c<br>d</EVENT>")) << rows[0].body;
    EXPECT_GT(std::stoll(test::read_text(last_commune_epoch_path("alpha"))), 0);
    const auto ids = agent_ids::read_project_local();
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "alpha");
    // The commune lists the id without marking it as last used.
    EXPECT_EQ(ids.last_used, "");
}

TEST_F(LiveCommuneTest, ReachabilityOfTheFlatPsychePerch) {
    const fs::path flat = perch_dir("alpha-psyche");
    EXPECT_FALSE(psyche_is_reachable("alpha-psyche"));
    fs::create_directories(flat);
    test::write_text(flat / "ready", "");
    EXPECT_TRUE(psyche_is_reachable("alpha-psyche"));  // `ready` without a record
    // The steps share one folder and rewrite its record, so from here on the pid and parent decide
    // the answer while `ready` stays present.
    perch_at(flat, PidValue::busy(), std::nullopt, true);
    EXPECT_TRUE(psyche_is_reachable("alpha-psyche"));
    perch_at(flat, PidValue::number(static_cast<std::uint32_t>(current_pid())), std::nullopt, true);
    EXPECT_TRUE(psyche_is_reachable("alpha-psyche"));
    // Dead pid and parent: not reachable, so the commune takes the offline path.
    perch_at(flat, PidValue::number(0), 0, true);
    EXPECT_FALSE(psyche_is_reachable("alpha-psyche"));
    const auto done = commune_result("alpha", "x");
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->live);
}

TEST_F(LiveCommuneTest, AReadyBusyPsycheIsCommunedLive) {
    perch_at(perch_dir("alpha-psyche"), PidValue::busy(), std::nullopt, true);
    fs::create_directories(perch_dir("alpha"));
    const auto done = commune_result("alpha", "hello");
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->live);
    // Nobody listens, so the delivery itself spooled it.
    EXPECT_EQ(spooled().size(), 1u);
    EXPECT_TRUE(cursor_written());
}

TEST_F(LiveCommuneTest, ACommuneThatCannotBeStoredIsAnErrorAndMovesNothing) {
    // A folder where the Psyche's spool belongs: every write to it fails, as on a full disk.
    fs::create_directories(perch_dir("alpha-psyche") / "spool.db");
    const std::vector<std::pair<std::string, std::function<void()>>> paths{
        {"live (the delivery's own fallback fails)",
         [] { perch_at(perch_dir("alpha-psyche"), PidValue::busy(), std::nullopt, true); }},
        {"offline (the direct spool write fails)",
         [] {
             // The case before left a busy record and a `ready` in the flat folder. Both must go,
             // since `ready` alone already counts as reachable and would send this commune down
             // the live path again.
             fs::remove(ready_file("alpha-psyche"));
             fs::remove(info_file("alpha-psyche"));
             perch_at(nested_perch_dir("alpha", "alpha-psyche"), PidValue::number(0), 0, false);
         }}};
    for (const auto& [name, arrange] : paths) {
        SCOPED_TRACE(name);
        arrange();
        const auto done = commune_result("alpha", "hello");
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().message.starts_with("SPOOL_FAILED: alpha-psyche: ")) << done.error().message;
        // Checked in both rounds: the cursor may move only after the message has been stored.
        EXPECT_FALSE(cursor_written());
        EXPECT_FALSE(fs::exists(agent_ids::project_local_ids_path()));
    }
}

TEST(PerchInfoExistsTest, FlatAndNestedPsycheRecordsCount) {
    test::TempHome home;
    EXPECT_FALSE(perch_info_exists("alpha-psyche"));
    // An empty object will do, because the file's presence is what counts, not its fields.
    test::write_text(info_file_at(nested_perch_dir("alpha", "alpha-psyche")), "{}");
    EXPECT_TRUE(perch_info_exists("alpha-psyche"));
    EXPECT_FALSE(perch_info_exists("beta"));
    test::write_text(info_file("beta"), "{}");
    EXPECT_TRUE(perch_info_exists("beta"));
    // An id with a path in it finds nothing, though `beta` has a record by now.
    EXPECT_FALSE(perch_info_exists("../beta"));
}

}  // namespace
}  // namespace talvo
