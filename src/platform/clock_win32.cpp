#include <time.h>

#include <chrono>

#include "platform/clock.hpp"

namespace talvo {
namespace {

// The calendar fields of seconds since the epoch read as UTC, for any instant of the proleptic
// Gregorian calendar (the runtime's own breakdown refuses instants before 1970).
std::optional<std::tm> breakdown(std::int64_t secs) {
    using namespace std::chrono;
    constexpr std::int64_t LIMIT = 1LL << 40;  // about 35000 years either way
    if (secs < -LIMIT || secs > LIMIT) return std::nullopt;
    const sys_seconds instant{seconds{secs}};
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    std::tm out{};
    out.tm_year = static_cast<int>(date.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    out.tm_hour = static_cast<int>(time.hours().count());
    out.tm_min = static_cast<int>(time.minutes().count());
    out.tm_sec = static_cast<int>(time.seconds().count());
    out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return out;
}

// The fields read as UTC, back to seconds since the epoch.
std::int64_t as_utc_seconds(const std::tm& fields) {
    using namespace std::chrono;
    const sys_days day{year{fields.tm_year + 1900} / month{static_cast<unsigned>(fields.tm_mon + 1)} /
                       static_cast<unsigned>(fields.tm_mday)};
    return day.time_since_epoch().count() * 86400LL + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
}

}  // namespace

std::optional<CalendarTime> local_time(std::int64_t epoch_secs) {
    const __time64_t t = epoch_secs;
    CalendarTime out;
    if (_localtime64_s(&out.fields, &t) == 0) {
        // The local fields read as if they were UTC, less the instant: the offset in force then,
        // daylight saving time included.
        out.utc_offset = static_cast<long>(as_utc_seconds(out.fields) - epoch_secs);
        return out;
    }
    // The runtime breaks down no local time before 1970 (the epoch itself, west of Greenwich):
    // such an instant gets the zone's standard offset.
    _tzset();
    const long west = _timezone;
    const auto fields = breakdown(epoch_secs - west);
    if (!fields) return std::nullopt;
    out.fields = *fields;
    out.fields.tm_isdst = 0;
    out.utc_offset = -west;
    return out;
}

std::optional<CalendarTime> utc_time(std::int64_t epoch_secs) {
    const auto fields = breakdown(epoch_secs);
    if (!fields) return std::nullopt;
    CalendarTime out;
    out.fields = *fields;
    return out;
}

}  // namespace talvo
