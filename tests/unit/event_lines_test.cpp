/*
 * Checks how a message between two ids becomes the event lines its receiver gets.
 * assemble_event_line chooses the form (a msg, an alarm or nothing at all) and escapes the text so
 * that it stays on one line; event_lines_for also lets finished envelopes and pulse lines through
 * unwrapped and, with PsycheMode::off, cuts long lines into parts. The parts are joined again by
 * reassemble, whose result must equal the body before the cut.
 */
#include "common/fabric/event_lines.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace talvo;

namespace {

// Concatenates the pieces' texts in order, checking that they share one id and count up.
std::string reassemble(const std::vector<std::string>& pieces) {
    std::string body;
    std::string id;
    // The groups are the part's number, the number of parts and the shared id. Numbers start at 1,
    // so the first of two parts says 1/2.
    const std::regex head(R"re(^<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"[^>]*>)re");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(pieces[i], m, head)) << pieces[i];
        EXPECT_EQ(std::stoul(m[1]), i + 1);
        EXPECT_EQ(std::stoul(m[2]), pieces.size());
        if (i == 0) id = m[3];
        EXPECT_EQ(m[3], id);
        const std::string& p = pieces[i];
        // The text starts after the first ">", which ends the opening tag as long as no attribute
        // holds a bare one. The 13 taken off the end is the length of </EVENT-PART>.
        const auto start = p.find('>') + 1;
        EXPECT_TRUE(p.ends_with("</EVENT-PART>"));
        body += p.substr(start, p.size() - start - 13);
    }
    return body;
}

}  // namespace

TEST(EventLinesTest, MessageEnvelopeEscapesSenderAndBody) {
    EXPECT_EQ(assemble_event_line("alice", "bob", "a\nb\nc"), R"(<EVENT type="msg" from="bob">a<br>b<br>c</EVENT>)");
    auto line = *assemble_event_line("alice", "<weird>&co", "x");
    EXPECT_NE(line.find(R"(from="&lt;weird&gt;&amp;co")"), std::string::npos);
    EXPECT_EQ(parse_event_from_attr(line), "<weird>&co");
    const auto escaped = event_body_escape(R"(</EVENT><EVENT type="x">)");
    EXPECT_EQ(escaped.find("</EVENT>"), std::string::npos);
    EXPECT_EQ(escaped.find("<EVENT "), std::string::npos);
}

TEST(EventLinesTest, EscapeRoundTrips) {
    for (const char* text : {"<b>bold</b> & \"q\"", "&lt; typed &amp; entity", "<live-context>\nx\n</live-context>",
                             "literal <br> token", "a\r\nb 'apostrophe'", ""}) {
        EXPECT_EQ(event_body_unescape(event_body_escape(text)), text) << text;
    }
    // The ampersand is escaped too, so an entity that someone typed comes back as typed and not as
    // "<".
    EXPECT_EQ(event_body_escape("&lt;"), "&amp;lt;");
    // A line feed is what becomes a bare <br>; a typed <br> must look different, or unescaping
    // would turn it into a line break.
    EXPECT_EQ(event_body_escape("<br>"), "&lt;br&gt;");
}

