/*
 * Checks the records that remember where an agent has been seen. The list helpers are tried first
 * on bare JSON; then bumps with different triggers write tracked records to disk, which are read
 * back as raw JSON, as parsed info or as a summary. A summary falls back to the agent's perch when
 * there is no tracked record. Tests that bump a record need a real git, as the bump sets up the
 * agent's worktree, and are skipped without one.
 */
#include "common/context/tracked_agent.hpp"
#include "common/records/history.hpp"

#include <gtest/gtest.h>

#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

Json parse(const std::string& text) {
    return Json::parse(text);
}

// Stops at the first match. The file's folder must exist, or the iterator throws.
bool has_tmp_sibling(const fs::path& file) {
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().ends_with(".tmp")) return true;
    return false;
}

TEST(HistoryEntryTest, UpsertMovesLastSeenAndTheBranch) {
    Json list = Json::array();
    EXPECT_TRUE(append_history_entry(list, "foo", "main", "T1"));
    EXPECT_EQ(list, parse(R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1"}])"));
    // The dump fixes the order in which the members are written out, branch second.
    EXPECT_EQ(list.dump(), R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1"}])");

    append_history_entry(list, "foo", "dev", "T2");
    EXPECT_EQ(list.dump(), R"([{"name":"foo","branch":"dev","first_seen":"T1","last_seen":"T2"}])");
    // An empty branch is a value like any other and replaces "dev"; it does not mean "leave the
    // branch as it was".
    append_history_entry(list, "foo", "", "T3");
    EXPECT_EQ(list.dump(), R"([{"name":"foo","branch":"","first_seen":"T1","last_seen":"T3"}])");

    // Without a branch argument the entry gets no branch member at all, which is the shape of the
    // machine list.
    Json machines = Json::array();
    append_history_entry(machines, "host", std::nullopt, "T1");
    append_history_entry(machines, "host", std::nullopt, "T2");
    EXPECT_EQ(machines.dump(), R"([{"name":"host","first_seen":"T1","last_seen":"T2"}])");

    // A matching entry without a branch gets one as its last member; other values are passed over.
    Json mixed = parse(R"(["foo", 3, {"name":"foo","first_seen":"T0","last_seen":"T0","extra":1}])");
    append_history_entry(mixed, "foo", "main", "T5");
    EXPECT_EQ(mixed.dump(), R"(["foo",3,{"name":"foo","first_seen":"T0","last_seen":"T5","extra":1,"branch":"main"}])");
}

TEST(HistoryEntryTest, LegacyStringsBecomeEntriesOnce) {
    // Five values become three. The first "foo" turns into an entry stamped "ts", the string "bar"
    // is dropped because an object of that name exists, the second "foo" is dropped as a repeat,
    // and 7 is left alone.
    Json list = parse(R"(["foo", {"name":"bar","first_seen":"A","last_seen":"B"}, "bar", "foo", 7])");
    normalize_legacy_strings_to_objects(list, "ts");
    EXPECT_EQ(list.dump(), R"([{"name":"foo","branch":"","first_seen":"ts","last_seen":"ts"},)"
                           R"({"name":"bar","first_seen":"A","last_seen":"B"},7])");
    // The second pass gets another stamp, so an entry built again would show "later".
    const Json once = list;
    normalize_legacy_strings_to_objects(list, "later");
    EXPECT_EQ(list, once);
}

class HistoryTest : public ::testing::Test {
protected:
    test::GitHome home;

    // Writes the perch's own record, the source of the fallback summary, not the tracked one.
    void perch(const std::string& id, const std::string& record) {
        fs::create_directories(perch_dir(id));
        write_text(info_file(id), record);
    }
    // Sets the time back an hour, so that any rewrite moves it visibly, however coarse the file
    // system's clock.
    static void age(const fs::path& file) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
};

