#include "commands/hook_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvo {
namespace {

using Text = std::optional<std::string>;

// The members a hook asks for, read from the top level only, as far as the record is sound.
TEST(HookRecordTest, TheWantedTopLevelMembersAreReadAsFarAsTheRecordGoes) {
    struct Case {
        std::string record;
        unsigned wanted;
        Text session_id, agent_id, notification_type;
    };
    const Case cases[] = {
        {R"({"agent_id":"sub-1","cwd":"/w","session_id":"s"})", HOOK_ALL_MEMBERS, "s", "sub-1", std::nullopt},
        {R"({"session_id":"s","notification_type":""})", HOOK_ALL_MEMBERS, "s", std::nullopt, ""},
        {R"({"session_id":"s","agent_id":""})", HOOK_ALL_MEMBERS, "s", std::nullopt, std::nullopt},
        // A member that is no text is absent; the members after it are still read.
        {R"({"agent_id":7,"session_id":"s"})", HOOK_SESSION_ID | HOOK_AGENT_ID, "s", std::nullopt, std::nullopt},
        {R"({"agent_id":{"id":"x"},"session_id":"s"})", HOOK_SESSION_ID | HOOK_AGENT_ID, "s", std::nullopt,
         std::nullopt},
        {R"({"tool_input":{"agent_id":"inner"},"agent_id":"outer"})", HOOK_AGENT_ID, std::nullopt, "outer",
         std::nullopt},
        // Unwanted members are never kept, and the first member of a name counts.
        {R"({"session_id":"s","agent_id":"a"})", HOOK_AGENT_ID, std::nullopt, "a", std::nullopt},
        {R"({"agent_id":"first","agent_id":"second"})", HOOK_AGENT_ID, std::nullopt, "first", std::nullopt},
        // Reading ends once every wanted member was met, and at a fault: what came before stands.
        {R"({"session_id":"s","agent_id":"a","prompt":"cut off)", HOOK_SESSION_ID | HOOK_AGENT_ID, "s", "a",
         std::nullopt},
        {R"({"session_id":"s","prompt":"cut off)", HOOK_SESSION_ID | HOOK_AGENT_ID, "s", std::nullopt, std::nullopt},
        {R"({"session_id":"s",,"agent_id":"a"})", HOOK_SESSION_ID | HOOK_AGENT_ID, "s", std::nullopt, std::nullopt},
        {R"(["session_id","s"])", HOOK_ALL_MEMBERS, std::nullopt, std::nullopt, std::nullopt},
        {"", HOOK_ALL_MEMBERS, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto hook = read_hook_record(c.record, c.wanted);
        EXPECT_EQ(hook.session_id, c.session_id) << c.record;
        EXPECT_EQ(hook.agent_id, c.agent_id) << c.record;
        EXPECT_EQ(hook.notification_type, c.notification_type) << c.record;
    }
}

}  // namespace
}  // namespace talvo
