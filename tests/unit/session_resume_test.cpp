/*
 * Checks the text that tells a session, after its conversation was cleared or compacted, which
 * perch it still owns. The context is built from smaller blocks and then wrapped in one line of
 * hook JSON. Expected values call the same block functions, so these tests fix the assembly and
 * not the wording of those blocks.
 */
#include "commands/session_resume.hpp"

#include <gtest/gtest.h>

#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using test::TempHome;
using test::write_text;

TEST(ReorientationTest, ListenerLineCarriesTheListenerBlock) {
    TempHome home;
    const std::string line = reorientation_line("lis", false);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The first line end found is the last character, so those inside the context must have been
    // escaped by the JSON.
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
    const auto json = parse_json_strict(line.substr(0, line.size() - 1));
    ASSERT_TRUE(json) << line;
    EXPECT_EQ(json->dump(), Json({{"hookSpecificOutput",
                                   {{"hookEventName", "SessionStart"},
                                    {"additionalContext",
                                     "<vortana-reorientation id=\"lis\" live=\"false\">\n"
                                     "Your conversation was cleared or compacted; this session still owns its "
                                     "talvo perch.\n" +
                                         active_perch_block("lis", false) + "</vortana-reorientation>"}}}})
                                .dump());
}

TEST(ReorientationTest, LivePerchWithoutListenerAddsTheOrphanWarning) {
    TempHome home;
    // The record says live, but its pid is no number; listener_alive answers false for it below,
    // and the warning block is expected.
    write_text(info_file("alpha"), R"({"talvo_id":"alpha","started":"","mode":"listen","pid":"BUSY",)"
                                   R"("session_id":"s","state":"live"})");
    EXPECT_EQ(reorientation_context("alpha", true),
              "<vortana-reorientation id=\"alpha\" live=\"true\">\n"
              "Your conversation was cleared or compacted; this session still owns its talvo perch.\n" +
                  active_perch_block("alpha", true) + orphan_warning_block("alpha") + "</vortana-reorientation>");
    EXPECT_FALSE(listener_alive("alpha"));
}

TEST(ReorientationTest, RefusedIdGivesNothing) {
    TempHome home;
    // A refused id gives an empty text and not an empty wrapper.
    EXPECT_EQ(reorientation_line("../x", true), "");
    EXPECT_EQ(reorientation_line("", false), "");
    EXPECT_EQ(perch_resume_blocks("a b", false), "");
}

TEST(ResumeBlocksTest, PsycheContextLosesTrailingBlanksOnly) {
    // The closing tag follows the text directly, while leading blanks and the inner tab stay.
    EXPECT_EQ(psyche_context_block("a", "abc\n\n"), "<psyche-context id=\"a\">\nabc</psyche-context>\n");
    EXPECT_EQ(psyche_context_block("a", "  x\ty \t\r\n"), "<psyche-context id=\"a\">\n  x\ty</psyche-context>\n");
}

}  // namespace
}  // namespace talvo
