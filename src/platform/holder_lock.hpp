// What the forms of both systems share of a HolderLock (platform/files.hpp, which describes its
// file): the file's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo::holder_lock {

// The byte whose lock is the exclusion.
inline constexpr std::uint64_t EXCLUSION_OFFSET = std::uint64_t{1} << 40;
// The byte that the one next in line for the exclusion holds while it waits for it (POSIX; on
// Windows the line is a mutex named after the file, platform/lock_line.hpp).
inline constexpr std::uint64_t QUEUE_OFFSET = EXCLUSION_OFFSET + 1;
// The holder's mark is the byte at this offset plus its process id.
inline constexpr std::uint64_t MARK_BASE = std::uint64_t{1} << 41;
// The longest text a reader looks at: a 32-bit id and a little more.
inline constexpr std::size_t TEXT_LIMIT = 16;

// The offset of the byte that marks process `pid`; none for an id that no process can have (0, a
// negative id, one beyond 32 bits).
std::optional<std::uint64_t> mark_offset(std::int64_t pid);

// The process id a lock file's text names: decimal digits alone, of an id mark_offset takes.
std::optional<std::uint32_t> text_pid(std::string_view text);

}  // namespace talvo::holder_lock