TEST_F(HistoryTest, FirstBumpsMakeTheRecordByTrigger) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "commune", {"webapp"}, "main"));
    const auto commune = read_tracked_agent_info(read_text(tracked_agent_info_path("alpha")));
    ASSERT_TRUE(commune);
    // In a linked worktree .git is a file that points to the repository; in an ordinary clone it
    // would be a folder.
    EXPECT_TRUE(fs::is_regular_file(agent_worktree_path("alpha") / ".git"));
    EXPECT_EQ(commune->last_machine_name, hostname());
    EXPECT_EQ(commune->last_project_name, "webapp");
    // A commune records the project but not a start; of the triggers tried here only boot fills
    // last_started.
    EXPECT_EQ(commune->last_started, "");
    EXPECT_EQ(commune->machine_history.size(), 1u);
    ASSERT_EQ(commune->project_history.size(), 1u);
    EXPECT_EQ(commune->project_history[0].branch, "main");
    // The fresh object's member order: last_project_name last.
    EXPECT_TRUE(read_text(tracked_agent_info_path("alpha")).ends_with(R"(,"last_project_name":"webapp"})"));

    ASSERT_TRUE(bump_tracked_agent_info("beta", "boot", {"ignored"}, "main"));
    const Json boot = parse(read_text(tracked_agent_info_path("beta")));
    // Twenty characters is the length of a stamp such as 2020-01-01T00:00:00Z.
    EXPECT_EQ(boot["last_started"].get<std::string>().size(), 20u);
    // A boot passes over the projects it is given, as does a pulse below; both still record the
    // machine.
    EXPECT_TRUE(boot["last_project_name"].is_null());
    EXPECT_TRUE(boot["project_history"].empty());

    ASSERT_TRUE(bump_tracked_agent_info("gamma", "pulse", {"webapp"}, "main"));
    const Json pulse = parse(read_text(tracked_agent_info_path("gamma")));
    EXPECT_EQ(pulse["last_started"], "");
    EXPECT_TRUE(pulse["last_project_name"].is_null());
    EXPECT_EQ(pulse["machine_history"].size(), 1u);

    ASSERT_TRUE(bump_tracked_agent_info("delta", "signoff", {"a", "b"}, ""));
    const auto signoff = read_tracked_agent_info(read_text(tracked_agent_info_path("delta")));
    ASSERT_TRUE(signoff);
    // With several projects the first one becomes the last_project_name, while all of them enter
    // the history.
    EXPECT_EQ(signoff->last_project_name, "a");
    EXPECT_EQ(signoff->project_history.size(), 2u);

    ASSERT_TRUE(bump_tracked_agent_info("eps", "commune", {}, "main"));
    const Json none = parse(read_text(tracked_agent_info_path("eps")));
    // Without a project the name stays null, yet the machine is still noted.
    EXPECT_TRUE(none["last_project_name"].is_null());
    EXPECT_EQ(none["machine_history"].size(), 1u);
}

TEST_F(HistoryTest, ASecondBumpInTheSameSecondWritesNothing) {
    SKIP_WITHOUT_GIT();
    const fs::path path = tracked_agent_info_path("alpha");
    // Two bumps in a row share their second unless the clock ticks between them; a few tries see it.
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
        // The result is not checked, since this call may itself have nothing to write when a round
        // is repeated.
        bump_tracked_agent_info("alpha", "commune", {"webapp"}, "main");
        age(path);
        const auto mtime = fs::last_write_time(path);
        // False means that nothing was written, and the aged time must then be untouched. If the
        // clock ticked since the bump above, this one writes and returns true, and the loop tries
        // again.
        if (!bump_tracked_agent_info("alpha", "commune", {"webapp"}, "main")) {
            kept = true;
            EXPECT_EQ(fs::last_write_time(path), mtime);
        }
    }
    EXPECT_TRUE(kept);
    const auto info = read_tracked_agent_info(read_text(path));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->project_history.size(), 1u);
    EXPECT_EQ(info->machine_history.size(), 1u);
    EXPECT_FALSE(has_tmp_sibling(path));
}

