/*
 * Pins how JSON text is read, written and picked apart by typed getters. The strict reader refuses
 * a document with a repeated key, while the lenient one gives up just the array element around it,
 * and both word syntax errors alike. Parsed values then go either to the writers, which keep key
 * order, or to getters that return a value or an error naming the struct passed in. The tests
 * share no state, so each builds its own document.
 */
#include "common/base/json.hpp"

#include <gtest/gtest.h>

using namespace talvo;

// The third text hides its repeat in an object inside an object inside an array, so a check of the
// top level or of direct members would miss it.
TEST(JsonTest, DuplicateKeyAnywhereMakesTheDocumentUnreadable) {
    for (const char* text : {R"({"a":1,"a":2})", R"({"outer":{"k":1,"k":1}})", R"([{"x":1},{"y":{"z":1,"z":2}}])"}) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().message.find("duplicate field"), std::string::npos) << parsed.error().message;
    }
    // The same key in sibling or nested objects is not a duplicate.
    EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
}

TEST(JsonTest, TheLenientReadDropsOnlyTheArrayElementThatHoldsADuplicatedKey) {
    struct Case {
        const char* text;
        const char* kept;  // compact form, or nullptr when the document is refused
    };
    // The innermost array around the repeat loses its element. In the first text
    // `{"b":{"c":1,"c":2}}` goes whole although the repeat sits one object deeper, and 2 stays. In
    // the second, `[{"x":0,"x":1}]` becomes `[]` but keeps its place in `n`. With no array around
    // it, as under `o`, there is nothing to drop and the document is refused; the unclosed last
    // text is refused for its syntax.
    for (const Case& c : {Case{R"([{"a":1},{"a":1,"a":2},{"b":{"c":1,"c":2}},2])", R"([{"a":1},2])"},
                          {R"({"list":[{"k":1},{"k":1,"k":1}],"n":[[{"x":0,"x":1}],[3]]})",
                           R"({"list":[{"k":1}],"n":[[],[3]]})"},
                          {R"([{"a":[1,2],"a":[]}])", "[]"},
                          {R"({"a":1,"a":2})", nullptr},
                          {R"({"o":{"k":1,"k":2},"l":[]})", nullptr},
                          {R"([{"a":1})", nullptr}}) {
        const auto parsed = parse_json_dropping_duplicates(c.text);
        if (!c.kept) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(dump_compact(*parsed), c.kept) << c.text;
    }
}

TEST(JsonTest, SyntaxErrorsAndTrailingGarbageAreRefusedInTheSystemsOwnWords) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions count from 1. In `not json` the n could begin `null`, so the fault is the o at
    // byte 2. `{"a":1}` is 7 bytes long, so a second value right after it is refused at byte 8,
    // and the x behind a blank at byte 9. Text that ends early reports its whole length, 11 for
    // the unclosed array.
    for (const Case& c : {Case{"", "not JSON: empty"},
                          {" \n", "not JSON: empty"},
                          {"not json", "not JSON at byte 2"},
                          {"{", "not JSON: it ends early, at byte 1"},
                          {R"({"ids":["a")", "not JSON: it ends early, at byte 11"},
                          {R"({"a":1} x)", "not JSON at byte 9"},
                          {R"({"a":1}{})", "not JSON at byte 8"},
                          {"{'a':1}", "not JSON at byte 2"},
                          {"\"\xFF\"", "not JSON at byte 2"},
                          {"[1e999]", "not JSON: a number out of range"}}) {
        // Both readers must give the same words, so a caller can switch between them without its
        // messages changing.
        for (const auto& parsed : {parse_json_strict(c.text), parse_json_dropping_duplicates(c.text)}) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().message, c.message) << c.text;
        }
    }
    // What the library throws outside of parsing is worded too.
    try {
        (void)Json(5).get<std::string>();
        // Reached only when the number was handed out as text without a throw.
        FAIL();
    } catch (const Json::exception& e) {
        EXPECT_EQ(json_error_text(e), "a JSON value of an unexpected shape");
    }
}

TEST(JsonTest, ObjectsKeepTheirKeyOrderThroughReadAndWrite) {
    auto parsed = parse_json_strict(R"({"zeta":1, "alpha":2, "mid":{"b":1,"a":2}})");
    ASSERT_TRUE(parsed);
    (*parsed)["new"] = true;
    // A sorted object would put `alpha` first. A member added after parsing goes to the end.
    EXPECT_EQ(dump_compact(*parsed), R"({"zeta":1,"alpha":2,"mid":{"b":1,"a":2},"new":true})");
}

