#include "common/base/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace talvo {
namespace {

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();

TEST(DecimalTest, UnsignedTakesDigitsOnlyUpToItsBound) {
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

}  // namespace
}  // namespace talvo
