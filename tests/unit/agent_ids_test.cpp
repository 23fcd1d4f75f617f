/*
 * Exercises the JSON list of live agent ids: reading its older and current forms, writing it, and
 * bumping one agent's entry. A bump reads the list, changes one entry and rewrites the whole file
 * under a lock kept in the home, so the threaded tests bump one path from several threads and then
 * look for lost entries or torn text. The fixture gives each test its own home and a list path
 * inside a project folder there. Cases whose entries take their time from the file write it
 * through file_with, which fixes the modification time.
 */
#include "common/records/agent_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo::agent_ids {
namespace {

namespace fs = std::filesystem;

// The same instant as the 1709294400 seconds set in file_with; the two must change together.
const std::string MTIME = "2024-03-01T12:00:00Z";

class AgentIdsTest : public ::testing::Test {
protected:
    // Writes the file and sets its modification time to MTIME.
    fs::path file_with(const std::string& text) {
        // The text goes in first, because writing it afterwards would set the modification time to
        // now.
        test::write_text(path, text);
        const auto when = std::chrono::sys_seconds(std::chrono::seconds(1709294400));
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
        return path;
    }

    // Declared before path, whose initializer calls home.root(): members are built in declaration
    // order.
    test::TempHome home;
    const fs::path path = home.root() / "project" / ".claude" / "LIVE_AGENT_IDS.json";
};

TEST_F(AgentIdsTest, ReadsEveryAcceptedForm) {
    struct Case {
        const char* text;
        std::vector<AgentEntry> ids;
        std::string last_used;
        std::uint32_t version;
    };
    // An entry without a usable last_active takes the file's time, and an element without a string
    // id is dropped. The mixed case holds two empty ids, one in an object and one bare, and keeps
    // one of them, while both x entries stay. A version that is no whole number from 0 up reads as
    // 1, and 4294967298 keeps its low 32 bits: 4294967298 - 4294967296 = 2.
    const std::vector<Case> cases = {
        {R"({"ids":[],"last_used":""})", {}, "", 1},
        {R"({"ids":["a","b"],"last_used":"a"})", {{"a", MTIME}, {"b", MTIME}}, "a", 1},
        {R"({"version":2,"ids":[{"id":"a","last_active":"2026-01-01T00:00:00Z"}],"last_used":"a"})",
         {{"a", "2026-01-01T00:00:00Z"}},
         "a",
         2},
        {R"({"version":2,"ids":[{"id":"a"}],"last_used":""})", {{"a", MTIME}}, "", 2},
        {R"({"version":2,"ids":[{"id":"a","last_active":""},{"id":"b","last_active":5}]})",
         {{"a", MTIME}, {"b", MTIME}},
         "",
         2},
        {R"({"ids":["x",{"id":""},{"last_active":"t"},{"id":7},3,null,[],true,"","x"]})",
         {{"x", MTIME}, {"", MTIME}, {"x", MTIME}},
         "",
         1},
        {R"({"version":4294967298,"ids":"a","last_used":7})", {}, "", 2},
        {R"({"version":-1})", {}, "", 1},
        {R"({"version":2.5})", {}, "", 1},
        {R"({"version":"2"})", {}, "", 1},
        {R"(["a"])", {}, "", 1},
    };
    for (const auto& c : cases) {
        const auto state = read_from(file_with(c.text));
        EXPECT_EQ(state.ids, c.ids) << c.text;
        EXPECT_EQ(state.last_used, c.last_used) << c.text;
        EXPECT_EQ(state.version, c.version) << c.text;
    }
}

TEST_F(AgentIdsTest, AMissingOrMalformedFileIsEmpty) {
    EXPECT_EQ(read_from(path), AgentIdsState{});
    // A missing file starts at version 2, whereas an existing file without a version field reads
    // as 1.
    EXPECT_EQ(read_from(path).version, 2u);
    testing::internal::CaptureStderr();
    const auto state = read_from(file_with("{not valid json"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, AgentIdsState{});
    EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at " + path.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with(" — treating as empty\n")) << err;
}

TEST_F(AgentIdsTest, WritesVersionTwoPrettyAndCreatesTheFolders) {
    AgentIdsState state;
    state.ids = {{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-11T00:00:00Z"}};
    state.last_used = "alpha";
    // The version held in the state does not reach the file: 1 goes in here and 2 is written.
    state.version = 1;
    ASSERT_TRUE(write_to(path, state));
    // Compared as text, so the key order, the two-space indent and the absence of a final newline
    // are part of the format.
    EXPECT_EQ(test::read_text(path), R"({
  "version": 2,
  "ids": [
    {
      "id": "alpha",
      "last_active": "2026-05-10T14:32:00Z"
    },
    {
      "id": "beta",
      "last_active": "2026-05-11T00:00:00Z"
    }
  ],
  "last_used": "alpha"
})");
    const auto back = read_from(path);
    EXPECT_EQ(back.ids, state.ids);
    EXPECT_EQ(back.last_used, "alpha");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AgentIdsTest, BumpsUpdateOneEntryAndLastUsedOnlyForStartAndRevive) {
    bump(path, "starter", BumpKind::Start);
    auto state = read_from(path);
    ASSERT_EQ(state.ids.size(), 1u);
    EXPECT_FALSE(state.ids[0].last_active.empty());
    EXPECT_EQ(state.last_used, "starter");

    for (const auto kind : {BumpKind::Commune, BumpKind::Reattach, BumpKind::EchoCommune}) {
        bump(path, "communer", kind);
        EXPECT_EQ(read_from(path).last_used, "starter");
    }
    bump(path, "reviver", BumpKind::Revive);
    state = read_from(path);
    EXPECT_EQ(state.last_used, "reviver");
    // Three entries, not five: the three communer bumps share one entry. New ids go to the end, so
    // communer keeps index 1.
    ASSERT_EQ(state.ids.size(), 3u);
    EXPECT_EQ(state.ids[1].id, "communer");

    // Only the bumped entry changes.
    AgentIdsState fixed;
    // Stamps hold whole seconds, so two bumps in a row could look alike; dates long past make a
    // changed stamp certain to differ.
    fixed.ids = {{"a", "2000-01-01T00:00:00Z"}, {"b", "2000-01-02T00:00:00Z"}};
    ASSERT_TRUE(write_to(path, fixed));
    bump(path, "b", BumpKind::Commune);
    state = read_from(path);
    EXPECT_EQ(state.ids[0], (AgentEntry{"a", "2000-01-01T00:00:00Z"}));
    EXPECT_NE(state.ids[1].last_active, "2000-01-02T00:00:00Z");
    EXPECT_EQ(state.ids[1].last_active.size(), 20u);
    EXPECT_EQ(state.ids[1].last_active.back(), 'Z');
}

TEST_F(AgentIdsTest, AVersionOneListIsReadWithTheFilesTimeAndRewrittenAsVersionTwo) {
    file_with(R"({"ids":["old","other"],"last_used":"old"})");
    // The file's time has to be taken before the rewrite, since the new file gets a time of its
    // own and the moment given to old and other would be lost.
    bump(path, "new", BumpKind::Commune);
    const auto json = parse_json_strict(test::read_text(path));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["version"], 2);
    ASSERT_EQ((*json)["ids"].size(), 3u);
    EXPECT_EQ((*json)["ids"][0], (Json{{"id", "old"}, {"last_active", MTIME}}));
    EXPECT_EQ((*json)["ids"][1], (Json{{"id", "other"}, {"last_active", MTIME}}));
    EXPECT_EQ((*json)["ids"][2]["id"], "new");
    EXPECT_EQ((*json)["last_used"], "old");
}

TEST_F(AgentIdsTest, ConcurrentBumpsNeverLeaveAHalfWrittenFile) {
    // Gives the reader a complete list from its first pass, and an entry whose place can be
    // checked at the end.
    bump(path, "seed", BumpKind::Start);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            // Windows refuses an open while the file is being replaced: such a read saw nothing.
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // A file cut off part way fails the strict parse, so a writer that filled the list in
            // place would be counted here.
            if (!parse_json_strict(text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) bump(path, "agent-" + std::to_string(w), BumpKind::Commune);
        });
    for (auto& writer : writers) writer.join();
    // The reader loops until stop is set, so this comes after the writers are joined, to watch all
    // 400 bumps, and before the reader's join, which would otherwise never return.
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(read_from(path).ids.front().id, "seed");
}

TEST_F(AgentIdsTest, ConcurrentBumpsLoseNone) {
    // Each bump uses an id of its own. Two bumps that read the same old list would each write it
    // back without the other's entry, leaving fewer than 8 * 10 = 80.
    constexpr int WRITERS = 8, EACH = 10;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i)
                bump(path, "agent-" + std::to_string(w) + "-" + std::to_string(i), BumpKind::Commune);
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(read_from(path).ids.size(), std::size_t{WRITERS * EACH});
}

