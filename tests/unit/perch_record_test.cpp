#include "common/records/perch_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context/tracked_agent.hpp"
#include "common/records/history.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "commands/perch_setup.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

const std::string RECORD =
    R"({"talvo_id":"alpha","started":"s","mode":"listen","pid":7,"session_id":"sess","state":"live"})";

// A record that reads as JSON and as a PerchRecord, padded past the read limit with blanks.
std::string oversized(const std::string& record) {
    return record + std::string(RECORD_FILE_LIMIT, ' ');
}

class PerchRecordTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path perch = perch_dir("alpha");
};

TEST_F(PerchRecordTest, AReadGivesTheTextTheJsonAndTheRecord) {
    const std::string stored = R"({ "later": 1, )" + RECORD.substr(1);
    write_text(info_file("alpha"), stored);
    EXPECT_EQ(read_perch_text(perch).value(), stored);
    EXPECT_EQ(read_perch_json(perch).value().at("later"), 1);
    const auto record = read_perch_record(perch);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->talvo_id, "alpha");
    EXPECT_EQ(record->pid, PidValue::number(7));

    std::string text;
    const auto folder = Folder::open(talvery_dir());
    ASSERT_TRUE(folder);
    const auto in_folder = read_perch_record_in(*folder, "alpha", text);
    ASSERT_TRUE(in_folder);
    EXPECT_EQ(in_folder->record, *record);
    EXPECT_EQ(in_folder->json, read_perch_json(perch).value());
    EXPECT_EQ(text, stored);
}

// The record of a perch folder that others may write into is never written.
TEST_F(PerchRecordTest, AFolderOthersMayWriteIntoGetsNoRecord) {
    SKIP_ON_WINDOWS("folders carry no POSIX mode bits");
    write_text(info_file("alpha"), RECORD);
    fs::permissions(perch, fs::perms::all);
    const auto written = rewrite_perch_pid(perch, PidValue::busy(), PidRewrite::keep_members);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("UNSAFE_FOLDER: ")) << written.error().message;
    EXPECT_EQ(read_text(info_file("alpha")), RECORD);
}

// What each of the three reads says of a file that gives no typed record.
TEST_F(PerchRecordTest, EveryReadNamesWhyThereIsNoRecord) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        std::optional<RecordFault> text, json;  // none: that read succeeds
        RecordFault record;
    };
    constexpr std::nullopt_t reads = std::nullopt;
    using enum RecordFault;
    const Case cases[] = {
        {"no folder", [](const fs::path&) {}, missing, missing, missing},
        {"no file", [](const fs::path& file) { fs::create_directories(file.parent_path()); }, missing, missing, missing},
        {"a folder in its place", [](const fs::path& file) { fs::create_directories(file); }, unreadable, unreadable,
         unreadable},
        {"over the limit", [](const fs::path& file) { write_text(file, oversized(RECORD)); }, malformed, malformed,
         malformed},
        {"not JSON", [](const fs::path& file) { write_text(file, "{not json"); }, reads, malformed, malformed},
        {"JSON but no record", [](const fs::path& file) { write_text(file, R"({"talvo_id":5})"); }, reads, reads,
         malformed},
        {"a legacy history", [](const fs::path& file) {
             write_text(file, RECORD.substr(0, RECORD.size() - 1) + R"(,"project_history":["foo"]})");
         }, reads, reads, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(perch);
        c.make(info_file("alpha"));
        const auto text = read_perch_text(perch);
        const auto json = read_perch_json(perch);
        const auto record = read_perch_record(perch);
        EXPECT_EQ(text ? std::nullopt : std::optional(text.error().fault), c.text);
        EXPECT_EQ(json ? std::nullopt : std::optional(json.error().fault), c.json);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().fault, c.record);
        EXPECT_FALSE(record.error().error.message.empty());
    }
}

