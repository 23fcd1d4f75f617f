// Strict decimal integers, the one reader for numbers that come as text (command words,
// environment values, stored fields, program answers).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace talvo {

// The value of a text made only of the ASCII digits 0 to 9 (at least one; no sign, blank or base
// prefix) that is at most `max`; std::nullopt for anything else, an overflow included.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// As parse_unsigned_decimal, with one optional leading '+' or '-', within the range of int64.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace talvo
