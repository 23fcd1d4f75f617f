/*
 * Checks two text functions: one finds the reply in raw output that may be plain text, JSON lines
 * or a mix, and the other collects the closed [[NAME]] blocks of a reply in order. Both tests are
 * tables whose failing rows print their input.
 */
#include "live/wrapper/reply.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(ReplyTest, ExtractsTheReply) {
    const std::string assistant_a =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","name":"Read"}]}})";
    const std::string assistant_b = R"({"type":"assistant","message":{"content":[{"type":"text","text":"B"}]}})";
    // Assistant text wins over a result line, so "A" followed by the result "B" gives "A". Without
    // assistant text a string result is used; if that is missing too, the trimmed output itself is
    // the reply.
    struct Case {
        std::string output;
        std::string want;
    } cases[] = {
        {" \n\t\n", ""},
        {"  plain reply  \n", "plain reply"},
        {R"({"type":"result","result":"done"})", "done"},
        {R"({"type":"result","result":5})", R"({"type":"result","result":5})"},
        {assistant_a + "\n" + R"({"type":"result","result":"B"})", "A"},
        {assistant_a + "\r\n" + assistant_b + "\r\n", "A\nB"},
        {R"({"result":"one"})"
         "\n"
         R"({"type":"result","result":"two"})",
         "two"},
        {"prose before\n{\"type\":\"system\"}\nprose after", "prose before\n{\"type\":\"system\"}\nprose after"},
        {"noise\n" + assistant_b + "\nmore noise", "B"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_reply_text(c.output), c.want) << c.output;
}

TEST(ReplyTest, Markers) {
    using M = std::vector<Marker>;
    // A block needs a closing tag of the same name. An unclosed opening is passed over and the
    // search goes on behind it, while markers inside a closed block stay part of its text. Blocks
    // holding just blanks are dropped, and U+3000 counts as a blank.
    struct Case {
        std::string reply;
        M want;
    } cases[] = {
        {"[[REPLY]]hi[[/REPLY]] x [[NOTIFY]]\nsaw it\n[[/NOTIFY]]", {{"REPLY", "hi"}, {"NOTIFY", "saw it"}}},
        {"[[NOTIFY]]first[[/NOTIFY]][[REPLY]]second[[/REPLY]]", {{"NOTIFY", "first"}, {"REPLY", "second"}}},
        {"[[REPLY]]line one\nline two[[/REPLY]]", {{"REPLY", "line one\nline two"}}},
        {"[[FOO]]x[[/FOO]][[REPLY]]y[[/REPLY]]", {{"FOO", "x"}, {"REPLY", "y"}}},
        {"[[REPLY]]never closed", {}},
        {"[[REPLY]]unclosed [[NOTIFY]]n[[/NOTIFY]]", {{"NOTIFY", "n"}}},
        {"[[reply]]x[[/reply]]", {}},
        {"[[REPLY]] \n\u3000[[/REPLY]][[NOTIFY]]kept[[/NOTIFY]]", {{"NOTIFY", "kept"}}},
        {"[[REPLY]]a [[NOTIFY]]b[[/NOTIFY]] c[[/REPLY]]", {{"REPLY", "a [[NOTIFY]]b[[/NOTIFY]] c"}}},
        {"[[REPLY]]x[[/NOTIFY]]", {}},
        {"[[[A_1]]ok[[/A_1]]", {{"A_1", "ok"}}},
        {"no markers at all", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_markers(c.reply), c.want) << c.reply;
}

}  // namespace
}  // namespace talvo
