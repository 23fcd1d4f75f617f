/*
 * Pins the text block in which waiting messages are shown to an agent: priority per message,
 * escaping, the closing banner and the cut at the size limit. `build_talvo_messages` writes one
 * tagged line per message in the order given, adds at most one banner after the block and then
 * cuts the whole text if it is too long. It also reports how many messages survived the cut
 * complete. The size tests derive their lengths from the limit and the fixed tags, so they follow
 * a change of the limit.
 */
#include "common/fabric/message_block.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

const std::string OPEN = "<talvo_messages>\n";
const std::string CLOSE = "</talvo_messages>\n\n";

TEST(MessageBlockTest, PriorityClassesFollowSenderAndNotice) {
    struct Case {
        const char* from;
        const char* body;
        std::string_view priority;
    };
    // The notice marker wins wherever it stands in the body, even from a Psyche. Next comes the
    // sender: a name that ends in `-psyche` is normal, and the rest, including an empty name and
    // `agent-psyche-x`, is high.
    const std::vector<Case> cases = {
        {"alice", "hi", PRIORITY_HIGH},
        {"", "hi", PRIORITY_HIGH},
        {"version-change", "<qel-version-changelog>x</qel-version-changelog>", PRIORITY_HIGH},
        {"agent-psyche", "hi", PRIORITY_NORMAL},
        {"agent-psyche-x", "hi", PRIORITY_HIGH},
        {"anyone", "[WORKING_PERCH_NOTICE] x", PRIORITY_INFO},
        {"agent-psyche", "[WORKING_PERCH_NOTICE] y", PRIORITY_INFO},
        {"alice", "see [WORKING_PERCH_NOTICE] inside", PRIORITY_INFO},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_priority(c.from, c.body), c.priority) << c.from << " " << c.body;
    EXPECT_FALSE(is_informational("hello world"));
    EXPECT_FALSE(is_informational(""));
    // The marker is matched with its exact case.
    EXPECT_FALSE(is_informational("[working_perch_notice]"));
    EXPECT_TRUE(is_informational("[WORKING_PERCH_NOTICE] perch a-w1 is yours"));
}

TEST(MessageBlockTest, EscapesAmpersandFirstAndLeavesQuotesAndLines) {
    EXPECT_EQ(escape_message_text("a<b>&c \"q\"\n'"), "a&lt;b&gt;&amp;c \"q\"\n'");
    // Text that looks escaped is escaped again, so the reader sees what was sent. The order
    // matters: replacing `<` before `&` would turn a plain `<` into `&amp;lt;`.
    EXPECT_EQ(escape_message_text("&lt;"), "&amp;lt;");
}

TEST(MessageBlockTest, BlocksAndBanners) {
    const std::string high_line = "<talvo_message from=\"alice\" priority=\"high\">hi</talvo_message>\n";
    const std::string normal_line = "<talvo_message from=\"a-psyche\" priority=\"normal\">hey</talvo_message>\n";
    const std::string info_line =
        "<talvo_message from=\"a\" priority=\"info\">[WORKING_PERCH_NOTICE] w</talvo_message>\n";
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::string expected;
    };
    // One high message is enough for the high banner, whatever else is in the block. A lone notice
    // gets the informational one, and Psyche messages alone get none.
    const std::vector<Case> cases = {
        {"empty", {}, OPEN + CLOSE},
        {"psyche and high",
         {{"a-psyche", "hey"}, {"alice", "hi"}},
         OPEN + normal_line + high_line + CLOSE + std::string(HIGH_PRIORITY_BANNER)},
        {"only psyche", {{"a-psyche", "hey"}, {"a-psyche", "hey"}}, OPEN + normal_line + normal_line + CLOSE},
        {"only notice",
         {{"a", "[WORKING_PERCH_NOTICE] w"}},
         OPEN + info_line + CLOSE + std::string(INFORMATIONAL_BANNER)},
        {"high wins over info",
         {{"a", "[WORKING_PERCH_NOTICE] w"}, {"alice", "hi"}},
         OPEN + info_line + high_line + CLOSE + std::string(HIGH_PRIORITY_BANNER)},
        {"escaped",
         {{"<x&y>", "a<b>&lt;\nc"}},
         OPEN + "<talvo_message from=\"&lt;x&amp;y&gt;\" priority=\"high\">a&lt;b&gt;&amp;lt;\nc</talvo_message>\n" +
             CLOSE + std::string(HIGH_PRIORITY_BANNER)},
    };
    for (const auto& c : cases) EXPECT_EQ(build_talvo_messages(c.messages).text, c.expected) << c.name;
}

