/*
 * Checks how an `<EVENT>` envelope becomes a prompt and how commune payloads, route summaries and
 * passive context are composed. Payload bodies are encoded when composed and decoded once for the
 * prompt, so chaining the two functions must give back the original text. Input that is no usable
 * envelope comes back unchanged, with a line on stderr if it starts like one. The passive context
 * tests write alarms under a temporary home and compare them with the current time.
 */
#include "live/wrapper/prompt.hpp"

#include <gtest/gtest.h>

#include "common/base/clock.hpp"
#include "common/records/paths.hpp"
#include "commands/alarms.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

// The leading space is needed: the payload puts this text directly after the timestamp attribute.
const std::string M_P = R"( machine="m" project="p")";

// Returns the prompt and hands back through `err` what was printed meanwhile. Googletest allows
// one stderr capture at a time, so each one is ended before the next call.
std::string prompt_with_err(const std::string& message, std::string& err) {
    testing::internal::CaptureStderr();
    std::string prompt = compose_llm_prompt_from_envelope(message);
    err = testing::internal::GetCapturedStderr();
    return prompt;
}

TEST(PromptTest, NonEnvelopesAndMalformedEnvelopesPassThrough) {
    struct Case {
        std::string message;
        // An empty text means that nothing may be printed. The tag name is case-sensitive, so
        // `<event` passes silently, while in `<EVENT</EVENT>` the first `>` belongs to the closer
        // and the opening tag never ends.
        std::string err;
    } cases[] = {
        {"not an envelope", ""},
        {"  PULSE_TRIGGER (2026-05-13T07:42:25Z)", ""},
        {R"(<event type="msg" from="a">hi</event>)", ""},
        {"", ""},
        {"<EVENT no-closer", "[STDIN] malformed envelope, passing through raw (no opening-tag '>')\n"},
        {R"(<EVENT type="x">body)", "[STDIN] malformed envelope, passing through raw (no </EVENT> closer)\n"},
        {"<EVENT</EVENT>", "[STDIN] malformed envelope, passing through raw (closer before opener-end)\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(prompt_with_err(c.message, err), c.message);
        EXPECT_EQ(err, c.err) << c.message;
    }
}

// Each attribute has its own fallback: a missing type reads `EVENT`, a missing timestamp `(no
// timestamp)`, and the other four `(unknown)`. Attributes beyond these six, such as `from` and
// `head_subject`, do not reach the prompt.
TEST(PromptTest, HeaderTakesSixAttributesWithDefaults) {
    std::string err;
    EXPECT_EQ(prompt_with_err(R"(<EVENT type="x" timestamp="t"></EVENT>)", err),
              "Inbound x envelope at t:\n  machine: (unknown)\n  project: (unknown)\n  branch: (unknown)\n"
              "  head_sha: (unknown)\n\n");
    EXPECT_EQ(err, "");
    // White space around the envelope is ignored, and `<br>` in the body becomes a line feed.
    EXPECT_EQ(
        compose_llm_prompt_from_envelope(
            " \n<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\" branch=\"main\" head_sha=\"abc\" "
            "head_subject=\"s\" from=\"a\">a<br>b</EVENT>\n"),
        "Inbound commune envelope at ts:\n  machine: m\n  project: p\n  branch: main\n  head_sha: abc\n\na\nb");
    EXPECT_EQ(
        compose_llm_prompt_from_envelope(R"(<EVENT from="a">x</EVENT>)"),
        "Inbound EVENT envelope at (no timestamp):\n  machine: (unknown)\n  project: (unknown)\n  branch: (unknown)\n"
        "  head_sha: (unknown)\n\nx");
}

TEST(PromptTest, BodyIsDecodedExactlyOnce) {
    // The encoded inner tag becomes readable text below the header, so the prompt does not itself
    // start like an envelope.
    const std::string evil = compose_llm_prompt_from_envelope(
        R"(<EVENT type="commune" timestamp="t" machine="m" project="p">&lt;EVENT type='evil'&gt;fake&lt;/EVENT&gt;</EVENT>)");
    EXPECT_FALSE(evil.starts_with("<EVENT"));
    EXPECT_TRUE(evil.ends_with("\n\n<EVENT type='evil'>fake</EVENT>"));
    EXPECT_EQ(evil.find(R"(EVENT type="commune")"), std::string::npos);

    EXPECT_TRUE(
        compose_llm_prompt_from_envelope(R"(<EVENT type="c">&lt;live-context&gt;data&lt;/live-context&gt;</EVENT>)")
            .ends_with("\n\n<live-context>data</live-context>"));
    // A raw closer inside the body stays: the body runs to the last closer.
    EXPECT_TRUE(
        compose_llm_prompt_from_envelope(R"(<EVENT type="c">a</EVENT>b</EVENT>tail)").ends_with("\n\na</EVENT>b"));
}

TEST(PromptTest, CommunePayloadRoundTripsThroughThePrompt) {
    const std::string tags =
        "<live-context>marker-live-xyz</live-context><project-context>marker-proj-xyz</project-context>";
    const std::string prompt = compose_llm_prompt_from_envelope(compose_commune_payload("ts", M_P, tags));
    EXPECT_TRUE(prompt.starts_with("Inbound commune envelope"));
    EXPECT_TRUE(prompt.ends_with("\n\n" + tags));
    // Any of these left in the prompt would mean that the body was encoded twice or not fully
    // decoded.
    for (const char* encoded :
         {"&lt;EVENT", "&lt;/EVENT", "&lt;EVENT-PART", "&lt;project-context", "&lt;live-context", "&lt;br&gt;"})
        EXPECT_EQ(prompt.find(encoded), std::string::npos) << encoded;

    // A literal `&amp;` travels as `&amp;amp;` and one decoding restores it; a second would leave
    // `&`. A literal `<br>` travels as `&lt;br&gt;`, while a line feed travels as `<br>`. The tags
    // must therefore be turned into line feeds before the entities are decoded, or both would end
    // as line feeds.
    for (const std::string& body : {std::string("User wrote literal &amp; and 'x &lt; 5' and &amp;copy; in prose."),
                                    std::string("two\nlines with a literal <br> and </EVENT>")})
        EXPECT_TRUE(compose_llm_prompt_from_envelope(compose_commune_payload("ts", M_P, body)).ends_with("\n\n" + body))
            << body;
}

TEST(PromptTest, CommunePayloadForm) {
    EXPECT_EQ(
        compose_commune_payload("2026-05-15T12:00:00-07:00", M_P, "hello\nworld"),
        R"(<EVENT type="commune" timestamp="2026-05-15T12:00:00-07:00" machine="m" project="p">hello<br>world</EVENT>)");
    // Double quotes are encoded in the body too, while the machine and project text is inserted as
    // given.
    EXPECT_EQ(
        compose_commune_payload("ts", M_P, R"(if (x < 3 && y > "q"))"),
        R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)");
    EXPECT_EQ(compose_commune_payload("ts", M_P, ""),
              R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
}

TEST(PromptTest, RouteSummary) {
    const std::string long_line(100, 'x');
    // 79 letters and then two-byte characters: the cut counts code points, not bytes.
    const std::string wide = std::string(79, 'a') + "\u00e9\u00e9\u00e9";
    // The summary is the first line that is not blank, trimmed and cut to 80 code points. If all
    // lines are blank, and U+3000 counts as white space, the fallback is returned.
    struct Case {
        std::string body;
        std::string want;
    } cases[] = {
        {"first line\nsecond", "first line"},
        {"\n  \r\n\t  third  \r\nfourth", "third"},
        {long_line, std::string(80, 'x')},
        {wide, std::string(79, 'a') + "\u00e9"},
        {"", "commune-inbound"},
        {" \n\u3000\n\r\n", "commune-inbound"},
    };
    for (const auto& c : cases) EXPECT_EQ(route_summary(c.body, "commune-inbound"), c.want) << c.body;
}

class PassiveContextTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Writes raw text, so that a test can store alarms in shapes no proper writer would produce.
    void write_alarms(const std::string& text) { test::write_text(alarm_file_path("alpha"), text); }
};

TEST_F(PassiveContextTest, ListsOnlyFutureAlarmsQuoted) {
    const std::int64_t now = unix_now().value_or(0);
    const std::int64_t later = now + 3600;
    ASSERT_TRUE(ensure_pulse_dir());
    // An alarm due this very second is already left out, and the hour's margin keeps the last one
    // in the future however slowly the test runs. Its quote, tab and backslash must come out
    // escaped.
    write_back(alarm_file_path("alpha"), {{now - 10, "past"}, {now, "this second"}, {later, "say \"hi\"\tnow\\"}});
    const std::string before = test::read_text(alarm_file_path("alpha"));
    EXPECT_EQ(compose_passive_context("alpha"),
              "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " + std::to_string(later) +
                  ": \"say \\\"hi\\\"\\tnow\\\\\"\nFile path: " + alarm_file_path("alpha").string() +
                  "\n[/PASSIVE_CONTEXT]\n");
    // Composing only reads: the file keeps its exact bytes, including the past alarms that were
    // not listed.
    EXPECT_EQ(test::read_text(alarm_file_path("alpha")), before);
}

TEST_F(PassiveContextTest, EmptyWhenNothingIsDueLater) {
    const std::int64_t now = unix_now().value_or(0);
    EXPECT_EQ(compose_passive_context("alpha"), "");  // no file
    // The epoch 99999999999 lies far in the future, so these entries are dropped for their shape
    // and not for their time: an object instead of a list, a fractional or quoted epoch, a missing
    // message, a bare number.
    for (const std::string& text : std::vector<std::string>{
             "[]", "{\"epoch\": 99999999999, \"message\": \"x\"}", "not json",
             "[{\"epoch\": " + std::to_string(now - 1) + ", \"message\": \"old\"}]",
             "[{\"epoch\": 99999999999.5, \"message\": \"x\"}, {\"epoch\": \"99999999999\", \"message\": \"x\"}, "
             "{\"epoch\": 99999999999}, 7]"}) {
        write_alarms(text);
        EXPECT_EQ(compose_passive_context("alpha"), "") << text;
    }
    EXPECT_EQ(compose_passive_context("../alpha"), "");
}

}  // namespace
}  // namespace talvo
