// The fixed time texts of records, rows and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/base/clock.hpp"  // the now of the texts below

namespace talvo {

// Local "%Y-%m-%d %H:%M:%S", a blank, and "PST" (offset -28800 s), "PDT" (-25200 s) or "PT".
std::string format_timestamp();
// Current UTC time as "%Y-%m-%dT%H:%M:%SZ" (20 characters).
std::string now_iso_utc();
// UTC "%Y-%m-%dT%H:%M:%SZ" of UNIX seconds.
std::string format_iso_utc(std::int64_t epoch_secs);
// Local "%Y-%m-%dT%H:%M:%S%:z" of UNIX seconds (offset as "+HH:MM").
std::string format_local_iso(std::int64_t epoch_secs);
// Local "%Y-%m-%dT%H:%M:%S%:z" of now.
std::string now_local_iso();
// A short age: "{}s ago", "{}m ago", "{}h ago", "{}d ago", "{}w ago", "{}mo ago", "{}y ago".
std::string relative_time(std::int64_t then_secs, std::int64_t now_secs);
// RFC 3339 (any offset, optional fraction) to UNIX seconds; std::nullopt when it does not parse.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// As parse_rfc3339, with 0 for text that does not parse.
std::int64_t iso_to_epoch(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// True when the month is 1 to 12 and the day exists in it (29 February only in leap years).
bool is_calendar_date(std::int64_t year, int month, int day);

// A date and a time of day as a clock shows them, without an offset.
struct CivilTime {
    int year, month, day, hour, minute, second;
};
// The UNIX seconds at which the local clock shows these fields: none in a gap that a change of
// offset skips, two in an overlap that it repeats.
std::set<std::int64_t> local_instants(const CivilTime& fields);

}  // namespace talvo
