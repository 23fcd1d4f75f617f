/*
 * Checks the Spine's two text rules: a Spine id and a Touch id are accepted when both belong to
 * the same agent, and the notice about a dead Psyche can be read back in whichever wrapping it
 * arrives. Writer and reader of that notice are tested together, so a change to its wording that
 * the reader can't follow fails here.
 */
#include "live/spine.hpp"

#include <gtest/gtest.h>

#include "common/fabric/event_lines.hpp"
#include "common/fabric/message_block.hpp"
#include "live/spine_notice.hpp"

namespace talvo {
namespace {

TEST(SpinePairTest, BothIdsMustNameOneValidAgent) {
    const auto ok = spine_pair_agent("alpha-spine", "alpha-touch");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "alpha");
    // Refused in turn: two agents, a missing suffix, an empty agent name, a path, and the wrong
    // suffix for a Touch. In the last pair the name of 60 letters would fit, but with its
    // 6-character suffix an id has 66, over the limit of 64.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"alpha-spine", "beta-touch"}, {"alpha", "alpha-touch"},   {"-spine", "-touch"},
        {"../a-spine", "../a-touch"},   {"alpha-spine", "alpha-spine"}, {std::string(60, 'a') + "-spine", std::string(60, 'a') + "-touch"}};
    for (const auto& [spine, touch] : bad) {
        const auto refused = spine_pair_agent(spine, touch);
        ASSERT_FALSE(refused.has_value()) << spine << " " << touch;
        EXPECT_TRUE(refused.error().message.starts_with("INVALID_ID: ")) << refused.error().message;
    }
}

TEST(SpinePairTest, TheNoticeToTheSelfReadsAsADeathNotice) {
    const std::string notice = psyche_dead_notice_for_self("alpha");
    // The id must be followed directly by the line break, since the reader takes what stands
    // before it as the id.
    EXPECT_EQ(notice, "PSYCHE_DEAD: alpha-psyche\nits wrapper is not running; revive it with $LIVE revive alpha");
    // As it reaches the Self: bare, inside the msg envelope of an event line, in a message block.
    const auto line = assemble_event_line("alpha", "alpha-spine", notice);
    // Must hold before the list below, which dereferences `line`.
    ASSERT_TRUE(line);
    for (const std::string& text :
         {notice, *line, "<talvo_message from=\"alpha-spine\" priority=\"normal\">" + escape_message_text(notice) +
                             "</talvo_message>\n"})
        EXPECT_EQ(extract_psyche_dead_id(text), "alpha-psyche") << text;
    // The Spine's own parser reads the Touch's notice inside its message envelope.
    EXPECT_EQ(extract_psyche_dead_id("<EVENT type=\"msg\" from=\"alpha-touch\">PSYCHE_DEAD: alpha-psyche</EVENT>"),
              "alpha-psyche");
}

}  // namespace
}  // namespace talvo