// A block of one Psyche message (no banner) whose whole text is exactly `size` bytes.
std::string body_for_block_of(std::size_t size, char fill = 'x') {
    // Measures the block with an empty body and fills up the rest. This holds because a Psyche
    // sender brings no banner and the fill character needs no escaping. `size` must not be below
    // the frame, as the unsigned subtraction would wrap.
    const std::size_t frame = build_talvo_messages({{"p-psyche", ""}}).text.size();
    return std::string(size - frame, fill);
}

TEST(MessageBlockTest, ABlockOverTheLimitIsCutAtACharacterBoundary) {
    const auto exact = build_talvo_messages({{"p-psyche", body_for_block_of(MESSAGE_BLOCK_MAX_BYTES)}}).text;
    EXPECT_EQ(exact.size(), MESSAGE_BLOCK_MAX_BYTES);
    EXPECT_TRUE(exact.ends_with(CLOSE));

    const auto over = build_talvo_messages({{"p-psyche", body_for_block_of(MESSAGE_BLOCK_MAX_BYTES + 1)}}).text;
    // The notice is added on top of the limit, not fitted inside it: one byte too many gives a
    // text of the limit plus the notice.
    EXPECT_EQ(over.size(), MESSAGE_BLOCK_MAX_BYTES + MESSAGE_BLOCK_TRUNCATED_NOTICE.size());
    EXPECT_TRUE(over.ends_with(MESSAGE_BLOCK_TRUNCATED_NOTICE));
    EXPECT_TRUE(over.starts_with(OPEN));

    // "é" is two bytes; the first one is the 9500th byte of the block, so the cut moves before it.
    std::string accented;
    const std::size_t head = OPEN.size() + std::string("<talvo_message from=\"p-psyche\" priority=\"normal\">").size();
    // Fills the block up to one byte before the limit, so the first accented letter has one byte
    // on each side of the cut.
    accented.assign(MESSAGE_BLOCK_MAX_BYTES - 1 - head, 'x');
    accented += "\xC3\xA9\xC3\xA9";
    const auto cut = build_talvo_messages({{"p-psyche", accented}}).text;
    const std::string kept = cut.substr(0, cut.size() - MESSAGE_BLOCK_TRUNCATED_NOTICE.size());
    EXPECT_EQ(kept.size(), MESSAGE_BLOCK_MAX_BYTES - 1);
    EXPECT_EQ(kept.back(), 'x');

    // A large banner-carrying block loses its banner to the cut and nothing more is repaired.
    std::vector<Message> many(200, Message{"alice", std::string(60, 'm')});
    const auto long_block = build_talvo_messages(many).text;
    EXPECT_EQ(long_block.find(HIGH_PRIORITY_BANNER), std::string::npos);
    EXPECT_LE(long_block.size(), MESSAGE_BLOCK_MAX_BYTES + MESSAGE_BLOCK_TRUNCATED_NOTICE.size());
}

TEST(MessageBlockTest, TheBlockSaysHowManyMessagesItShowsWhole) {
    // A body of `fits` bytes ends its line's closing tag exactly at the size limit.
    const std::size_t tags = std::string(R"(<talvo_message from="p-psyche" priority="normal"></talvo_message>)").size();
    // The line break after the tag is not counted, so it already lies beyond the limit.
    const std::size_t fits = MESSAGE_BLOCK_MAX_BYTES - OPEN.size() - tags;
    const Message second{"p-psyche", "more"};
    const struct {
        std::vector<Message> messages;
        std::size_t whole;
    } cases[] = {
        {{}, 0},
        {{{"a", "one"}, {"b", "two"}}, 2},
        {{{"p-psyche", std::string(fits, 'x')}, second}, 1},      // the cut falls right after its tag
        {{{"p-psyche", std::string(fits + 1, 'x')}, second}, 0},  // one byte more: its tag is cut
        {{{"a", std::string(4700, 'x')}, {"b", std::string(4700, 'y')}}, 1},
        {{{"p-psyche", std::string(fits - 10, 'x')}}, 1},  // the cut takes only the closing block tag
    };
    for (const auto& c : cases) {
        const auto block = build_talvo_messages(c.messages);
        EXPECT_EQ(block.whole, c.whole) << c.messages.size() << " " << (c.messages.empty() ? 0 : c.messages[0].body.size());
    }
}

}  // namespace
}  // namespace talvo