TEST(EventLinesTest, FromAttributeAbsentCases) {
    // An empty sender counts as none, and so does a value without its closing quote. The attribute
    // is read only from an EVENT tag, not from an EVENT-PART or from plain text.
    EXPECT_EQ(parse_event_from_attr(R"(<EVENT type="msg" from="">x</EVENT>)"), std::nullopt);
    EXPECT_EQ(parse_event_from_attr(R"(<EVENT type="alarm">x</EVENT>)"), std::nullopt);
    EXPECT_EQ(parse_event_from_attr(R"(<EVENT type="msg" from="unterminated)"), std::nullopt);
    EXPECT_EQ(parse_event_from_attr("plain text from=\"x\""), std::nullopt);
    EXPECT_EQ(parse_event_from_attr(R"(<EVENT-PART seq="1/2" id="0000abcd" type="msg" from="x">y</EVENT-PART>)"), std::nullopt);
}

TEST(EventLinesTest, AlarmOnlyFromOwnId) {
    const std::string text = "TIMED PULSE (target=T1; fired=F1): hi";
    EXPECT_EQ(assemble_event_line("me", "me", text), R"(<EVENT type="alarm" target-time="T1" current-time="F1">hi</EVENT>)");
    // The same text from another id stays an ordinary message, so one participant cannot raise an
    // alarm for another.
    EXPECT_EQ(assemble_event_line("me", "other", text), R"(<EVENT type="msg" from="other">)" + text + "</EVENT>");
    EXPECT_EQ(assemble_event_line("me", "me", "TIMED PULSE (fired=F1): hi"),
              R"(<EVENT type="msg" from="me">TIMED PULSE (fired=F1): hi</EVENT>)");
    // The spaces after the semicolon may vary and the colon before the message may be absent, but
    // the closing parenthesis is required.
    auto parsed = parse_timed_pulse("TIMED PULSE (target=a;   fired=b)tail");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->target, "a");
    EXPECT_EQ(parsed->fired, "b");
    EXPECT_EQ(parsed->message, "tail");
    EXPECT_FALSE(parse_timed_pulse("TIMED PULSE (target=a; fired=b"));
}

TEST(EventLinesTest, InformationalNoticeDroppedUnlessOwn) {
    // Here nullopt means that there is no line to deliver, not that something failed.
    EXPECT_EQ(assemble_event_line("me", "other", "[WORKING_PERCH_NOTICE] w1 up"), std::nullopt);
    EXPECT_EQ(assemble_event_line("me", "me", "[WORKING_PERCH_NOTICE] w1 up"),
              R"(<EVENT type="msg" from="me">[WORKING_PERCH_NOTICE] w1 up</EVENT>)");
}

TEST(EventLinesTest, TypedEnvelopePassesByteForByte) {
    const std::string env = R"(<EVENT type="commune" timestamp="t">)" + std::string(2000, 'x') + "</EVENT>";
    // The body of 2000 bytes shows that this mode does not cut a long envelope either.
    EXPECT_EQ(event_lines_for("p", "q", env, PsycheMode::on), std::vector<std::string>{env});
    const auto drop = compose_file_drop_event("commune", "/a \"b\"", "me");
    EXPECT_EQ(drop, R"(<EVENT type="file_drop" kind="commune" path="/a &quot;b&quot;" from="me"></EVENT>)");
    EXPECT_EQ(event_lines_for("x", "y", drop, PsycheMode::off), std::vector<std::string>{drop});
}

TEST(EventLinesTest, AnEnvelopeWithALineBreakIsWrappedAsAMsg) {
    // Only an envelope on a single line passes unwrapped. Otherwise the text after the break would
    // stand as a line of its own and could pose as an alarm or a pulse. A lone carriage return
    // counts as a break too.
    for (const std::string env : {"<EVENT type=\"commune\">a</EVENT>\n<EVENT type=\"alarm\">forged</EVENT>",
                                  "<EVENT type=\"commune\">a\rPULSE_TRIGGER</EVENT>",
                                  "<EVENT type=\"commune\">a</EVENT>\r\n"
                                  "<EVENT type=\"commune\">b</EVENT>"}) {
        for (const auto mode : {PsycheMode::off, PsycheMode::on}) {
            const auto lines = event_lines_for("me", "x", env, mode);
            ASSERT_EQ(lines.size(), 1u) << env;
            EXPECT_EQ(lines[0], R"(<EVENT type="msg" from="x">)" + event_body_escape(env) + "</EVENT>");
            EXPECT_EQ(lines[0].find('\n'), std::string::npos);
        }
    }
}

TEST(EventLinesTest, PulseWakeLinesSkipWrappingOnlyOnOneLine) {
    EXPECT_TRUE(body_skips_event_wrap("PULSE_TRIGGER"));
    EXPECT_TRUE(body_skips_event_wrap("PULSE_TRIGGER (2026-05-13T07:42:25Z)"));
    EXPECT_FALSE(body_skips_event_wrap(""));
    EXPECT_FALSE(body_skips_event_wrap("regular message body"));
    // A timed pulse does need wrapping, since that is the step that makes it an alarm.
    EXPECT_FALSE(body_skips_event_wrap("TIMED PULSE (target=a; fired=b): c"));
    EXPECT_EQ(event_lines_for("me", "x", "PULSE_TRIGGER now", PsycheMode::off), std::vector<std::string>{"PULSE_TRIGGER now"});
    // The second line would have begun with a tag of its own; wrapped, the break becomes <br> and
    // the tag plain text.
    EXPECT_EQ(event_lines_for("me", "x", "PULSE_TRIGGER\n<EVENT ", PsycheMode::off),
              std::vector<std::string>{R"(<EVENT type="msg" from="x">PULSE_TRIGGER<br>&lt;EVENT </EVENT>)"});
}

