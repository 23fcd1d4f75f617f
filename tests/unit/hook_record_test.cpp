#include "commands/hook_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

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

// Where the record ends, byte by byte: the plain form of what RecordEndFinder does.
std::optional<std::size_t> plain_record_end(std::string_view rest, int depth) {
    bool in_text = false, escaped = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (in_text) {
            in_text = c != '"';
        } else if (c == '"') {
            in_text = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The finder given the text in pieces of these sizes (then the rest in one piece).
std::optional<std::size_t> record_end_in_pieces(std::string_view rest, int depth,
                                                const std::vector<std::size_t>& sizes) {
    RecordEndFinder finder(depth);
    std::size_t fed = 0;
    for (std::size_t k = 0; fed < rest.size(); ++k) {
        const std::size_t size = std::min(k < sizes.size() ? sizes[k] : rest.size(), rest.size() - fed);
        if (const auto taken = finder.feed(rest.substr(fed, size))) return fed + *taken;
        fed += size;
    }
    return std::nullopt;
}

// The rest of a record after its wanted members: its end is found whatever the texts hold and
// wherever the input is split, and a record cut short has none.
TEST(HookRecordTest, TheRecordsEndIsFoundThroughTextsEscapesAndPieces) {
    // A text of `before` letters, then `slashes` backslashes and a quote, near the end of the first
    // 64 bytes, then "}\"}".
    const auto across = [](std::size_t before, std::size_t slashes) {
        return ",\"" + std::string(before, 'a') + std::string(slashes, '\\') + "\"}\"}";
    };
    struct Case {
        std::string rest;
        int depth;
        std::optional<std::size_t> end;
    };
    const std::vector<Case> cases = {
        {R"(,"a":"}"})", 1, 9},     // a brace inside a text
        {R"(,"a":"\"}"})", 1, 11},  // a hidden quote: the brace after it is text
        {R"(,"a":"\\"})", 1, 10},   // two backslashes hide each other: the quote closes
        {R"(,"a":{"b":["]",{}]}} tail)", 1, 20},
        {R"(:[1,2]}})", 2, 8},  // stopped inside a member's value
        {R"(,"a":")" + std::string(200, 'x') + R"(\"}"}, "b":1})", 1, 211},
        {across(60, 3), 1, 69},  // the run of backslashes crosses a block's end
        {across(59, 3), 1, 68},  // the hidden quote begins the next block
        {across(61, 2), 1, 67},  // an even run across the end: the quote closes
        {R"(,"a":"never closed})", 1, std::nullopt},
        {R"(,"a":{"b":1})", 1, std::nullopt},
        {"", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(plain_record_end(c.rest, c.depth), c.end) << c.rest;
        EXPECT_EQ(record_end_in_pieces(c.rest, c.depth, {}), c.end) << c.rest;
        for (std::size_t split = 0; split <= c.rest.size(); ++split)
            EXPECT_EQ(record_end_in_pieces(c.rest, c.depth, {split}), c.end) << c.rest << " split at " << split;
    }

    // Long runs over the characters that matter, fed whole and in uneven pieces, agree with the
    // byte-by-byte walk, texts and escapes crossing every block and piece boundary.
    std::mt19937 random(20240611);
    const std::string characters = "x\"\\{[}]";
    std::discrete_distribution<std::size_t> pick({70, 12, 12, 2, 1, 2, 1});
    int walked_past_a_block = 0;
    for (int run = 0; run < 400; ++run) {
        std::string rest(std::uniform_int_distribution<std::size_t>(1, 700)(random), 'x');
        for (char& c : rest) c = characters[pick(random)];
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < rest.size();) {
            sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 130)(random));
            total += sizes.back();
        }
        const int depth = 1 + static_cast<int>(random() % 3);
        const auto expected = plain_record_end(rest, depth);
        if (expected.value_or(rest.size()) > 128) ++walked_past_a_block;
        EXPECT_EQ(record_end_in_pieces(rest, depth, {}), expected) << rest;
        EXPECT_EQ(record_end_in_pieces(rest, depth, sizes), expected) << rest;
    }
    EXPECT_GT(walked_past_a_block, 100);  // the runs do reach the later blocks
}

}  // namespace
}  // namespace talvo
