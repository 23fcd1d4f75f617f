// The wall clock: the one reading of the time of day above the platform layer. Deadlines and
// time-outs measure with std::chrono::steady_clock instead and never come here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/clock.hpp"

namespace talvo {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Now by the system clock, or the instant a ScopedClock has pinned.
WallTime now();
// Now in whole UNIX seconds; std::nullopt while the clock reads before 1970.
std::optional<std::int64_t> unix_now();
// As unix_now, stopping the process with "System clock before UNIX epoch" before 1970.
std::int64_t unix_now_or_stop();
// Now in the local time zone, with the zone's offset; std::nullopt when the system cannot break
// it down.
std::optional<CalendarTime> local_now();

// How long ago `then` was by the wall clock; negative when it lies ahead of now.
WallClock::duration age_of(WallTime then);
// How long ago the file (links followed) was last modified; negative when its time lies ahead of
// now, std::nullopt when the file cannot be looked at.
std::optional<WallClock::duration> age_of(const std::filesystem::path& path);

// For tests: while alive, now() and everything above read `at` (moved by advance). Scopes nest;
// the end of one gives back the clock it found. The instant is held atomically, so threads that
// read the clock meanwhile see one whole value.
class ScopedClock {
public:
    explicit ScopedClock(WallTime at);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

    void advance(WallClock::duration by);

private:
    WallClock::rep m_previous;
};

}  // namespace talvo
