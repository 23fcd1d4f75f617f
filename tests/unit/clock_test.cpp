/*
 * Checks that time reads follow the system clock until a ScopedClock pins them, and that file ages
 * use the same clock. Pins nest, and the end of a scope brings back what was in force before it. A
 * time before 1970 is reported as no value, or ends the process where an instant is required.
 */
#include "common/base/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace std::chrono_literals;

namespace {

WallTime at_unix(std::int64_t secs) { return WallTime(std::chrono::seconds(secs)); }

}  // namespace

TEST(ClockTest, NowIsTheSystemClockUntilPinnedAndAgainAfter) {
    // The two std::time calls bracket the read, so the check holds even when the second changes in
    // between.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const auto unpinned = unix_now();
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(unpinned);
    EXPECT_GE(*unpinned, before);
    EXPECT_LE(*unpinned, after);

    {
        ScopedClock outer(at_unix(1'000'000'000) + 700ms);
        EXPECT_EQ(unix_now(), 1'000'000'000);  // whole seconds, the fraction dropped
        {
            ScopedClock inner(at_unix(5));
            EXPECT_EQ(unix_now_or_stop(), 5);
            inner.advance(90s);
            EXPECT_EQ(now(), at_unix(95));
        }
        // The inner scope gives back the outer instant, not the system clock.
        EXPECT_EQ(now(), at_unix(1'000'000'000) + 700ms);
    }
    const auto restored = unix_now();
    ASSERT_TRUE(restored);
    EXPECT_GE(*restored, after);
    // The upper bound leaves an hour of slack for a slow or suspended run.
    EXPECT_LT(*restored, after + 3600);
}

TEST(ClockTest, AgeOfAFileIsMeasuredAgainstTheClock) {
    test::TempDir dir;
    const fs::path file = dir.path() / "f";
    test::write_text(file, "x");
    const auto mtime = file_mtime_system(file);
    ASSERT_TRUE(mtime);
    const std::pair<WallClock::duration, WallClock::duration> cases[] = {
        {90s, 90s},
        {0s, 0s},
        {-5s, -5s},  // the file's time lies ahead of the clock
    };
    for (const auto& [shift, age] : cases) {
        // The clock is pinned relative to the file's own time, so the expected age is exact and
        // does not depend on how long the test runs.
        ScopedClock clock(*mtime + shift);
        EXPECT_EQ(age_of(file), age);
        EXPECT_EQ(age_of(*mtime), age);
    }
    EXPECT_EQ(age_of(dir.path() / "missing"), std::nullopt);
}

TEST(ClockDeathTest, AClockBeforeTheEpochStopsWhereAnInstantMustBeRecorded) {
    ScopedClock clock(at_unix(-1));
    EXPECT_EQ(unix_now(), std::nullopt);
    // Each call is wrapped in a function so that it runs inside EXPECT_EXIT, which expects the
    // process to end there.
    const std::function<void()> stops[] = {[] { unix_now_or_stop(); }, [] { unique_stamp(); }};
    for (const auto& stop : stops)
        EXPECT_EXIT(stop(), testing::ExitedWithCode(1), "^System clock before UNIX epoch\n$");
}