// The list's lock lies under the home, where the project's repository never shows or commits it,
// and one list reached by two names has one lock.
TEST_F(AgentIdsTest, ABumpLocksTheListUnderTheHomeAndLeavesNothingInTheProject) {
    bump(path, "alpha", BumpKind::Start);
    std::vector<std::string> in_project;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        in_project.push_back(entry.path().filename().string());
    EXPECT_EQ(in_project, std::vector<std::string>{"LIVE_AGENT_IDS.json"});

    const auto lock = list_lock_file(path);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->parent_path(), talvery_dir());
    EXPECT_TRUE(fs::is_regular_file(*lock));
    const fs::path project = path.parent_path().parent_path();
    {
        // The relative spellings below only mean this list while the project is the current
        // directory; the second climbs out and comes back in by the project's name.
        test::InFolder in(project);
        EXPECT_EQ(list_lock_file(project_local_ids_path()), *lock);
        EXPECT_EQ(list_lock_file(fs::path("..") / project.filename() / project_local_ids_path()), *lock);
    }
    // The file name is the same but the folder differs, so the lock must depend on the whole path
    // and not on the name.
    EXPECT_NE(list_lock_file(home.root() / "other" / ".claude" / "LIVE_AGENT_IDS.json"), *lock);
}

TEST_F(AgentIdsTest, ABumpMovesAFileThatDoesNotReadAsAListAsideInsteadOfOverwritingIt) {
    // The last text names ids twice; the bump refuses it as well instead of picking one of the two
    // lists.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{not valid json", "not JSON at byte 3"},
        {R"(["a","b"])", "not a JSON object"},
        {R"({"ids":["a"],"ids":["b"]})", "duplicate field `ids`"}};
    for (const auto& [bad, reason] : cases) {
        file_with(bad);
        testing::internal::CaptureStderr();
        bump(path, "fresh", BumpKind::Start);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("does not read as a list (" + reason + "); moved aside"), std::string::npos) << err;
        const auto state = read_from(path);
        // The new list starts from nothing: the a and b of a refused file are not carried over,
        // and survive only in the file set aside.
        ASSERT_EQ(state.ids.size(), 1u) << bad;
        EXPECT_EQ(state.ids[0].id, "fresh");
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(path.parent_path()))
            if (entry.path().filename().string().starts_with("LIVE_AGENT_IDS.json.unreadable-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << bad;
        EXPECT_EQ(test::read_text(aside[0]), bad);
        // Removed so that the next case again finds exactly one file set aside.
        fs::remove(aside[0]);
    }

    // A FIFO in the list's place reads as empty without waiting, and a bump moves it aside too.
    SKIP_ON_WINDOWS("no FIFOs");
    // The last bump left a regular file here, and a FIFO cannot be made over an existing name.
    fs::remove(path);
    ASSERT_TRUE(test::make_fifo(path));
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_from(path), AgentIdsState{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    bump(path, "fresh", BumpKind::Start);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
    EXPECT_EQ(read_from(path).last_used, "fresh");
}

TEST_F(AgentIdsTest, ProjectLocalPathAndTimes) {
    EXPECT_EQ(project_local_ids_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
    EXPECT_EQ(file_mtime_iso_utc(path), "1970-01-01T00:00:00Z");
    file_with("{}");
    EXPECT_EQ(file_mtime_iso_utc(path), MTIME);
    // A time before 1970 is raised to the epoch: 100 seconds earlier would otherwise give
    // 1969-12-31T23:58:20Z.
    fs::last_write_time(path,
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-100))));
    EXPECT_EQ(file_mtime_iso_utc(path), "1970-01-01T00:00:00Z");
    EXPECT_EQ(current_iso_utc().size(), 20u);

    // The project-local forms work from the current directory.
    const fs::path project = home.root() / "elsewhere";
    // Only the project folder is made; the bump has to create .claude itself.
    fs::create_directories(project);
    // The bump and the read share one InFolder, as both find the list from the current directory.
    const auto state = [&] {
        test::InFolder in(project);
        bump_project_local("here", BumpKind::Start);
        return read_project_local();
    }();
    EXPECT_TRUE(fs::exists(project / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(state.last_used, "here");
}

}  // namespace
}  // namespace talvo::agent_ids
