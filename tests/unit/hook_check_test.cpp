#include "commands/hook_check.hpp"
#include "commands/hook_record.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace talvo {
namespace {

TEST(HookCheckTest, TheSessionIdIsTheRecordsOwnTopLevelText) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"session_id":"abc","tool_input":{"session_id":"inner"}})", "abc"},
        {R"({"tool_input":{"session_id":"inner"},"session_id":"abc"})", "abc"},
        {R"({"tool_input":{"session_id":"inner"}})", std::nullopt},
        {R"({"session_id":""})", std::nullopt},
        {R"({"session_id":7})", std::nullopt},
        {R"({"session_id":null})", std::nullopt},
        {R"(["session_id","abc"])", std::nullopt},
        {R"({"session_id":{"id":"abc"}})", std::nullopt},
        {R"({"session_id":["abc"]})", std::nullopt},
        {R"({"list":[{"session_id":"inner"},"session_id"],"session_id":"abc"})", "abc"},
        {R"("abc")", std::nullopt},
        {R"({"tool_input":{"session_id":"inner"})", std::nullopt},
        {"", std::nullopt},
        // Reading stops at the member: what follows it is never looked at.
        {R"({"session_id":"abc")", "abc"},
        {R"({"session_id":"abc","tool_input":{"content":"cut off here)", "abc"},
        {R"({"session_id":"first","session_id":"second"})", "first"},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(read_hook_record(record, HOOK_SESSION_ID).session_id, expected) << record;
}

// The record on standard input, written by another thread as the host writes it: the session id
// first, then a tool input of megabytes.
TEST(HookCheckTest, AMegabyteRecordOnStandardInputIsReadToItsEndButParsedOnlyToItsSessionId) {
    const std::string record =
        R"({"session_id":"abc","tool_name":"Write","tool_input":{"content":")" + std::string(3'000'000, 'x') + R"("}})";
    test::StandardInputPipe input;
    std::size_t written = 0;
    std::thread writer([&] {
        written = input.write(record);
        input.close_writer();
    });
    const auto id = read_standard_input_hook_record(HOOK_SESSION_ID).session_id;
    input.restore();
    writer.join();
    EXPECT_TRUE(input.read_to_its_end());  // nothing was left in the pipe
    EXPECT_EQ(id, std::optional<std::string>("abc"));
    EXPECT_EQ(written, record.size());
}

// A host that writes a whole record and keeps its end of the pipe open: the hook reads the record
// and goes on without waiting for an end of input that does not come.
TEST(HookCheckTest, AWholeRecordIsTakenWithoutWaitingForTheEndOfTheInput) {
    struct Case {
        std::string record;
        unsigned wanted;
        std::optional<std::string> session_id;
    };
    const Case cases[] = {
        // The member is met first and the rest of the record (with texts that hold braces) follows.
        {R"({"session_id":"abc","tool_input":{"content":"}\"{[","n":[1,{}]}} )" "\n", HOOK_SESSION_ID, "abc"},
        {R"({"session_id":"abc","payload":[{"a":"]"}]})", HOOK_SESSION_ID, "abc"},
        // A wanted member is missing: the record is walked to its end.
        {R"({"cwd":"/w","session_id":"abc"})", HOOK_SESSION_ID | HOOK_AGENT_ID, "abc"},
    };
    for (const auto& c : cases) {
        test::StandardInputPipe input;
        ASSERT_EQ(input.write(c.record), c.record.size());
        // The input ends only once the reader is done, or, should the reader wait for its end,
        // after a bound that only catches that: the read must come back with the input still open.
        std::atomic<bool> read{false};
        std::atomic<bool> ended_first{false};
        std::thread closer([&] {
            ended_first = !test::wait_until([&] { return read.load(); }, 20000);
            input.close_writer();
        });
        const auto id = read_standard_input_hook_record(c.wanted).session_id;
        read = true;
        input.restore();
        closer.join();
        EXPECT_EQ(id, c.session_id) << c.record;
        EXPECT_FALSE(ended_first) << c.record;
    }
}

// Standard input that is no pipe (a file) cannot be spliced: it is read to its end all the same.
TEST(HookCheckTest, ARecordInAFileOnStandardInputIsReadToItsEnd) {
    test::TempHome home;
    const std::string record = R"({"session_id":"abc","tool_input":{"content":")" + std::string(200'000, 'x') + R"("}})";
    const auto path = home.root() / "record.json";
    test::write_text(path, record);
    test::StandardInputFile input(path);
    const auto id = read_standard_input_hook_record(HOOK_SESSION_ID).session_id;
    const auto at = input.position();
    input.restore();
    EXPECT_EQ(id, std::optional<std::string>("abc"));
    EXPECT_EQ(at, record.size());
}

}  // namespace
}  // namespace talvo
