// The calendar: an instant broken down into its fields, in the local time zone or in UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace talvo {

// The calendar fields of an instant (`fields` as std::tm holds them: years since 1900, months
// from 0, tm_isdst set for local time) and the offset of those fields east of UTC in seconds.
struct CalendarTime {
    std::tm fields{};
    long utc_offset = 0;
};

// The instant (seconds since the UNIX epoch) in the local time zone; nullopt when the system
// cannot break it down (out of its range).
std::optional<CalendarTime> local_time(std::int64_t epoch_secs);

// The instant in UTC (utc_offset 0); nullopt when out of the system's range.
std::optional<CalendarTime> utc_time(std::int64_t epoch_secs);

}  // namespace talvo
