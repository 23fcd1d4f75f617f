/*
 * Turns a process id into the offset of its mark byte and a lock file's text into a process id,
 * both accepting 1 to 4294967295 only.
 */
#include "platform/holder_lock_layout.hpp"

#include <limits>

#include "platform/decimal.hpp"

namespace talvo::holder_lock {

std::optional<std::uint64_t> mark_offset(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return MARK_BASE + static_cast<std::uint64_t>(pid);
}

std::optional<std::uint32_t> text_pid(std::string_view text) {
    const auto pid = parse_unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max());
    // Text that does not parse and a parsed 0 both end as no id.
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

}  // namespace talvo::holder_lock
