/*
 * Checks how a payload is split into a live and a project text by the elements that enclose them.
 * A table of payloads goes through parse_two_slice, which looks for both elements and trims what
 * it finds; extract_slice is then tried alone with other element names. The table also covers the
 * fallback for a payload in which neither element is complete.
 */
#include "common/fabric/envelope.hpp"

#include <gtest/gtest.h>

using namespace talvo;

namespace {

using Opt = std::optional<std::string>;

// A slice of nullopt means that the payload gives no such text, while an empty string means that
// it was given and is blank; the table keeps the two apart.
struct Case {
    const char* name;
    std::string payload;
    Opt live;
    Opt project;
};

}  // namespace

TEST(EnvelopeTest, ParseTwoSliceCases) {
    // Each slice is looked for on its own, so order does not matter and a project element nested
    // in the live one is returned as well as left in the live text. If neither element is
    // complete, the whole trimmed payload becomes the live text, even when it is empty. One
    // complete element is enough to stop that: with an unclosed live tag and a good project
    // element, live stays nullopt.
    const std::vector<Case> cases = {
        {"live only", "<live-context>\nonly live\n</live-context>", "only live", std::nullopt},
        {"project only", "<project-context>only project</project-context>", std::nullopt, "only project"},
        {"both, own lines", "<live-context>\nL body\n</live-context>\n<project-context>\nP body\n</project-context>\n",
         "L body", "P body"},
        {"project first", "<project-context>P first</project-context><live-context>L after</live-context>", "L after",
         "P first"},
        {"both empty", "<live-context></live-context><project-context></project-context>", "", ""},
        {"blank bodies", "<live-context> \n\t </live-context><project-context>\n</project-context>", "", ""},
        {"markup verbatim", "<live-context>role: <i>evolving</i>\n<details>foo</details></live-context>",
         "role: <i>evolving</i>\n<details>foo</details>", std::nullopt},
        {"no tags", "  no tags at all \xE2\x80\x94 just plain prose\n", "no tags at all \xE2\x80\x94 just plain prose",
         std::nullopt},
        {"trim ends only", "<live-context>\n\n  a\n\n  b  \n\n</live-context>", "a\n\n  b", std::nullopt},
        {"unclosed live, project found",
         "<live-context>\noops no close\n<project-context>\nproject body\n</project-context>", std::nullopt,
         "project body"},
        {"only unclosed live", "<live-context>\nbroken\n", "<live-context>\nbroken", std::nullopt},
        {"empty payload", "", "", std::nullopt},
        {"first element counts", "<live-context>one</live-context><live-context>two</live-context>", "one",
         std::nullopt},
        {"one element inside the other", "<live-context>L <project-context>P</project-context> tail</live-context>",
         "L <project-context>P</project-context> tail", "P"},
        {"tags are exact",
         "<Live-Context>x</Live-Context><live-context a=\"1\">y</live-context><live-context >z</live-context>",
         "<Live-Context>x</Live-Context><live-context a=\"1\">y</live-context><live-context >z</live-context>",
         std::nullopt},
        {"close before open is no element", "</live-context>x<live-context>", "</live-context>x<live-context>",
         std::nullopt},
        {"text around elements is dropped", "before <live-context>L</live-context> after", "L", std::nullopt},
        // Unicode white space: NBSP, ideographic space, line and paragraph separators, NEL, em space.
        {"unicode white space trimmed",
         "<live-context>\xC2\xA0\xE3\x80\x80 body \xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xE2\x80\x83</live-context>", "body",
         std::nullopt},
        // Zero-width space and the byte-order mark are not white space; a stray byte is text.
        {"not white space kept", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", std::nullopt},
        {"ill-formed bytes are text", " \xFF x \x80 ", "\xFF x \x80", std::nullopt},
    };
    for (const auto& c : cases) {
        const TwoSlice got = parse_two_slice(c.payload);
        EXPECT_EQ(got.live, c.live) << c.name;
        EXPECT_EQ(got.project, c.project) << c.name;
    }
}

TEST(EnvelopeTest, ExtractSliceTakesAnyElementName) {
    EXPECT_EQ(extract_slice("<a>\n x \n</a>", "a"), Opt("x"));
    // No fallback here: an unclosed element gives nothing, where parse_two_slice would take the
    // whole text as live.
    EXPECT_EQ(extract_slice("<a>x", "a"), std::nullopt);
    EXPECT_EQ(extract_slice("<b>x</b>", "a"), std::nullopt);
    EXPECT_EQ(extract_slice("<a></a>", "a"), Opt(""));
}
