// Strict integers read from text, the one reader for numbers that come as text (command words,
// environment values, stored fields, program answers, the kernel's process and socket tables).
// It lives at the bottom layer so that every layer reads numbers by the same rules.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace talvo {

// What the reader lets stand around the digits. Callers differ on purpose: a record written by a
// person may carry a line end or blanks, a field cut out of a longer line carries none.
enum class Blanks {
    refused,  // the text is the number and nothing else
    ascii,    // the C locale's blanks (space, \t, \n, \v, \f, \r) before and after are dropped
    unicode,  // Unicode white space before and after is dropped
};

// The value of a text made only of the ASCII digits 0 to 9 (at least one; no sign, blank or base
// prefix, save the blanks that `blanks` drops) that is at most `max`; std::nullopt for anything
// else, an overflow included. Leading zeros are part of the number ("007" is 7).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                                    Blanks blanks = Blanks::refused);

// As parse_unsigned_decimal, with one optional leading '+' or '-', within the range of int64.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The value of the run of ASCII digits that the text starts with (at least one), at most `max`;
// whatever follows the run is not read. For a field at the head of the rest of a line.
std::optional<std::uint64_t> parse_leading_decimal(std::string_view text,
                                                   std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// As parse_unsigned_decimal for hexadecimal digits (0-9, a-f, A-F; no "0x" prefix, no blanks).
std::optional<std::uint64_t> parse_unsigned_hex(std::string_view text, std::uint64_t max);

}  // namespace talvo
