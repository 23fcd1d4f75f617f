/*
 * Checks the version texts that are accepted, the numbers they give and how versions compare. One
 * table runs through both is_plain_version and parse_version, because a text can have the right
 * form and still give no value.
 */
#include "common/base/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace talvo {
namespace {

// A plain text has three parts of digits; it parses when each part also fits 32 bits.
TEST(VersionTest, PlainTextsAndTheirParts) {
    // The largest 32-bit number, 4294967295, parses. One more is still plain but gives no version,
    // so callers must check the parsed value even after a plain result.
    struct Case {
        std::string_view text;
        bool plain;
        std::optional<Version> parsed;
    } cases[] = {
        {"1.2.3", true, Version{1, 2, 3}},
        {"1.10.10", true, Version{1, 10, 10}},
        {"0.0.0", true, Version{0, 0, 0}},
        {"007.0.1", true, Version{7, 0, 1}},
        {"4294967295.0.1", true, Version{4294967295u, 0, 1}},
        {"4294967296.0.1", true, std::nullopt},
        {"1.2.99999999999999999999999", true, std::nullopt},
        {"", false, std::nullopt},
        {"1.2", false, std::nullopt},
        {"1.2.3.4", false, std::nullopt},
        {"1..3", false, std::nullopt},
        {".1.2", false, std::nullopt},
        {"1.2.", false, std::nullopt},
        {"+1.2.3", false, std::nullopt},
        {"1.2.-3", false, std::nullopt},
        {" 1.2.3", false, std::nullopt},
        {"1.2.3 ", false, std::nullopt},
        {"1.2.3a", false, std::nullopt},
        {"1.2.3-rc1", false, std::nullopt},
        {"1.2.x", false, std::nullopt},
        {"build", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_version(c.text), c.plain) << c.text;
        EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
    }
}

TEST(VersionTest, ComparesPartByPartAsNumbers) {
    // As text, "1.2.10" would come before "1.2.3", since 1 sorts before 3. As numbers, 10 is
    // greater than 3.
    EXPECT_LT(*parse_version("1.2.3"), *parse_version("1.2.10"));
    EXPECT_LT(*parse_version("1.2.10"), *parse_version("1.3.0"));
    EXPECT_LT(*parse_version("1.99.99"), *parse_version("2.0.0"));
    // Leading zeros vanish in parsing, so different texts can be equal versions.
    EXPECT_EQ(*parse_version("01.2.3"), *parse_version("1.2.3"));
}

}  // namespace
}  // namespace talvo
