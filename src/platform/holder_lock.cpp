/*
 * Takes a HolderLock in two stages, shared first and then exclusive within the wait, and converts
 * process ids to mark offsets and back from text.
 */
#include "platform/holder_lock.hpp"

#include <limits>

#include "platform/decimal.hpp"
#include "platform/files.hpp"

namespace talvo {

Result<HolderLock> HolderLock::acquire(const fs::path& lock_file, std::chrono::milliseconds wait) {
    auto lock = share(lock_file);
    if (!lock) return lock;
    // On failure the shared lock object ends with this call and the caller gets only the error.
    if (auto taken = lock->make_exclusive(wait); !taken) return std::unexpected(taken.error());
    return lock;
}

namespace holder_lock {

std::optional<std::uint64_t> mark_offset(std::int64_t pid) {
    // Id 1 maps to MARK_BASE + 1; 0 and 4294967296 give none.
    if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return MARK_BASE + static_cast<std::uint64_t>(pid);
}

std::optional<std::uint32_t> text_pid(std::string_view text) {
    const auto pid = parse_unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

}  // namespace holder_lock
}  // namespace talvo
