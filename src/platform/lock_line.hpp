// What the forms of both systems share of the line in which the waiters for a lock file's lock
// wait their turn (FileLock and HolderLock's exclusion, platform/files.hpp): where the line is and
// how long one waits in it before it also tries the lock itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace talvo::lock_line {

// POSIX: the byte of a FileLock's file that the one next in line keeps locked (an
// open-file-description lock) while it waits for the flock. (A HolderLock's line is the byte
// holder_lock::QUEUE_OFFSET.)
inline constexpr std::uint64_t FILE_LOCK_OFFSET = std::uint64_t{1} << 40;

// Windows: the name of the mutex of this session that is the line of one lock of one file, after
// the file's identity on its volume and the lock it stands for ("file" for a FileLock,
// "exclusion" for a HolderLock's).
inline std::string mutex_name(std::uint32_t volume, std::uint32_t index_high, std::uint32_t index_low,
                              std::string_view lock) {
    return fmt::format("Local\\talvo-lock-{:08x}-{:08x}{:08x}-{}", volume, index_high, index_low, lock);
}

// How long a waiter waits for its place in line alone: a tenth of its limit, a second at most.
// The one next in line takes the lock as soon as it is let go, well within that time, unless it
// makes no progress (a stopped process, one held in a debugger); so a waiter that is still not
// in line by then tries the lock itself too, and takes it when it finds it free, past the line.
inline std::chrono::milliseconds patience(std::chrono::milliseconds wait) {
    return std::clamp(wait / 10, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
}

// After its patience, how long a waiter waits for its place in line between two tries of the lock
// itself.
inline constexpr std::chrono::milliseconds RETRY{20};

}  // namespace talvo::lock_line
