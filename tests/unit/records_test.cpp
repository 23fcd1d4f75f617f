/*
 * Checks the JSON forms of the perch record and the tracked agent record in both directions. Tests
 * parse a text, look at the fields or the error message, and write the record again to compare it
 * with exact compact JSON. Many inputs are MINIMAL_INFO with one member changed, so that a refusal
 * can be traced to that member. Messages are mostly matched by a telling part, which ties callers
 * to the named field or struct and not to the whole wording.
 */
#include "common/records/records.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace talvo;

namespace {

// Holds the optional members too, in the order in which the writer puts them. The round trip
// compares the text byte for byte, so a new member has to be added here at its written position.
const char* const FULL_INFO =
    R"({"talvo_id":"foo","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,"session_id":"s-1",)"
    R"("state":"live","parent_pid":77,"parent_id":"boss","agent_id":"sub-9","cwd":"/repo/foo",)"
    R"("project_history":[{"name":"proj","branch":"main","first_seen":"2026-01-01T00:00:00Z",)"
    R"("last_seen":"2026-01-02T00:00:00Z"}]})";

// Holds just the six required members; leaving out any of them makes the record unreadable.
const char* const MINIMAL_INFO =
    R"({"talvo_id":"foo","started":"x","mode":"listen","pid":1,"session_id":"","state":"listener"})";

// MINIMAL_INFO with one member's value replaced by `value`.
std::string minimal_with(const std::string& key, const std::string& value) {
    // `value` is JSON text, so a string has to bring its own quotes, as in `"\"BUSY\""`. Assigning
    // by key also adds a member that MINIMAL_INFO lacks, such as `cwd`.
    Json j = parse_json_strict(MINIMAL_INFO).value();
    j[key] = parse_json_strict(value).value();
    return dump_compact(j);
}

// A text that was read by mistake gives `(read)`, which fails the caller's search and shows the
// reason in the test output.
std::string error_of(std::string_view text) {
    auto r = parse_perch_record(text);
    return r ? std::string("(read)") : r.error().message;
}

}  // namespace

TEST(RecordsTest, PerchRecordRoundTripsWithMembersInTheirOrderAndCompact) {
    auto info = parse_perch_record(FULL_INFO);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(perch_record_text(*info), FULL_INFO);
    EXPECT_EQ(info->pid, PidValue::number(1234));
    EXPECT_EQ(info->state, PerchState::Live);
    EXPECT_EQ(info->parent_pid, std::optional<std::uint32_t>(77));
    EXPECT_EQ(info->project_history.at(0).branch, "main");
}

// Unknown members are accepted but not kept: `later_field` is gone after reading and writing. Code
// that must preserve them cannot go through this record.
TEST(RecordsTest, MembersAreMatchedByNameInAnyOrderAndUnknownOnesAreDropped) {
    auto info = parse_perch_record(
        R"({"later_field":{"x":1},"state":"working","session_id":"s","pid":0,"mode":"working","started":"t","talvo_id":"w"})");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(perch_record_text(*info),
              R"({"talvo_id":"w","started":"t","mode":"working","pid":0,"session_id":"s","state":"working"})");
}

