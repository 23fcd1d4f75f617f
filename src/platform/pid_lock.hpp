// Locks that say which processes hold them.
//
// A holder locks one byte of the lock file, at PID_LOCK_BASE plus its own process id. That byte
// lies far past anything the file holds: the file stays empty and none of its bytes is ever read
// or written, so no system's lock can bar a read or a write of it. Only the process of an id
// locks the byte of that id, so whether a given process holds the file's lock can be read from
// the lock itself (pid_lock_held_by), with nothing written beside it that could be stale or
// copied. Holders of one file do not exclude each other. A hold ends with the holder, however it
// ends (a child started meanwhile shares it only until it runs its program, as it shares every
// descriptor of its parent until then). A copy of the file carries no holders.
//
// POSIX: open-file-description record locks (F_OFD_SETLK), which no other descriptor of the
// process can release; the probe asks F_OFD_GETLK and takes nothing. Windows: LockFileEx over
// the one byte; the probe takes the byte for an instant and gives it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace talvo {

// Where the holders' bytes begin: 2^62.
inline constexpr std::uint64_t PID_LOCK_BASE = std::uint64_t{1} << 62;

class PidLock {
public:
    PidLock() = default;
    PidLock(PidLock&&) noexcept = default;
    PidLock& operator=(PidLock&&) noexcept = default;
    // Gives the hold up by closing the lock file.
    ~PidLock() = default;

    // Opens the lock file (created with mode 0600 when missing, never through a symbolic link; it
    // must be a regular file) and locks this process's byte. Never waits: no other process locks
    // that byte, and a second hold of the same file by this process while the first lasts fails.
    static Result<PidLock> acquire(const std::filesystem::path& lock_file);

    bool held() const { return m_fd.valid(); }
    void release() { m_fd.reset(); }

private:
    explicit PidLock(Fd fd) : m_fd(std::move(fd)) {}
    Fd m_fd;
};

// True while the process `pid` holds the lock of the file. False when the file is missing or is
// no regular file, and for an id that is no positive process id; nothing is created.
Result<bool> pid_lock_held_by(const std::filesystem::path& lock_file, std::int64_t pid);

}  // namespace talvo
