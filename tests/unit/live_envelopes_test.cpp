/*
 * Pins the exact text of the commune and init-signoff envelopes, the labels for a slice write and
 * the reading of death notices. An envelope is one line: its body is escaped and line breaks
 * become `<br>`, and `compose_llm_prompt_from_envelope` undoes this when the prompt is made. The
 * tests therefore compare whole strings, and also send awkward text through both directions to
 * show that it returns unchanged.
 */
#include <gtest/gtest.h>

#include "live/envelopes.hpp"
#include "live/spine_notice.hpp"
#include "live/wrapper/prompt.hpp"
#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

// Starts with a space because the stamp is pasted directly behind the timestamp's closing quote.
const std::string FULL_STAMP = R"( machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello")";
const std::string BLOCKS = "CURRENT_LIVE_CONTEXT:\n(none — first commune)";

TEST(LiveEnvelopesTest, InitSignoffPayloadCarriesTheAgentsContextBlocks) {
    test::TempHome home;
    // The context already holds `&amp;`, `<br>` and a closing event tag, which must reach the
    // prompt as plain text and not be taken for the envelope's own markup.
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "notes &amp; <br> </EVENT>\nline two\n");
    const std::string payload =
        compose_init_signoff_payload("alpha", "ts", Stamp{"m", "p", {}, {}, {}}, std::string("night"));
    // The three empty stamp fields produce no attributes at all: the tag closes right after
    // `project`.
    EXPECT_TRUE(payload.starts_with(R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p">)")) << payload;
    const std::string prompt = compose_llm_prompt_from_envelope(payload);
    EXPECT_NE(prompt.find("Signoff initiated by Self\n\nCURRENT_LIVE_CONTEXT:\nnotes &amp; <br> </EVENT>\nline two"),
              std::string::npos)
        << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nFINAL COMMUNE:\nnight")) << prompt;
}

TEST(LiveEnvelopesTest, CommuneEnvelope) {
    EXPECT_EQ(
        commune_envelope("ts", FULL_STAMP, "body"),
        R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)");
    // The body is escaped here, but the stamp goes in as given, so its caller has to supply
    // finished attributes.
    EXPECT_EQ(commune_envelope("ts", R"( machine="m" project="p")", "a<b&c\nd"),
              R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a&lt;b&amp;c<br>d</EVENT>)");
}

TEST(LiveEnvelopesTest, InitSignoffForm) {
    // With no final message the section is left out entirely, heading included, instead of
    // standing there empty.
    const std::string plain = init_signoff_envelope("ts", FULL_STAMP, BLOCKS, std::nullopt);
    EXPECT_EQ(plain, "<EVENT type=\"init_signoff\" timestamp=\"ts\"" + FULL_STAMP +
                         ">Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none — first commune)</EVENT>");
    EXPECT_EQ(plain.find("FINAL COMMUNE:"), std::string::npos);

    const std::string blocks =
        "CURRENT_LIVE_CONTEXT:\nmarker line\n\nCURRENT_PROJECT_CONTEXT (name=p):\n"
        "(none — first commune in project)";
    // The final message follows the context blocks after one blank line, which is `<br><br>` in
    // the envelope.
    EXPECT_EQ(init_signoff_envelope("ts", R"( machine="m" project="p")", blocks, "shutting down for the night"),
              R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p">Signoff initiated by Self<br><br>)"
              "CURRENT_LIVE_CONTEXT:<br>marker line<br><br>CURRENT_PROJECT_CONTEXT (name=p):<br>"
              "(none — first commune in project)<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>");
}

TEST(LiveEnvelopesTest, InitSignoffBodyReachesThePsycheUnchanged) {
    const std::string tricky = "&amp; and <br> and </EVENT> and\na second line";
    const std::string blocks = "CURRENT_LIVE_CONTEXT:\n" + tricky;
    const std::string envelope = init_signoff_envelope("ts", FULL_STAMP, blocks, tricky);
    EXPECT_EQ(envelope.find('\n'), std::string::npos);
    // The closing tag is 8 characters long. Finding the first one at size minus 8 proves that the
    // copies inside the body were escaped and cannot end the envelope early.
    EXPECT_EQ(envelope.find("</EVENT>"), envelope.size() - 8);
    // Escaping `&` as well is what makes this reversible: a literal `<br>` travels as `&lt;br&gt;`
    // and stays apart from a real line break, and `&amp;` travels as `&amp;amp;`.
    EXPECT_TRUE(compose_llm_prompt_from_envelope(envelope).ends_with("\n\nSignoff initiated by Self\n\n" + blocks +
                                                                     "\n\nFINAL COMMUNE:\n" + tricky));
}

TEST(LiveEnvelopesTest, SliceStateLabels) {
    EXPECT_EQ(slice_state_label(SliceWriteState::written()), "written");
    EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_slice()), "skipped(no-slice)");
    EXPECT_EQ(slice_state_label(SliceWriteState::skipped_no_project_name()), "skipped(no-project-name)");
    EXPECT_EQ(slice_state_label(SliceWriteState::io_error("disk full")), "io-error(disk full)");
}

// The notice must open the message or the body of its event envelope, with a space after the
// colon. The id ends at a line break or at the closing tag, and what was cut out must be a valid
// id in full: `a.b` and `two words` give nothing, not a shortened `a` or `two`.
TEST(LiveEnvelopesTest, DeathNotices) {
    struct Case {
        std::string message;
        std::optional<std::string_view> want;
    } cases[] = {
        {"PSYCHE_DEAD: ", std::nullopt},
        {R"(<EVENT type="msg" from="t">hello world</EVENT>)", std::nullopt},
        {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {R"(<EVENT type="msg" from="touch-1">PSYCHE_DEAD: alpha_2-psyche</EVENT>)", "alpha_2-psyche"},
        {"PSYCHE_DEAD: a.b", std::nullopt},
        {"PSYCHE_DEAD: ../etc", std::nullopt},
        {"PSYCHE_DEAD: two words", std::nullopt},
        {"PSYCHE_DEAD:alpha-psyche", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_psyche_dead_id(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace talvo
