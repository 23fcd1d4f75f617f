/*
 * Pins how text becomes a number: decimal with and without a sign, a leading run of digits,
 * hexadecimal, and a number read from an environment variable. The parsers give no value for bad
 * text or a result out of bounds, and the tables sit close to those limits. The environment reader
 * gives a number in every row instead, so its table shows which default or limit takes the place
 * of a bad value.
 */
#include "platform/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/base/env_number.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
// Kept in 64 bits because it serves as the bound passed to parsers whose results are 64 bits wide.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

TEST(DecimalTest, UnsignedTakesDigitsOnlyUpToItsBound) {
    // Overflow has to be caught before it wraps. 18446744073709551616 would wrap to 0, and
    // 99999999999999999999 to 7766279631452241919, both of which look like valid results under the
    // largest bound. Leading zeros are harmless: `007` is 7.
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", U64_MAX, 0},
        {"007", U64_MAX, 7},
        {"18446744073709551615", U64_MAX, U64_MAX},
        {"18446744073709551616", U64_MAX, std::nullopt},
        {"99999999999999999999", U64_MAX, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"7", 5, std::nullopt},  // a single digit above a small bound
        {"5", 5, 5},
        {"", U64_MAX, std::nullopt},
        {"+1", U64_MAX, std::nullopt},
        {"-1", U64_MAX, std::nullopt},
        {" 1", U64_MAX, std::nullopt},
        {"1 ", U64_MAX, std::nullopt},
        {"1s", U64_MAX, std::nullopt},
        {"0x10", U64_MAX, std::nullopt},
        {"1_000", U64_MAX, std::nullopt},
        {"\xd9\xa3", U64_MAX, std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << c.text;
}

TEST(DecimalTest, SignedTakesOneSignAndTheWholeRange) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only behind a minus. Code that parses the digits as a positive `int64_t` and then negates
    // would lose the lowest value.
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"-0", 0},
        {"9223372036854775807", I64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", I64_MIN},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1-", std::nullopt},
        {" -1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.want) << c.text;
}

// Blanks around the digits are refused unless the caller names which ones it drops; a blank
// inside the number is never dropped.
TEST(DecimalTest, BlanksAroundTheDigitsAreDroppedOnlyWhenAsked) {
    // The no-break space literal is split in two because a hexadecimal escape takes in every
    // hexadecimal digit after it, so `\xa0` would swallow the `42`. Dropping blanks loosens
    // nothing else: ` +42` is still refused for its sign, and 4294967296 is one above the bound.
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> refused, ascii, unicode;
    } cases[] = {
        {"42", 42, 42, 42},
        {" 42\n", std::nullopt, 42, 42},
        {"\t\v\f\r42\r\n", std::nullopt, 42, 42},
        {"\xc2\xa0"
         "42",
         std::nullopt, std::nullopt, 42},                    // a no-break space
        {"42\xe3\x80\x80", std::nullopt, std::nullopt, 42},  // an ideographic space
        {"4 2", std::nullopt, std::nullopt, std::nullopt},
        {" ", std::nullopt, std::nullopt, std::nullopt},
        {" +42", std::nullopt, std::nullopt, std::nullopt},
        {" 4294967296 ", std::nullopt, std::nullopt, std::nullopt},  // above the bound of 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned_decimal(c.text, U32_MAX, Blanks::refused), c.refused) << c.text;
        EXPECT_EQ(parse_unsigned_decimal(c.text, U32_MAX, Blanks::ascii), c.ascii) << c.text;
        EXPECT_EQ(parse_unsigned_decimal(c.text, U32_MAX, Blanks::unicode), c.unicode) << c.text;
    }
}

TEST(DecimalTest, LeadingRunAndHexadecimal) {
    // The run ends at the first character that is no digit, and the rest is ignored, but the text
    // must start with a digit. A run above the bound gives no value; it is not cut to a shorter
    // number that fits.
    const std::pair<std::string_view, std::optional<std::uint64_t>> leading[] = {
        {"123 456 789", 123},
        {"7", 7},
        {"0042x", 42},
        {"4294967295 1", U32_MAX},
        {"4294967296 1", std::nullopt},
        {" 1", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : leading) EXPECT_EQ(parse_leading_decimal(text, U32_MAX), want) << text;

    // Digits of both cases are taken, without a prefix. The bound applies to the value: `10000` is
    // 65536, one above 0xFFFF, while the leading zero of `0100007F` costs nothing.
    struct Hex {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } hex[] = {
        {"0100007F", U32_MAX, 0x0100007F}, {"1f90", 0xFFFF, 0x1F90},        {"FFFF", 0xFFFF, 0xFFFF},
        {"10000", 0xFFFF, std::nullopt},   {"0x10", U32_MAX, std::nullopt}, {"1G", U32_MAX, std::nullopt},
        {"", U32_MAX, std::nullopt},       {"-1", U32_MAX, std::nullopt},   {" 1", U32_MAX, std::nullopt},
    };
    for (const auto& c : hex) EXPECT_EQ(parse_unsigned_hex(c.text, c.max), c.want) << c.text;
}

// The two rules in use: a signed text whose out-of-range value gives the default, and a digits-only
// text whose out-of-range value is clamped. Both give the default for text that is no number.
TEST(EnvNumberTest, SignAndOutOfRangeRulesAreTheCallersChoice) {
    constexpr const char* VAR = "TALVO_ENV_NUMBER_TEST";
    struct Case {
        std::optional<std::string> text;
        // Expected results for a default of 30 and a range of 1 to 100. `0` gives 30 by the first
        // rule and 1 by the second; `101` gives 30 and 100. `-5` gives 30 in both, but for
        // different reasons: out of range in the first, no number in the second.
        std::int64_t fallback_rule, clamp_rule;
    } cases[] = {
        {std::nullopt, 30, 30},
        {"", 30, 30},
        {"5", 5, 5},
        {"+5", 5, 30},
        {"-5", 30, 30},
        {"0", 30, 1},
        {"100", 100, 100},
        {"101", 30, 100},
        {"9223372036854775808", 30, 100},  // above int64, still digits
        {"18446744073709551616", 30, 30},  // above 64 bits: no number
        {" 5", 30, 30},
        {"5s", 30, 30},
    };
    for (const auto& c : cases) {
        // Made anew for each row, and both calls below read the variable while it is in place.
        test::ScopedEnv env(VAR, c.text);
        // Keeps an unset variable apart from an empty one in a failure message.
        const auto shown = c.text.value_or("(unset)");
        EXPECT_EQ(env_number(VAR, 30, {1, 100}, Sign::allowed, OutOfRange::fallback), c.fallback_rule) << shown;
        EXPECT_EQ(env_number(VAR, 30, {1, 100}, Sign::refused, OutOfRange::clamp), c.clamp_rule) << shown;
    }
}

}  // namespace
}  // namespace talvo
