/*
 * Answers every reading of the time through now(), which takes either the system clock or one
 * process-wide pinned instant. ScopedClock swaps that instant in and puts the former one back, so
 * the helpers built on now() follow it without knowing of it.
 */
#include "common/base/clock.hpp"

#include <atomic>
#include <limits>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

// The pinned instant in the clock's ticks since the epoch; NOT_PINNED while the system clock
// answers.
constexpr WallClock::rep NOT_PINNED = std::numeric_limits<WallClock::rep>::min();
std::atomic<WallClock::rep> g_pinned{NOT_PINNED};

}  // namespace

WallTime now() {
    const WallClock::rep pinned = g_pinned.load(std::memory_order_acquire);
    if (pinned != NOT_PINNED) return WallTime(WallClock::duration(pinned));
    return WallClock::now();
}

std::optional<std::int64_t> unix_now() {
    const auto since = now().time_since_epoch();
    // Tested on the raw ticks because duration_cast rounds toward zero: half a second before 1970
    // would otherwise come out as 0.
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t unix_now_or_stop() {
    const auto secs = unix_now();
    if (!secs) fatal("System clock before UNIX epoch");
    return *secs;
}

std::optional<CalendarTime> local_now() {
    // Floor rounds down even before 1970, so -0.5 seconds becomes -1 and not 0.
    return local_time(std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count());
}

WallClock::duration age_of(WallTime then) { return now() - then; }

std::optional<WallClock::duration> age_of(const std::filesystem::path& path) {
    const auto mtime = file_mtime_system(path);
    if (!mtime) return std::nullopt;
    return age_of(*mtime);
}

// One exchange both pins the instant and fetches the former one. Scopes must end in reverse order,
// as block scopes do; the outermost restores NOT_PINNED.
ScopedClock::ScopedClock(WallTime at)
    : m_previous(g_pinned.exchange(at.time_since_epoch().count(), std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_pinned.store(m_previous, std::memory_order_release); }

void ScopedClock::advance(WallClock::duration by) {
    // Moves the shared instant, so whichever scope is innermost sees the change.
    g_pinned.fetch_add(by.count(), std::memory_order_acq_rel);
}

}  // namespace talvo
