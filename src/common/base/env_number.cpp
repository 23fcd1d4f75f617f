/*
 * Reads the variable's text, parses it with the signed or the unsigned reader, and only then holds
 * the number against the range. Text that does not parse gives the fallback even when clamping is
 * asked for, such as "-5" where a sign is refused.
 */
#include "common/base/env_number.hpp"

#include <limits>

#include "platform/decimal.hpp"
#include "platform/env.hpp"

namespace talvo {

std::int64_t env_number(const char* name, std::int64_t fallback, NumberRange range, Sign sign,
                        OutOfRange out_of_range) {
    const auto text = env_nonempty(name);
    if (!text) return fallback;
    // Without a sign the text may name a number above INT64_MAX; it is then above the range.
    bool above = false;
    std::int64_t value = 0;
    if (sign == Sign::allowed) {
        const auto number = parse_signed_decimal(*text);
        if (!number) return fallback;
        value = *number;
    } else {
        const auto number = parse_unsigned_decimal(*text);
        if (!number) return fallback;
        above = *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!above) value = static_cast<std::int64_t>(*number);
    }
    // `above` is tested first because `value` is still 0 then: 9223372036854775808 clamps to
    // range.most.
    if (above || value > range.most) return out_of_range == OutOfRange::clamp ? range.most : fallback;
    if (value < range.least) return out_of_range == OutOfRange::clamp ? range.least : fallback;
    return value;
}

}  // namespace talvo
