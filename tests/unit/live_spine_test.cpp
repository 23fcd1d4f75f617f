#include "live/spine.hpp"

#include <gtest/gtest.h>

#include "live/spine_notice.hpp"

namespace talvo {
namespace {

TEST(SpinePairTest, BothIdsMustNameOneValidAgent) {
    const auto ok = spine_pair_agent("alpha-spine", "alpha-touch");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "alpha");
    const std::vector<std::pair<std::string, std::string>> bad{
        {"alpha-spine", "beta-touch"}, {"alpha", "alpha-touch"},   {"-spine", "-touch"},
        {"../a-spine", "../a-touch"},   {"alpha-spine", "alpha-spine"}, {std::string(60, 'a') + "-spine", std::string(60, 'a') + "-touch"}};
    for (const auto& [spine, touch] : bad) {
        const auto refused = spine_pair_agent(spine, touch);
        ASSERT_FALSE(refused.has_value()) << spine << " " << touch;
        EXPECT_TRUE(refused.error().message.starts_with("INVALID_ID: ")) << refused.error().message;
    }
}

TEST(SpinePairTest, TheNoticeToTheSelfNamesTheRevive) {
    EXPECT_EQ(psyche_dead_notice_for_self("alpha"),
              "PSYCHE_DEAD: alpha-psyche — its wrapper is not running; revive it with $LIVE revive alpha");
    // The Spine's own parser reads the Touch's notice inside its message envelope.
    EXPECT_EQ(extract_psyche_dead_id("<EVENT type=\"msg\" from=\"alpha-touch\">PSYCHE_DEAD: alpha-psyche</EVENT>"),
              "alpha-psyche");
}

}  // namespace
}  // namespace talvo