TEST(RecordsTest, CreateStampsTheTimeAndLeavesOptionalMembersOut) {
    auto with_cwd = PerchRecord::create("foo", "listen", 42, "sess", PerchState::Live, 7, "/repo/foo");
    // regex_match has to cover the whole text, so nothing may stand before the date or after the
    // zone name.
    EXPECT_TRUE(std::regex_match(with_cwd.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
        << with_cwd.started;
    // The time differs on each run, so the expected text takes it from the record itself.
    EXPECT_EQ(perch_record_text(with_cwd),
              R"({"talvo_id":"foo","started":")" + with_cwd.started +
                  R"(","mode":"listen","pid":42,"session_id":"sess","state":"live","parent_pid":7,"cwd":"/repo/foo"})");

    auto plain = PerchRecord::create("bar", "listen", 1, "", PerchState::Listener, std::nullopt, std::nullopt);
    const std::string text = perch_record_text(plain);
    // Unset members are left out altogether, not written as null. The search covers the whole
    // text, so the record's values must not contain these names.
    for (const char* absent : {"cwd", "parent_pid", "parent_id", "agent_id", "project_history"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    auto back = parse_perch_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    EXPECT_FALSE(back->cwd || back->parent_pid || back->parent_id || back->agent_id);
    EXPECT_TRUE(back->project_history.empty());
}

// The kind of the JSON value decides how a pid is held: `1234` is a number and `"1234"` is text,
// and each is written back in its own form. Other kinds make the whole record unreadable.
TEST(RecordsTest, PidReadsAsNumberOrTextAndIsWrittenAsHeld) {
    struct Case {
        const char* json;
        std::optional<PidValue> expected;  // none: the record does not read
    };
    // 4294967295 is the largest 32-bit value and still reads; 4294967296, negative numbers and
    // fractions are refused, not wrapped or rounded.
    const std::vector<Case> cases = {
        {"1234", PidValue::number(1234)},
        {"0", PidValue::number(0)},
        {"4294967295", PidValue::number(4294967295u)},
        {"\"BUSY\"", PidValue::text("BUSY")},
        {"\"1234\"", PidValue::text("1234")},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"12.5", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = minimal_with("pid", c.json);
        auto info = parse_perch_record(text);
        if (!c.expected) {
            ASSERT_FALSE(info) << c.json;
            EXPECT_EQ(info.error().message, "data did not match any variant of untagged enum PidValue") << c.json;
            continue;
        }
        ASSERT_TRUE(info) << c.json << ": " << info.error().message;
        EXPECT_EQ(info->pid, *c.expected) << c.json;
        // Searching for the input's own JSON shows that text keeps its quotes and a number gains
        // none.
        EXPECT_NE(perch_record_text(*info).find(std::string("\"pid\":") + c.json), std::string::npos) << c.json;
    }
}

TEST(RecordsTest, StateIsOneOfSevenLowerCaseKinds) {
    const std::vector<std::pair<const char*, PerchState>> kinds = {
        {"listener", PerchState::Listener}, {"capsule", PerchState::Capsule}, {"live", PerchState::Live},
        {"psyche", PerchState::Psyche},     {"spine", PerchState::Spine},     {"touch", PerchState::Touch},
        {"working", PerchState::Working},
    };
    // Each kind is checked three ways: read from JSON, turned into text, and written back. A new
    // state needs an entry in the table above.
    for (const auto& [text, kind] : kinds) {
        auto info = parse_perch_record(minimal_with("state", std::string("\"") + text + "\""));
        ASSERT_TRUE(info) << text;
        EXPECT_EQ(info->state, kind);
        EXPECT_EQ(perch_state_text(kind), text);
        EXPECT_NE(perch_record_text(*info).find(std::string("\"state\":\"") + text + "\""), std::string::npos);
    }
    EXPECT_NE(PerchState::Live, PerchState::Psyche);
    // Names must match in case, so `Capsule` and `LIVE` are refused. A number or null gives the
    // same kind of message as an unknown name.
    for (const char* bad : {"\"Capsule\"", "\"LIVE\"", "\"\"", "\"other\"", "3", "null"}) {
        const std::string message = error_of(minimal_with("state", bad));
        EXPECT_NE(message.find("variant identifier"), std::string::npos) << bad << ": " << message;
    }
}

TEST(RecordsTest, UnreadableInfoRecordsNameWhatWasExpected) {
    struct Case {
        std::string text;
        const char* in_message;
    };
    // A missing or repeated member is reported by its name, a wrong type by the struct that holds
    // it. A history that is no list names the outer InfoJson, while a bad entry inside it names
    // ProjectHistoryEntry. For `not json` the empty text matches any message, so only the refusal
    // is checked.
    const std::vector<Case> cases = {
        {R"({"talvo_id":"a","talvo_id":"b","started":"x","mode":"listen","pid":1,"session_id":"","state":"live"})",
         "duplicate field `talvo_id`"},
        {R"({"started":"x","mode":"listen","pid":1,"session_id":"","state":"live"})", "talvo_id"},
        {R"({"talvo_id":"a","mode":"listen","pid":1,"session_id":"","state":"live"})", "started"},
        {R"({"talvo_id":"a","started":"x","pid":1,"session_id":"","state":"live"})", "mode"},
        {R"({"talvo_id":"a","started":"x","mode":"listen","session_id":"","state":"live"})", "pid"},
        {R"({"talvo_id":"a","started":"x","mode":"listen","pid":1,"state":"live"})", "session_id"},
        {R"({"talvo_id":"a","started":"x","mode":"listen","pid":1,"session_id":""})", "state"},
        {minimal_with("talvo_id", "5"), "struct InfoJson"},
        {minimal_with("session_id", "null"), "struct InfoJson"},
        {minimal_with("cwd", "1"), "struct InfoJson"},
        {minimal_with("parent_pid", "-3"), "struct InfoJson"},
        {minimal_with("parent_pid", "\"7\""), "struct InfoJson"},
        {minimal_with("project_history", "{}"), "struct InfoJson"},
        {minimal_with("project_history", R"(["bare-name"])"), "struct ProjectHistoryEntry"},
        {minimal_with("project_history", R"([{"name":"p","first_seen":"a","last_seen":"b"}])"), "branch"},
        {"[]", "struct InfoJson"},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        auto info = parse_perch_record(c.text);
        // Has to stop the test here, because the next line reads the error, which exists only
        // after a failed parse.
        ASSERT_FALSE(info) << c.text;
        EXPECT_NE(info.error().message.find(c.in_message), std::string::npos) << c.text << ": " << info.error().message;
    }
}

TEST(RecordsTest, NullOptionalMembersReadAsAbsent) {
    auto info = parse_perch_record(minimal_with("cwd", "null"));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->cwd);
    // An empty list reads as no history and is then left out on writing, so `[]` does not survive
    // a round trip.
    auto history = parse_perch_record(minimal_with("project_history", "[]"));
    ASSERT_TRUE(history);
    EXPECT_EQ(perch_record_text(*history).find("project_history"), std::string::npos);
}

// Bare names in the history make the whole record unreadable, so a caller that has to keep such a
// file must work on the parsed JSON, where the list stays as it was.
TEST(RecordsTest, LegacyBareStringHistoryStaysIntactAsJsonValues) {
    const std::string text = minimal_with("project_history", R"(["old-proj","other"])");
    EXPECT_FALSE(parse_perch_record(text));
    auto value = parse_json_strict(text);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["project_history"], Json::array({"old-proj", "other"}));
}

