/*
 * Holds the recognisers of control texts to tables of inputs and expected results: the sign-off
 * predicate, the UUID check, the parsers of the fire line and of the file-drop event, and two
 * attribute readers. Each table is walked by a loop that prints the input when a row fails. Many
 * inputs come from the program's own composers, so a change of format on the writing side alone
 * shows up here, while the hand-written ones pin what a reader tolerates or refuses.
 */
#include "common/live/control_texts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/fabric/event_lines.hpp"

namespace talvo {
namespace {

using Attrs = std::map<std::string, std::string>;

// Groups of 8-4-4-4-12 digits, 36 characters in all. Refusal rows are cut from it: `U.substr(1)`
// has 35 characters and `U + "0"` has 37.
const std::string U = "12345678-1234-1234-1234-123456789012";

// Nothing is put between the prefix and `prior`, so the prefix has to end exactly where that value
// starts. The values go in unchecked, which lets the refusal rows build malformed lines with it
// too.
std::string fire(std::string_view prior, std::string_view forward, std::string_view source) {
    return std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + std::string(prior) + " forward_to_self=" + std::string(forward) +
           " source=" + std::string(source);
}

TEST(ControlTextsTest, InitSignoffPredicate) {
    // The type matches in either case, the timestamp's content plays no part, and an envelope
    // nested in a `msg` event still counts.
    const std::string truthy[] = {
        R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self</EVENT>)",
        R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>night night</EVENT>)",
        R"(<EVENT type="INIT_SIGNOFF" timestamp="...">body</EVENT>)",
        R"(<EVENT type="msg" from="x"><EVENT type="init_signoff" timestamp="t">body</EVENT></EVENT>)",
    };
    for (const auto& text : truthy) EXPECT_TRUE(is_init_signoff_envelope(text)) << text;
    // Naming the type is not enough: it has to be the type of a real tag. Prose, the bare word
    // with no tag, and a tag escaped as `&lt;EVENT` stay false, as does a file drop of kind
    // `signoff`, which is a different event.
    const std::string falsy[] = {
        "init_signoff is the message that tears down the wrapper",
        "discussion of drain_stale_init_signoffs and its three call sites",
        R"(<EVENT type="echo_commune" timestamp="t">we talked about init_signoff and &quot;init_signoff&quot;</EVENT>)",
        R"(<EVENT type="msg" from="a">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; for documentation</EVENT>)",
        R"(<EVENT type="msg" from="someone">hello world</EVENT>)",
        "INIT_SIGNOFF (ts): body",
        R"(<EVENT type="latent signoff" timestamp="t">body</EVENT>)",
        compose_file_drop_event("signoff", "/home/u/.claude/a-signoff.md", "a"),
        "",
    };
    for (const auto& text : falsy) EXPECT_FALSE(is_init_signoff_envelope(text)) << text;
}

TEST(ControlTextsTest, UuidShape) {
    EXPECT_TRUE(is_uuid_shape(U));
    EXPECT_TRUE(is_uuid_shape("ABCDEF12-3456-789A-BCDE-F12345678901"));
    // The third text is the subtle one: its groups are 9-3-4-4-12, so the length is still 36 and
    // only a hyphen is out of place. A check of length and characters alone would let it through.
    // The fourth fails on `g`, which is no hexadecimal digit.
    for (const std::string& bad :
         {U.substr(1), U + "0", std::string("123456781-234-1234-1234-12345678901a"),
          std::string("1234567g-1234-1234-1234-123456789012"), std::string("not-a-uuid"), std::string()})
        EXPECT_FALSE(is_uuid_shape(bad)) << bad;
}