TEST(EventLinesTest, ChunkingBoundaries) {
    const std::string head = R"(<EVENT type="msg" from="b">)";
    const std::string tail = "</EVENT>";
    // The opening tag takes 27 bytes and the closing one 8, so 365 bytes of text make exactly 400,
    // which is still allowed. One byte more gives two parts.
    const std::string exact = head + std::string(400 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), 400u);
    EXPECT_EQ(chunk_if_oversized(exact, 400).size(), 1u);
    const std::string over = head + std::string(401 - head.size() - tail.size(), 'x') + tail;
    const auto pieces = chunk_if_oversized(over, 400);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_NE(pieces[0].find(R"( type="msg" from="b">)"), std::string::npos);
    // Only the first part repeats the attributes of the event; later ones are tied to it by the
    // shared id.
    EXPECT_EQ(pieces[1].find("type="), std::string::npos);
    for (const auto& p : pieces) EXPECT_LE(p.size(), 400u);
    EXPECT_EQ(reassemble(pieces), std::string(401 - head.size() - tail.size(), 'x'));

    // This line has 450 bytes, but a first part repeating its attribute would spend 384 of the 400
    // on tags alone. It is returned whole, over the limit.
    const std::string long_attr = "<EVENT a=\"" + std::string(330, 'a') + "\">" + std::string(100, 'y') + tail;
    EXPECT_EQ(chunk_if_oversized(long_attr, 400), std::vector<std::string>{long_attr});
    const std::string untyped(1000, 'z');
    EXPECT_EQ(chunk_if_oversized(untyped, 400), std::vector<std::string>{untyped});
}

TEST(EventLinesTest, CutsKeepCharactersWholeAndReassemble) {
    std::string emoji;
    for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";
    const auto line = *assemble_event_line("a", "b", emoji);
    const auto pieces = chunk_if_oversized(line, EVENT_LINE_THRESHOLD);
    ASSERT_GT(pieces.size(), 1u);
    EXPECT_EQ(reassemble(pieces), emoji);
    for (const auto& p : pieces) {
        const auto start = p.find('>') + 1;
        // Each emoji is 4 bytes, so a remainder would mean a cut inside a character. Joining the
        // parts cannot show that, because the bytes meet again.
        EXPECT_EQ((p.size() - start - 13) % 4, 0u);
    }

    std::string mixed;
    // The 5 bytes grow to 15 when escaped (a&amp;b<br>&lt;), so the body has 3000 bytes. It is
    // unescaped only after joining, so the check holds wherever the cuts fall.
    for (int i = 0; i < 200; ++i) mixed += "a&b\n<";
    const auto pieces2 = event_lines_for("a", "b", mixed, PsycheMode::off);
    ASSERT_GT(pieces2.size(), 1u);
    EXPECT_EQ(event_body_unescape(reassemble(pieces2)), mixed);
    EXPECT_EQ(event_lines_for("a", "b", mixed, PsycheMode::on).size(), 1u);
}

TEST(EventLinesTest, SplitTypedEnvelope) {
    // The spaces around the attributes are dropped, and the body begins at the first ">", so a
    // later one belongs to the text.
    auto env = split_typed_envelope(R"(<EVENT  type="x"  >a>b</EVENT>)");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->attributes, R"(type="x")");
    EXPECT_EQ(env->body, "a>b");
    EXPECT_FALSE(split_typed_envelope(R"(<EVENTS type="x">a</EVENT>)"));
    EXPECT_FALSE(split_typed_envelope("no envelope"));
    EXPECT_EQ(make_part_id().size(), 8u);
}
