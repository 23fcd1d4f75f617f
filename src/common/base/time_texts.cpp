/*
 * Turns UNIX seconds into time texts, and date and time fields back into UNIX seconds. The texts
 * go through a broken-down time and strftime_text. The way back rests on days_from_civil, which
 * checks nothing itself: parse_rfc3339 calls is_calendar_date first, while local_instants compares
 * its results with the local clock afterwards. A clock that cannot be read counts as second 0.
 */
#include "common/base/time_texts.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "platform/decimal.hpp"
#include "platform/clock.hpp"

namespace talvo {
namespace {

// The local fields of the instant; all zero (offset 0) when the system cannot break it down.
CalendarTime local_fields(std::int64_t secs) { return local_time(secs).value_or(CalendarTime{}); }

std::string strftime_text(const std::tm& tm, const char* pattern) {
    char buf[128];
    // strftime returns 0 when the result does not fit, and the buffer is then unusable; building
    // from n gives an empty text.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// "+HH:MM" from an offset in seconds east of UTC.
std::string colon_offset(long gmtoff) {
    const char sign = gmtoff < 0 ? '-' : '+';
    // The sign is taken off first because / and % would carry it into both parts. -12600 gives 3
    // and 1800 / 60 = 30, so "-03:30".
    const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
    return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

}  // namespace

std::string format_timestamp() {
    const CalendarTime local = local_fields(unix_now().value_or(0));
    const char* label = local.utc_offset == -28800 ? "PST" : local.utc_offset == -25200 ? "PDT" : "PT";
    return strftime_text(local.fields, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string format_iso_utc(std::int64_t epoch_secs) {
    const CalendarTime utc = utc_time(epoch_secs).value_or(CalendarTime{});
    return strftime_text(utc.fields, "%Y-%m-%dT%H:%M:%SZ");
}

std::string now_iso_utc() { return format_iso_utc(unix_now().value_or(0)); }

std::string format_local_iso(std::int64_t epoch_secs) {
    const CalendarTime local = local_fields(epoch_secs);
    return strftime_text(local.fields, "%Y-%m-%dT%H:%M:%S") + colon_offset(local.utc_offset);
}

std::string now_local_iso() { return format_local_iso(unix_now().value_or(0)); }

std::string relative_time(std::int64_t then_secs, std::int64_t now_secs) {
    std::int64_t delta = 0;
    // Overflow needs operands of opposite sign, so comparing them tells which end of the range to
    // take.
    if (__builtin_sub_overflow(now_secs, then_secs, &delta))
        delta = now_secs > then_secs ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    // A time in the future reads as "0s ago".
    if (delta < 0) delta = 0;
    struct Row {
        std::int64_t below;
        std::int64_t unit;
        const char* suffix;
    };
    // The limits must rise, as the first one above delta wins. Each unit is the limit of the row
    // before, so the count is at least 1 after the seconds row: 90000 stops at 604800 and gives
    // 90000 / 86400, "1d ago".
    static constexpr Row rows[] = {
        {60, 1, "s"},           {3600, 60, "m"},          {86400, 3600, "h"}, {604800, 86400, "d"},
        {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
    };
    for (const auto& row : rows)
        if (delta < row.below) return fmt::format("{}{} ago", delta / row.unit, row.suffix);
    return fmt::format("{}y ago", delta / 31536000);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts a leap day at its very end.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to get the floor: -1 gives
    // -400 / 400 = -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here; (153 * month + 2) / 5 is the number of days before a month, for April
    // 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 era is 4, yoe 369, doy 306 and doe
    // 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_calendar_date(std::int64_t year, int month, int day) {
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first, as it indexes the table.
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day != 29 || leap;
}

std::set<std::int64_t> local_instants(const CivilTime& f) {
    const std::int64_t naive = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                               f.hour * 3600 + f.minute * 60 + f.second;
    // The offsets in force around the fields read as UTC; each instant that they give is checked
    // against the local clock.
    std::set<long> offsets;
    // The probes reach a day to each side, so that the offsets before and after a nearby change
    // are both found.
    for (const std::int64_t probe : {naive - 86400, naive - 3 * 3600, naive, naive + 3 * 3600, naive + 86400}) {
        if (const auto local = local_time(probe)) offsets.insert(local->utc_offset);
    }
    std::set<std::int64_t> out;
    for (const long off : offsets) {
        // An offset counts only if the clock then has it and shows the same fields. Where clocks
        // go from +1 to +2 hours at 02:00, 02:30 gives instants that show 03:30 and 01:30, so none
        // stays.
        const auto local = local_time(naive - off);
        if (!local) continue;
        const std::tm& tm = local->fields;
        if (local->utc_offset == off && tm.tm_year + 1900 == f.year && tm.tm_mon + 1 == f.month && tm.tm_mday == f.day &&
            tm.tm_hour == f.hour && tm.tm_min == f.minute && tm.tm_sec == f.second)
            out.insert(naive - off);
    }
    return out;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&](std::size_t n) -> std::optional<int> {
        if (i + n > s.size()) return std::nullopt;
        const auto v = parse_unsigned_decimal(s.substr(i, n));
        if (!v) return std::nullopt;
        i += n;
        return static_cast<int>(*v);
    };
    auto expect = [&](auto pred) {
        if (i >= s.size() || !pred(s[i])) return false;
        ++i;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };
    auto year = digits(4);
    if (!year || !expect(is('-'))) return std::nullopt;
    auto month = digits(2);
    if (!month || !expect(is('-'))) return std::nullopt;
    auto day = digits(2);
    if (!day || !expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(is(':'))) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(is(':'))) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // The fraction is skipped, not rounded, but a point needs at least one digit after it.
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto oh = digits(2);
        if (!oh || !expect(is(':'))) return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // days_from_civil would count 30 February on into March, so the date is checked before it is
    // called.
    if (!is_calendar_date(*year, *month, *day)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const int sec = *second == 60 ? 59 : *second;  // a leap second reads as the second before it
    // Local time east of UTC is ahead, so the offset is subtracted: 1970-01-01T01:00:00+01:00
    // gives 0 + 3600 - 3600 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
}

std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace talvo