TEST_F(HistoryTest, MixedLegacyAndObjectEntriesCollapse) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "boot", {}, std::nullopt));
    const fs::path path = tracked_agent_info_path("alpha");
    Json record = parse(read_text(path));
    // The same project twice, as an old bare string and as an object. The bump must fold them into
    // one entry, with branch "x" replaced by "feature".
    record["project_history"] = parse(
        R"(["dev",{"name":"dev","branch":"x","first_seen":"2020-01-01T00:00:00Z","last_seen":"2020-01-01T00:00:00Z"}])");
    record["custom"] = "kept";
    write_text(path, record.dump());
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "commune", {"dev"}, "feature"));
    const Json after = parse(read_text(path));
    ASSERT_EQ(after["project_history"].size(), 1u);
    EXPECT_EQ(after["project_history"][0]["branch"], "feature");
    // Stamps of this form sort as text in order of time, so a string comparison is enough.
    EXPECT_GT(after["project_history"][0]["last_seen"].get<std::string>(), "2020-01-01T00:00:00Z");
    EXPECT_EQ(after["custom"], "kept");
}

TEST_F(HistoryTest, AnUnreadableRecordIsKeptAsideAndStartsAfresh) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "boot", {}, std::nullopt));
    const fs::path path = tracked_agent_info_path("alpha");
    write_text(path, "{torn");
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "commune", {"webapp"}, "main"));
    EXPECT_TRUE(read_tracked_agent_info(read_text(path)));
    // Counts the copies set aside: the torn text must survive in exactly one, unchanged, while the
    // bump goes on with a new record.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with("info.json.unreadable-")) {
            ++kept;
            EXPECT_EQ(read_text(entry.path()), "{torn");
        }
    EXPECT_EQ(kept, 1u);

    write_text(path, "[1]");  // JSON, but no object: left alone
    EXPECT_FALSE(bump_tracked_agent_info("alpha", "commune", {"webapp"}, "main"));
    EXPECT_EQ(read_text(path), "[1]");
    // A name that would climb out of the agents' folder is refused.
    EXPECT_FALSE(bump_tracked_agent_info("../x", "boot", {}, std::nullopt));
}

TEST_F(HistoryTest, SummaryComesFromTheRecord) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(bump_tracked_agent_info("alpha", "signoff", {"webapp"}, "main"));
    EXPECT_EQ(read_tracked_agent_info_or_fallback("alpha"), (TrackedAgentSummary{"", hostname(), "webapp"}));
}

TEST_F(HistoryTest, WithoutARecordTheSummaryComesFromThePerch) {
    // The project is the first element, either a string or an object's name. An empty string, an
    // empty list or a number gives no project, but the summary is still made.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(["legacy_proj_name"])", "legacy_proj_name"},
        {R"([{"name":"obj"}])", "obj"},
        {R"([""])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([7])", std::nullopt},
    };
    for (const auto& [history, project] : cases) {
        perch("beta", R"({"started":"2026-01-01 10:00:00 PST","project_history":)" + history + "}");
        // The start text is passed on as it stands, whatever its format, and the machine is the
        // present host, as the perch record names none.
        EXPECT_EQ(read_tracked_agent_info_or_fallback("beta"),
                  (TrackedAgentSummary{"2026-01-01 10:00:00 PST", hostname(), project}))
            << history;
    }
    EXPECT_EQ(read_tracked_agent_info_or_fallback("nobody"), std::nullopt);
    EXPECT_EQ(read_tracked_agent_info_or_fallback("../beta"), std::nullopt);
}

TEST_F(HistoryTest, CommuneCursorIsBareDigits) {
    // The perch must be there beforehand, as the write does not create it; the "ghost" case below
    // relies on this.
    fs::create_directories(perch_dir("alpha"));
    write_last_commune_epoch("alpha", 1713600000);
    EXPECT_EQ(read_text(last_commune_epoch_path("alpha")), "1713600000");
    EXPECT_FALSE(has_tmp_sibling(last_commune_epoch_path("alpha")));
    write_last_commune_epoch_now("alpha");
    // stoll also fails the test, by throwing, if the file does not start with a number.
    EXPECT_GT(std::stoll(read_text(last_commune_epoch_path("alpha"))), 1713600000);

    write_last_commune_epoch("ghost", 1);
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    write_last_commune_epoch("../escape", 1);
    EXPECT_FALSE(fs::exists(talvery_dir().parent_path() / "escape"));
}

}  // namespace
}  // namespace talvo
