/*
 * Turns text into bounded integers, giving no value instead of a wrapped one. Where a form allows
 * more than digits, the public readers first cut the text down by dropping blanks, a sign or
 * whatever follows the leading run. One shared loop then checks each character and the bound
 * before it adds a digit. The signed reader goes through the unsigned one, with a magnitude limit
 * that depends on the sign.
 */
#include "platform/decimal.hpp"

#include "platform/utf8.hpp"

namespace talvo {
namespace {

// The digit's value in base `radix` (10 or 16), or `radix` itself for a character that is none.
unsigned digit_value(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (radix == 16 && c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a') + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A') + 10;
    return radix;
}

std::optional<std::uint64_t> digits_value(std::string_view text, std::uint64_t max, unsigned radix) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const unsigned digit = digit_value(c, radix);
        if (digit == radix) return std::nullopt;
        // Tests the bound before multiplying, so value * radix + digit cannot overflow. With max
        // 255 and value 25, digit 5 passes as (255 - 5) / 10 is 25, while digit 6 gives 24 and is
        // refused. Checking digit > max first keeps max - digit from wrapping below zero.
        if (digit > max || value > (max - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii_blanks(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max, Blanks blanks) {
    switch (blanks) {
        case Blanks::refused:
            break;
        case Blanks::ascii:
            text = trim_ascii_blanks(text);
            break;
        case Blanks::unicode:
            text = trim_unicode_space(text);
            break;
    }
    return digits_value(text, max, 10);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    // Only one sign is dropped: "-" leaves an empty text and "+-5" leaves "-5", both refused as
    // not being digits.
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto magnitude = parse_unsigned_decimal(text, negative ? most + 1 : most);
    if (!magnitude) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*magnitude);
    // Negating in unsigned arithmetic reaches INT64_MIN without overflowing a signed value.
    return static_cast<std::int64_t>(0 - *magnitude);
}

std::optional<std::uint64_t> parse_leading_decimal(std::string_view text, std::uint64_t max) {
    // A text of digits alone gives npos, so substr keeps it whole; one without a leading digit
    // becomes empty and is refused.
    return digits_value(text.substr(0, text.find_first_not_of("0123456789")), max, 10);
}

std::optional<std::uint64_t> parse_unsigned_hex(std::string_view text, std::uint64_t max) {
    return digits_value(text, max, 16);
}

}  // namespace talvo
