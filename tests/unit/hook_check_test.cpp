#include "talvo/hook_check.hpp"

#include <gtest/gtest.h>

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
        {R"({"session_id":"abc")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(hook_record_session_id(record), expected) << record;
}

}  // namespace
}  // namespace talvo
