/*
 * Breaks instants down with localtime_r and gmtime_r, which fill the caller's own struct instead
 * of a shared static one.
 */
#include "platform/clock.hpp"

#include <limits>

namespace talvo {
namespace {

// Where time_t has 32 bits, 2147483648 is refused here; the cast would otherwise turn it into
// another instant.
bool fits_time_t(std::int64_t secs) {
    return secs >= std::numeric_limits<std::time_t>::min() && secs <= std::numeric_limits<std::time_t>::max();
}

}  // namespace

std::optional<CalendarTime> local_time(std::int64_t epoch_secs) {
    if (!fits_time_t(epoch_secs)) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    CalendarTime out;
    if (!localtime_r(&t, &out.fields)) return std::nullopt;
    out.utc_offset = out.fields.tm_gmtoff;
    return out;
}

std::optional<CalendarTime> utc_time(std::int64_t epoch_secs) {
    if (!fits_time_t(epoch_secs)) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(epoch_secs);
    CalendarTime out;
    if (!gmtime_r(&t, &out.fields)) return std::nullopt;
    return out;
}

}  // namespace talvo
