/*
 * Holds and probes per-process byte locks with open-file-description locks. Both acquire and
 * pid_lock_held_by open the file, insist on a regular one and build the same one-byte region from
 * a process id through holder_byte. The first then sets a lock on it, while the second only asks
 * whether one would conflict.
 */
#include "platform/pid_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace talvo {
namespace {

// Bounding the id also keeps the offset in range: 2^62 plus a 32-bit id stays below the 2^63 limit
// of a 64-bit off_t.
bool is_process_id(std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

struct flock holder_byte(short type, std::int64_t pid) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(PID_LOCK_BASE + static_cast<std::uint64_t>(pid));
    region.l_len = 1;
    region.l_pid = 0;  // the open-file-description commands demand it
    return region;
}

}  // namespace

Result<PidLock> PidLock::acquire(const std::filesystem::path& lock_file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then turns down.
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd.valid()) return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("lock {}: not a regular file", lock_file.string()), EINVAL);
    struct flock region = holder_byte(F_WRLCK, ::getpid());
    // F_OFD_SETLK does not wait: a conflicting lock fails at once, and only an interrupted call is
    // repeated.
    while (::fcntl(fd.get(), F_OFD_SETLK, &region) != 0)
        if (errno != EINTR) return fail_errno(fmt::format("lock {}", lock_file.string()), errno);
    return PidLock(std::move(fd));
}

Result<bool> pid_lock_held_by(const std::filesystem::path& lock_file, std::int64_t pid) {
    if (!is_process_id(pid)) return false;
    const Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        // A missing file, a path through a non-folder and a symbolic link all mean that there is
        // no lock file, hence no holder.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
    if (!S_ISREG(st.st_mode)) return false;
    // A lock of this description would not count against the question; this one holds none.
    struct flock region = holder_byte(F_WRLCK, pid);
    while (::fcntl(fd.get(), F_OFD_GETLK, &region) != 0)
        if (errno != EINTR) return fail_errno(fmt::format("lock {}", lock_file.string()), errno);
    // The kernel overwrites region with a conflicting lock, or sets only l_type to F_UNLCK when
    // the byte is free.
    return region.l_type != F_UNLCK;
}

}  // namespace talvo
