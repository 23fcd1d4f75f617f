/*
 * Feeds accepted and refused strings to the two id validators. An agent id is 1 to 64 ASCII
 * letters, digits, hyphens or underscores; a perch id may add an ending such as -psyche or -w7
 * that does not count toward the 64. A refusal is an error whose message quotes the id.
 */
#include "common/records/agent_id.hpp"

#include <gtest/gtest.h>

using namespace talvo;

TEST(AgentIdTest, AcceptsAsciiLettersDigitsHyphensAndUnderscoresUpToSixtyFour) {
    for (const std::string& id : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "q", "-", "_",
                                                          "foo-psyche", "foo-w12", std::string(64, 'x')}) {
        EXPECT_TRUE(validate_agent_id(id)) << id;
    }
}

TEST(AgentIdTest, RefusesEmptyTooLongAndEveryOtherCharacter) {
    // The straße literal is split because a hex escape takes in every hex digit after it, so the e
    // would join \x9F.
    std::vector<std::string> refused = {"",
                                        std::string(65, 'x'),
                                        std::string(64, 'x') + "\xC3\xA9",
                                        "../x",
                                        "caf\xC3\xA9",
                                        "stra\xC3\x9F"
                                        "e",
                                        "x\xFF"};
    // The NUL is built by count: as a plain literal it would give an empty string, and the id
    // would be ab, which is accepted.
    for (const std::string& c :
         std::vector<std::string>{"/",  "\\", " ", ";", "|", "&", "$", "`", "\"", "'", ".", "\n", std::string(1, '\0'),
                                  "\t", ":",  "*", "?", "<", ">", "~", "%"}) {
        refused.push_back("a" + c + "b");
    }
    for (const auto& id : refused) {
        auto r = validate_agent_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}");
    }
}

TEST(AgentIdTest, ErrorTextNamesTheRefusedIdVerbatim) {
    auto r = validate_agent_id("a b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
}

TEST(AgentIdTest, PerchIdsAreAgentIdsWithAnOptionalPerchEnding) {
    const std::string longest(64, 'a');
    for (const std::string& id : {std::string("alpha"), longest, longest + "-psyche", longest + "-spine",
                                  longest + "-touch", longest + "-w7", longest + "-w123", std::string("a-psyche")})
        EXPECT_TRUE(validate_perch_id(id)) << id;
    // After 64 letters, -w and -psych are no endings and count toward the length, giving 66 and
    // 70. Taking one ending off -psyche-psyche still leaves 71.
    for (const std::string& id :
         {std::string(""), std::string(65, 'a'), longest + "-psych", longest + "-w", longest + "-wx", longest + "x-psyche",
          longest + "-psyche-psyche", std::string("../x-psyche"), std::string("a/b-psyche")}) {
        auto r = validate_perch_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().message.starts_with("invalid perch id '" + id + "'")) << r.error().message;
    }
    // An ending alone is an agent id of its own.
    EXPECT_TRUE(validate_perch_id("-psyche"));
}
