// Whole numbers from environment variables (time-outs, intervals): one routine, with the two
// choices in which readers of such variables differ named at each call.
#pragma once

#include <cstdint>

namespace talvo {

// Whether the variable's text may start with one '+' or '-'.
enum class Sign { allowed, refused };
// What a number outside the range gives: the default, or the nearer end of the range.
enum class OutOfRange { fallback, clamp };

struct NumberRange {
    std::int64_t least = 0;
    std::int64_t most = 0;
};

// The number in the environment variable `name`. Unset, empty, or anything but decimal digits
// (after a sign where `sign` allows one; no blanks, no overflow of 64 bits) gives `fallback`; a
// number outside `range` is taken as `out_of_range` says. `fallback` is returned as given.
std::int64_t env_number(const char* name, std::int64_t fallback, NumberRange range, Sign sign, OutOfRange out_of_range);

}  // namespace talvo
