/*
 * Checks, with worked values, how instants become text and how text becomes instants again.
 * Functions that read the current time run under a ScopedClock, and those that write local time
 * run under a LocalZone, so neither the machine's clock nor its zone decides a result. Both put
 * back what they changed when their scope ends, which keeps one case from reaching the next. The
 * relative-time and parser cases need neither, as their inputs are passed in directly.
 */
#include "common/base/time_texts.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "test_support.hpp"

using namespace talvo;
using talvo::test::ScopedEnv;

namespace {

// Points the local zone at a POSIX TZ rule, which needs no time-zone data files.
class LocalZone {
public:
    // The C runtime keeps its own copy of the zone, so tzset must run after m_env has set TZ;
    // without it, local times could still follow the previous rule.
    explicit LocalZone(const char* rule) : m_env("TZ", rule) { ::tzset(); }

private:
    struct Retzset {
        ~Retzset() { ::tzset(); }
    };
    Retzset m_retzset;  // declared first, so it runs after m_env has put TZ back
    ScopedEnv m_env;
};

// 2024-04-20T08:00:00Z, where the clock stands in the texts of now.
const WallTime PINNED{std::chrono::seconds(1713600000)};

}  // namespace

TEST(TimeTextsTest, FormatTimestampLabelsTheZoneByItsOffset) {
    struct Case {
        const char* tz;
        long offset_secs;
        const char* expected;
    };
    // POSIX counts offsets west of Greenwich, so the sign is reversed: "PST8" is -28800 and
    // "CET-1" is +3600. The odd names prove that only the offset picks the label: "XXX7" still
    // reads PDT, and anything but -8 or -7 hours reads PT. "YYY8:30" also crosses midnight: 08:00
    // less 8:30 is 23:30 the day before.
    const std::vector<Case> cases = {
        {"PST8", -28800, "2024-04-20 00:00:00 PST"},   {"XXX7", -25200, "2024-04-20 01:00:00 PDT"},
        {"UTC0", 0, "2024-04-20 08:00:00 PT"},         {"CET-1", 3600, "2024-04-20 09:00:00 PT"},
        {"EST5", -18000, "2024-04-20 03:00:00 PT"},    {"YYY8:30", -30600, "2024-04-19 23:30:00 PT"},
    };
    ScopedClock clock(PINNED);
    for (const auto& c : cases) {
        LocalZone zone(c.tz);
        EXPECT_EQ(format_timestamp(), c.expected) << c.tz;
        const auto local = local_now();
        ASSERT_TRUE(local) << c.tz;
        EXPECT_EQ(local->utc_offset, c.offset_secs) << c.tz;
    }
}

TEST(TimeTextsTest, LocalIsoTimeCarriesTheOffsetWithAColon) {
    struct Case {
        const char* tz;
        std::int64_t epoch;
        const char* expected;
    };
    // "XXX3:30" checks that the sign covers hours and minutes together: 08:00 less 3:30 is 04:30,
    // written -03:30.
    const std::vector<Case> cases = {
        {"PST8", 0, "1969-12-31T16:00:00-08:00"},
        {"UTC0", 1713600000, "2024-04-20T08:00:00+00:00"},
        {"XXX-5:30", 1713600000, "2024-04-20T13:30:00+05:30"},
        {"XXX3:30", 1713600000, "2024-04-20T04:30:00-03:30"},
        // A rule with daylight time: summer and winter instants get their own offsets.
        {"PST8PDT,M3.2.0,M11.1.0", 1719835200, "2024-07-01T05:00:00-07:00"},
        {"PST8PDT,M3.2.0,M11.1.0", 1704110400, "2024-01-01T04:00:00-08:00"},
    };
    for (const auto& c : cases) {
        // Windows' runtime reads a fixed offset from TZ, not the POSIX daylight-time rules.
        if (talvo::test::on_windows() && std::string_view(c.tz).find(',') != std::string_view::npos) continue;
        LocalZone zone(c.tz);
        EXPECT_EQ(format_local_iso(c.epoch), c.expected) << c.tz;
    }
    // Each zone of the loop ended with its pass, so the clock-reading variant needs its own.
    LocalZone zone("XXX-5:30");
    ScopedClock clock(PINNED);
    EXPECT_EQ(now_local_iso(), "2024-04-20T13:30:00+05:30");
}

TEST(TimeTextsTest, NowIsoUtcIsTheClockInUtcInWholeSeconds) {
    LocalZone zone("PST8");  // the local zone must not leak into the UTC text
    // Rounding instead of cutting would give 08:00:01.
    ScopedClock clock(PINNED + std::chrono::milliseconds(999));  // no fraction in the text
    EXPECT_EQ(now_iso_utc(), "2024-04-20T08:00:00Z");
    EXPECT_EQ(format_iso_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_iso_utc(1713600000), "2024-04-20T08:00:00Z");
}

