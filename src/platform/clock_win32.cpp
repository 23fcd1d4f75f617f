#include <time.h>

#include "platform/clock.hpp"

namespace talvo {

std::optional<CalendarTime> local_time(std::int64_t epoch_secs) {
    const __time64_t t = epoch_secs;
    CalendarTime out;
    if (_localtime64_s(&out.fields, &t) == 0) {
        // The local fields read as if they were UTC, less the instant: the offset in force then,
        // daylight saving time included.
        std::tm copy = out.fields;
        const __time64_t as_utc = _mkgmtime64(&copy);
        if (as_utc == -1) return std::nullopt;
        out.utc_offset = static_cast<long>(as_utc - t);
        return out;
    }
    // The runtime breaks down no local time before 1970 (the epoch itself, west of Greenwich):
    // such an instant gets the zone's standard offset.
    _tzset();
    long west = 0;
    if (_get_timezone(&west) != 0) return std::nullopt;
    const __time64_t shifted = t - west;
    if (_gmtime64_s(&out.fields, &shifted) != 0) return std::nullopt;
    out.fields.tm_isdst = 0;
    out.utc_offset = -west;
    return out;
}

std::optional<CalendarTime> utc_time(std::int64_t epoch_secs) {
    const __time64_t t = epoch_secs;
    CalendarTime out;
    if (_gmtime64_s(&out.fields, &t) != 0) return std::nullopt;
    return out;
}

}  // namespace talvo