TEST(ControlTextsTest, FireParserAccepts) {
    const std::string upper = "ABCDEF12-3456-789A-BCDE-F12345678901";
    // The keyword may be in lower case, fields may come in any order, runs of spaces and a
    // no-break space separate them, and an unknown field such as `extra=x=y` is skipped. The UUID
    // comes back in the case it was written in.
    struct Case {
        std::string text;
        FireEchoCommuneNow want;
    } cases[] = {
        {fire(U, "true", "clear"), {U, true, "clear"}},
        {fire(U, "true", "compact"), {U, true, "compact"}},
        {fire(U, "false", "clear"), {U, false, "clear"}},
        {event_lines_for("a-psyche", "a", fire(U, "true", "clear"), PsycheMode::on).at(0), {U, true, "clear"}},
        {"fire_echo_commune_now prior_session=" + U + " forward_to_self=true source=clear", {U, true, "clear"}},
        {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + U + "  forward_to_self=true\u00a0source=clear", {U, true, "clear"}},
        {"FIRE_ECHO_COMMUNE_NOW source=compact extra=x=y prior_session=" + U + " forward_to_self=true",
         {U, true, "compact"}},
        {fire(upper, "true", "clear"), {upper, true, "clear"}},
    };
    for (const auto& c : cases) {
        const auto got = parse_fire_echo_commune_now(c.text);
        // Must stop the test here, since the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ControlTextsTest, FireParserRefuses) {
    // Every one of the three fields is required, and values are matched exactly: `True` fails
    // although the keyword ignores case. A second `source=bogus` spoils a line whose first source
    // was good, so a parser that stops at the first match would fail this row.
    const std::string refused[] = {
        fire("not-a-uuid", "true", "clear"),
        fire(U.substr(1), "true", "clear"),
        fire(U + "0", "true", "clear"),
        fire("123456781-234-1234-1234-12345678901a", "true", "clear"),
        "FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear",
        "FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " source=clear",
        "FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " forward_to_self=true",
        fire(U, "true", "neither_clear_nor_compact"),
        fire(U, "yes", "clear"),
        fire(U, "True", "clear"),
        fire(U, "true", "clear") + " source=bogus",
        "prior_session=" + U + " forward_to_self=true source=clear",
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_fire_echo_commune_now(text).has_value()) << text;
}

TEST(ControlTextsTest, FileDropParser) {
    // A drop needs a lower-case kind of `commune` or `signoff`, a path under `.claude` whose name
    // ends in that kind, and the closing tag. The path with `..` has the right folder and ending
    // but resolves to `/tmp/x-commune.md`, so it is refused. `subkind` must not be taken for
    // `kind`, and a `&` in a path survives composing and parsing.
    struct Case {
        std::string text;
        std::optional<FileDrop> want;
    } cases[] = {
        {compose_file_drop_event("commune", "C:/Users/u/.claude/a-commune.md", "a"),
         FileDrop{"commune", "C:/Users/u/.claude/a-commune.md"}},
        {compose_file_drop_event("signoff", "C:/Users/u/.claude/a-signoff.md", "a"),
         FileDrop{"signoff", "C:/Users/u/.claude/a-signoff.md"}},
        {R"(<event type="file_drop" kind="commune" path="/h/.claude/a-commune.md" from="a"></event>)",
         FileDrop{"commune", "/h/.claude/a-commune.md"}},
        {R"(<EVENT type="file_drop" subkind="signoff" kind="commune" path="/h/.claude/a-commune.md"></EVENT>)",
         FileDrop{"commune", "/h/.claude/a-commune.md"}},
        {compose_file_drop_event("commune", "/h/.claude/&b-commune.md", "a"),
         FileDrop{"commune", "/h/.claude/&b-commune.md"}},
        {compose_file_drop_event("commune", "/somewhere/a-commune.md", "a"), std::nullopt},
        {compose_file_drop_event("commune", "/home/me/.claude/wrong-name.md", "a"), std::nullopt},
        {compose_file_drop_event("rogue", "/home/me/.claude/a-rogue.md", "a"), std::nullopt},
        {compose_file_drop_event("Commune", "/home/me/.claude/a-Commune.md", "a"), std::nullopt},
        {compose_file_drop_event("", "/home/me/.claude/a-commune.md", "a"), std::nullopt},
        {compose_file_drop_event("commune", "", "a"), std::nullopt},
        {compose_file_drop_event("commune", "/home/me/.claude/../../../tmp/x-commune.md", "a"), std::nullopt},
        {R"(<EVENT type="file_drop" kind="commune" path="/h/.claude/a-commune.md" from="a">)", std::nullopt},
        {R"(<EVENT  type="file_drop" kind="commune" path="/h/.claude/a-commune.md" from="a"></EVENT>)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_file_drop_event(c.text), c.want) << c.text;
}

TEST(ControlTextsTest, OpeningTagReader) {
    // Reading ends at the first malformed attribute and keeps what came before: after
    // `timestamp=t` the well-formed `machine` is lost too. Entities are decoded once, so
    // `&amp;lt;` becomes `&lt;` and not `<`. A repeated name keeps its last value, and an empty
    // value is kept.
    struct Case {
        std::string tag;
        Attrs want;
    } cases[] = {
        {R"(<EVENT type="commune" timestamp="t" machine="m" project="p")",
         {{"type", "commune"}, {"timestamp", "t"}, {"machine", "m"}, {"project", "p"}}},
        {"<EVENT", {}},
        {R"(<EVENT type="a" timestamp=t machine="m")", {{"type", "a"}}},
        {R"(<EVENT type="a" machine="m" project="p)", {{"type", "a"}, {"machine", "m"}}},
        {R"(<EVENT type='a' machine="m")", {}},
        {R"(<EVENT note="&amp;lt;" who="it&apos;s" e="")", {{"note", "&lt;"}, {"who", "it's"}, {"e", ""}}},
        {R"(<EVENT type="a" type="b")", {{"type", "b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_attrs(c.tag), c.want) << c.tag;
}

TEST(ControlTextsTest, AttributeValueReader) {
    // Differs from the opening-tag reader in two ways: `&apos;` stays as written, and an empty
    // value counts as absent. The name must match whole and in case, so `subkind` is passed over
    // to reach a later `kind`.
    struct Case {
        std::string header;
        std::string name;
        std::optional<std::string> want;
    } cases[] = {
        {R"(<EVENT kind="a&amp;lt;b" path="x")", "kind", "a&lt;b"},
        {R"(<EVENT kind="it&apos;s")", "kind", "it&apos;s"},
        {R"(<EVENT kind="&lt;&gt;&quot;")", "kind", "<>\""},
        {R"(kind="first" path="p")", "kind", "first"},
        {R"(<EVENT subkind="no" kind="yes")", "kind", "yes"},
        {R"(<EVENT subkind="no")", "kind", std::nullopt},
        {R"(<EVENT kind=yes path="p")", "kind", std::nullopt},
        {R"(<EVENT kind="unterminated)", "kind", std::nullopt},
        {R"(<EVENT kind="")", "kind", std::nullopt},
        {R"(<EVENT KIND="x")", "kind", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_attr_value(c.header, c.name), c.want) << c.header;
}

}  // namespace
}  // namespace talvo