TEST(TimeTextsTest, RelativeTimeBuckets) {
    // Values sit on both sides of the unit changes. A month counts as 30 days and a year as 365,
    // so 28 and 29 days stay "4w", and 31535999 / 2592000 gives "12mo" just before "1y".
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0s ago"},        {30, "30s ago"},      {59, "59s ago"},        {60, "1m ago"},
        {300, "5m ago"},      {3599, "59m ago"},    {3600, "1h ago"},       {10800, "3h ago"},
        {86399, "23h ago"},   {86400, "1d ago"},    {172800, "2d ago"},     {604799, "6d ago"},
        {604800, "1w ago"},   {1209600, "2w ago"},  {2419200, "4w ago"},    {2591999, "4w ago"},
        {2592000, "1mo ago"}, {5184000, "2mo ago"}, {31103999, "11mo ago"}, {31535999, "12mo ago"},
        {31536000, "1y ago"}, {63072000, "2y ago"},
    };
    for (const auto& [delta, text] : cases) EXPECT_EQ(relative_time(1000, 1000 + delta), text) << delta;
}

TEST(TimeTextsTest, RelativeTimeClampsTheFutureAndSaturatesOverflow) {
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    // The first argument is the instant described, the second is now; an instant still ahead
    // counts as zero seconds.
    EXPECT_EQ(relative_time(2000, 1000), "0s ago");
    EXPECT_EQ(relative_time(MAX, MIN), "0s ago");
    // The true difference does not fit in 64 bits. Wrapped, it would be -1 and read "0s ago"; held
    // at MAX, it stays a very old time.
    EXPECT_EQ(relative_time(MIN, MAX), std::to_string(MAX / 31536000) + "y ago");
    EXPECT_EQ(relative_time(-5, MAX), std::to_string(MAX / 31536000) + "y ago");
}

TEST(TimeTextsTest, Rfc3339ParserReadsOffsetsAndFractions) {
    // The offset is subtracted to reach UTC: 10:00 at +02:00 and 02:30 at -05:30 are both 08:00Z.
    // Fractions are dropped.
    const std::vector<std::pair<const char*, std::int64_t>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00+00:00", 0},
        {"1970-01-01T00:00:00-00:00", 0},
        {"2024-04-20T08:00:00Z", 1713600000},
        {"2024-04-20T10:00:00+02:00", 1713600000},
        {"2024-04-20T02:30:00-05:30", 1713600000},
        {"2024-04-20t08:00:00z", 1713600000},
        {"2024-04-20 08:00:00Z", 1713600000},
        {"2024-04-20T08:00:00.999Z", 1713600000},
        {"2024-04-20T08:00:00.123456789+00:00", 1713600000},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T12:00:00Z", 951825600},
        {"1969-12-31T23:59:59Z", -1},
        {"2016-12-31T23:59:60Z", 1483228799},  // a leap second reads as the second before
        {"2024-01-01T00:30:00+23:59", 1704069000 - 23 * 3600 - 59 * 60},
    };
    for (const auto& [text, secs] : cases) {
        EXPECT_EQ(parse_rfc3339(text), std::optional<std::int64_t>(secs)) << text;
        // -1 is a real instant, one second before 1970, not an error mark.
        EXPECT_EQ(iso_to_epoch(text), secs) << text;
    }
}

TEST(TimeTextsTest, Rfc3339ParserRefusesEverythingElseAndIsoToEpochGivesZero) {
    // The whole text must match, so a leading space or trailing junk is refused. Days are checked
    // against month and leap year: 1900 has no 29 February, as a century needs to divide by 400.
    for (const char* text : {
             "",
             "not-a-timestamp",
             "2024-04-20",
             "2024-04-20T08:00:00",
             "2024-04-20T08:00Z",
             "2024-04-20T08:00:00+0200",
             "2024-04-20T08:00:00+02",
             "2024-04-20T08:00:00.Z",
             "2024-04-20T08:00:00Zjunk",
             " 2024-04-20T08:00:00Z",
             "2024-4-20T08:00:00Z",
             "2024-13-01T00:00:00Z",
             "2024-00-10T00:00:00Z",
             "2024-02-30T00:00:00Z",
             "2023-02-29T00:00:00Z",
             "1900-02-29T00:00:00Z",
             "2024-04-31T00:00:00Z",
             "2024-04-20T24:00:00Z",
             "2024-04-20T08:60:00Z",
             "2024-04-20T08:00:61Z",
             "2024-04-20T08:00:00+24:00",
             "2024-04-20T08:00:00+02:60",
             "2024-04-20X08:00:00Z",
             "2024-04-20T08:00:00UTC",
             "+2024-04-20T08:00:00Z",
         }) {
        EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
        // Zero is also the valid reading of 1970-01-01T00:00:00Z; only parse_rfc3339 tells the two
        // apart.
        EXPECT_EQ(iso_to_epoch(text), 0) << text;
    }
}