TEST(RecordsTest, TrackedAgentInfoWritesEveryListAndPlacesTheProjectName) {
    // Both lists are written even when empty, unlike the history in a perch record, and unset
    // texts appear as empty strings. Only `last_project_name` is left out when unset.
    TrackedAgentInfo empty;
    EXPECT_EQ(write_tracked_agent_info(empty),
              R"({"agent_id":"","last_started":"","last_machine_name":"","machine_history":[],"project_history":[]})");

    TrackedAgentInfo full;
    full.agent_id = "alpha";
    full.last_started = "2026-01-01T00:00:00Z";
    full.last_machine_name = "box";
    full.last_project_name = "proj";
    full.machine_history = {{"box", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}};
    // The second value is the branch; an empty one is still written, as `"branch":""`.
    full.project_history = {{"proj", "", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}};
    const std::string text = write_tracked_agent_info(full);
    EXPECT_EQ(text,
              R"({"agent_id":"alpha","last_started":"2026-01-01T00:00:00Z","last_machine_name":"box",)"
              R"("last_project_name":"proj","machine_history":[{"name":"box","first_seen":"2025-01-01T00:00:00Z",)"
              R"("last_seen":"2026-01-01T00:00:00Z"}],"project_history":[{"name":"proj","branch":"",)"
              R"("first_seen":"2025-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}]})");
    auto back = read_tracked_agent_info(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, full);
}

TEST(RecordsTest, TrackedAgentInfoReadingRules) {
    // Missing lists read as empty and a missing project name as unset, so only the three text
    // members are required.
    auto lists_missing = read_tracked_agent_info(R"({"agent_id":"a","last_started":"t","last_machine_name":"m"})");
    ASSERT_TRUE(lists_missing);
    EXPECT_TRUE(lists_missing->machine_history.empty());
    EXPECT_TRUE(lists_missing->project_history.empty());
    EXPECT_FALSE(lists_missing->last_project_name);

    struct Case {
        const char* text;
        const char* in_message;
    };
    // The rules follow those of the perch record: repeated members are refused, a bare string in
    // either history names that entry's struct, and an incomplete entry names the field it lacks,
    // here `last_seen`.
    const std::vector<Case> cases = {
        {R"({"last_started":"t","last_machine_name":"m"})", "agent_id"},
        {R"({"agent_id":"a","last_machine_name":"m"})", "last_started"},
        {R"({"agent_id":"a","last_started":"t"})", "last_machine_name"},
        {R"({"agent_id":"a","agent_id":"a","last_started":"t","last_machine_name":"m"})", "duplicate"},
        {R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":["box"]})",
         "struct MachineHistoryEntry"},
        {R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[{"name":"b","first_seen":"x"}]})",
         "last_seen"},
        {R"({"agent_id":"a","last_started":"t","last_machine_name":"m","project_history":["p"]})",
         "struct ProjectHistoryEntry"},
        {R"({"agent_id":1,"last_started":"t","last_machine_name":"m"})", "struct TrackedAgentInfo"},
    };
    for (const auto& c : cases) {
        auto r = read_tracked_agent_info(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.in_message), std::string::npos) << c.text << ": " << r.error().message;
    }
}