// The history reader, which keeps what the typed record refuses, reads on the same terms as the
// others: a record over the limit is no record to it, and nothing is rewritten.
TEST_F(PerchRecordTest, ARecordOverTheLimitIsNoRecordToAnyReader) {
    const std::string record = RECORD.substr(0, RECORD.size() - 1) + R"(,"project_history":["foo"]})";
    write_text(info_file("alpha"), oversized(record));
    EXPECT_FALSE(read_tracked_agent_info_or_fallback("alpha"));
    EXPECT_EQ(read_text(info_file("alpha")), oversized(record));

    write_text(info_file("alpha"), record);  // the same record within the limit
    const auto summary = read_tracked_agent_info_or_fallback("alpha");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->last_project_name, "foo");
}

// A member this version does not know, before the pid and after it, through each kind of rewrite.
TEST_F(PerchRecordTest, APidRewriteKeepsOrDropsUnknownMembersAsAsked) {
    const std::string known = R"({"talvo_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"sess",)"
                              R"("state":"live"})";
    const std::string with_unknown = R"({"early":[1],"talvo_id":"alpha","started":"s","mode":"listen","pid":7,)"
                                     R"("session_id":"sess","state":"live","late":{"x":null}})";
    const std::string no_record = R"({"id":"alpha","pid":7,"extra":[1]})";
    struct Case {
        PidRewrite how;
        std::string before, after;
    };
    const Case cases[] = {
        {PidRewrite::typed, with_unknown, known},
        {PidRewrite::keep_members, with_unknown,
         R"({"early":[1],"talvo_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"sess",)"
         R"("state":"live","late":{"x":null}})"},
        {PidRewrite::keep_members_of_any_object, with_unknown,
         R"({"early":[1],"talvo_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"sess",)"
         R"("state":"live","late":{"x":null}})"},
        {PidRewrite::typed, no_record, no_record},
        {PidRewrite::keep_members, no_record, no_record},
        {PidRewrite::keep_members_of_any_object, no_record, R"({"id":"alpha","pid":"BUSY","extra":[1]})"},
        {PidRewrite::keep_members_of_any_object, "[1]", "[1]"},
        {PidRewrite::keep_members_of_any_object, "{not json", "{not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " as " + std::to_string(static_cast<int>(c.how)));
        write_text(info_file("alpha"), c.before);
        EXPECT_TRUE(rewrite_perch_pid(perch, PidValue::busy(), c.how));
        EXPECT_EQ(read_text(info_file("alpha")), c.after);
    }
    fs::remove_all(perch);
    EXPECT_TRUE(rewrite_perch_pid(perch, PidValue::busy(), PidRewrite::keep_members_of_any_object));
    EXPECT_FALSE(fs::exists(perch));
}

// Two processes that change one record at once, each by reading it, changing it and writing it
// back (as the session hook's session id update and a listener's pid rewrite do): neither loses a
// change of the other, and the record stays whole.
TEST_F(PerchRecordTest, TwoWritersAtOnceLoseNoChangeOfEachOther) {
    constexpr int EACH = 200;
    write_text(info_file("alpha"), RECORD);
    std::vector<std::unique_ptr<test::BackgroundProcess>> writers;
    for (int i = 0; i < 2; ++i)
        writers.push_back(std::make_unique<test::BackgroundProcess>(
            TALVO_FABRIC_HELPER,
            std::vector<std::string>{"bump-record", perch.string(), "count", std::to_string(EACH)}));
    for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0) << writer->err();
    const auto value = read_perch_json(perch);
    ASSERT_TRUE(value) << value.error().error.message;
    EXPECT_EQ(value->value("count", 0), 2 * EACH);
    EXPECT_TRUE(read_perch_record(perch));
}

// The listening poll that names itself in an existing record keeps what it does not know of it.
TEST_F(PerchRecordTest, RecordingTheListeningPidKeepsEveryOtherMember) {
    write_text(info_file("alpha"), R"({"early":[1],)" + RECORD.substr(1));
    record_listening_pid("alpha");
    EXPECT_EQ(read_text(info_file("alpha")),
              R"({"early":[1],"talvo_id":"alpha","started":"s","mode":"listen","pid":)" +
                  std::to_string(current_pid()) + R"(,"session_id":"sess","state":"live"})");
}

}  // namespace
}  // namespace talvo
