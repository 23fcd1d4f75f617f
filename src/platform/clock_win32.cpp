#include <time.h>

#include "platform/clock.hpp"

namespace talvo {

std::optional<CalendarTime> local_time(std::int64_t epoch_secs) {
    const __time64_t t = epoch_secs;
    CalendarTime out;
    if (_localtime64_s(&out.fields, &t) != 0) return std::nullopt;
    // The local fields read as if they were UTC, less the instant: the offset in force then,
    // daylight saving time included.
    std::tm copy = out.fields;
    const __time64_t as_utc = _mkgmtime64(&copy);
    if (as_utc == -1) return std::nullopt;
    out.utc_offset = static_cast<long>(as_utc - t);
    return out;
}

std::optional<CalendarTime> utc_time(std::int64_t epoch_secs) {
    const __time64_t t = epoch_secs;
    CalendarTime out;
    if (_gmtime64_s(&out.fields, &t) != 0) return std::nullopt;
    return out;
}

}  // namespace talvo