TEST(JsonTest, PrettyFormUsesTwoBlanksAndNoFinalLineFeed) {
    Json j = Json::object();
    j["s"] = "x";
    j["n"] = 3;
    EXPECT_EQ(dump_pretty(j), "{\n  \"s\": \"x\",\n  \"n\": 3\n}");
}

TEST(JsonTest, WritersReplaceBytesThatAreNotUtf8InsteadOfThrowing) {
    Json j = Json::object();
    // The literal is split because a hex escape takes every hex digit that follows: unsplit,
    // `\xFFb` would be read as one escape. The expected text below is split for the same reason.
    j["bad"] = std::string(
        "a\xFF"
        "b");
    // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay.
    EXPECT_EQ(dump_compact(j),
              "{\"bad\":\"a\xEF\xBF\xBD"
              "b\"}");
    EXPECT_NO_THROW(dump_pretty(j));
}

TEST(JsonTest, TypedGettersCheckTypesExactly) {
    // `max` is the largest 32-bit value and `big` is one more, so together they test both sides of
    // the limit.
    auto doc = parse_json_strict(R"({"s":"text","n":7,"neg":-1,"big":4294967296,"frac":1.5,"t":true,"z":null,
                                    "sn":"7","max":4294967295})");
    ASSERT_TRUE(doc);
    const Json& j = *doc;
    EXPECT_EQ(json_string(j, "s", "struct T").value(), "text");
    EXPECT_FALSE(json_string(j, "n", "struct T"));
    EXPECT_EQ(json_u32(j, "n", "struct T").value(), 7u);
    EXPECT_EQ(json_u32(j, "max", "struct T").value(), 4294967295u);
    // Nothing is converted or cut to fit: digits in a text, a negative, 2^32, a fraction, a
    // boolean and null are all errors.
    for (const char* key : {"sn", "neg", "big", "frac", "t", "z", "s"})
        EXPECT_FALSE(json_u32(j, key, "struct T")) << key;
    EXPECT_EQ(json_u64(j, "big", "struct T").value(), 4294967296u);
    EXPECT_FALSE(json_u64(j, "neg", "struct T"));
    EXPECT_FALSE(json_u64(j, "frac", "struct T"));
    EXPECT_EQ(json_opt_bool(j, "t", "struct T").value(), std::optional<bool>(true));
    EXPECT_FALSE(json_opt_bool(j, "n", "struct T"));
}

TEST(JsonTest, MissingRequiredMemberIsNamedInTheError) {
    auto doc = parse_json_strict("{}");
    ASSERT_TRUE(doc);
    auto s = json_string(*doc, "talvo_id", "struct InfoJson");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "missing field `talvo_id` in struct InfoJson");
    EXPECT_FALSE(json_u32(*doc, "gen", "struct T"));
    EXPECT_FALSE(json_u64(*doc, "gen", "struct T"));
}

TEST(JsonTest, NullOrMissingOptionalMemberIsAbsent) {
    // Absence is a success that holds no value, whereas a member of the wrong type is an error, so
    // a caller can tell the two apart.
    auto doc = parse_json_strict(R"({"a":null,"b":"x","c":5})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json_opt_string(*doc, "a", "struct T").value(), std::nullopt);
    EXPECT_EQ(json_opt_string(*doc, "missing", "struct T").value(), std::nullopt);
    EXPECT_EQ(json_opt_string(*doc, "b", "struct T").value(), std::optional<std::string>("x"));
    EXPECT_FALSE(json_opt_string(*doc, "c", "struct T"));
    EXPECT_EQ(json_opt_u32(*doc, "a", "struct T").value(), std::nullopt);
    EXPECT_EQ(json_opt_u32(*doc, "c", "struct T").value(), std::optional<std::uint32_t>(5));
    EXPECT_FALSE(json_opt_u32(*doc, "b", "struct T"));
    EXPECT_EQ(json_opt_bool(*doc, "a", "struct T").value(), std::nullopt);
}

TEST(JsonTest, RequireObjectRefusesOtherValues) {
    EXPECT_TRUE(json_require_object(Json::object(), "struct T"));
    for (const char* text : {"[]", "1", "\"s\"", "null"}) {
        auto ok = json_require_object(parse_json_strict(text).value(), "struct T");
        ASSERT_FALSE(ok) << text;
        EXPECT_NE(ok.error().message.find("struct T"), std::string::npos);
    }
}
