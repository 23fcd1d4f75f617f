/*
 * Holds and probes per-process byte locks with LockFileEx. Both acquire and pid_lock_held_by go
 * through open_lock, which also reports whether the file is a regular one, and take their byte
 * from holder_byte. A hold lasts as long as the handle that acquire passes on to the PidLock. The
 * probe has no way to ask without locking, so it tries the lock and reads the answer from the
 * outcome.
 */
#include "platform/pid_lock.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/windows_common.hpp"

namespace talvo {
namespace {

using win::Handle;

// Holders and probes have the file open at the same time, so each open must allow the others'
// access.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_process_id(std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<DWORD>::max();
}

// The holder's byte of the process id, as LockFileEx takes a place.
OVERLAPPED holder_byte(std::int64_t pid) {
    // For id 0x1234 the offset is 0x4000000000001234: Offset gets 0x00001234 and OffsetHigh
    // 0x40000000.
    const std::uint64_t at = PID_LOCK_BASE + static_cast<std::uint64_t>(pid);
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    return place;
}

// The file opened as itself (a link in its place is not followed), when it is a regular file;
// otherwise `regular` is false.
Handle open_lock(const std::filesystem::path& lock_file, DWORD access, DWORD disposition, bool& regular) {
    Handle file(::CreateFileW(lock_file.c_str(), access, SHARE_ALL, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    regular = false;
    if (!file.valid()) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    // With FILE_FLAG_OPEN_REPARSE_POINT the attributes are those of the link itself, so a link
    // shows up here and is turned down.
    regular = ::GetFileType(file.get()) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file.get(), &info) &&
              (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    return file;
}

}  // namespace

Result<PidLock> PidLock::acquire(const std::filesystem::path& lock_file) {
    bool regular = false;
    Handle file = open_lock(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, regular);
    if (!file.valid())
        return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), ::GetLastError());
    if (!regular) return fail(fmt::format("lock {}: not a regular file", win::path_text(lock_file)), EINVAL);
    OVERLAPPED place = holder_byte(static_cast<std::int64_t>(::GetCurrentProcessId()));
    // Fails at once when the byte is taken, also by another handle of this same process.
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
        return win::fail_system(fmt::format("lock {}", win::path_text(lock_file)), ::GetLastError());
    // Ownership moves from the Handle to the Fd, so that the handle is closed once only.
    return PidLock(Fd(win::handle_to_int(file.release())));
}

Result<bool> pid_lock_held_by(const std::filesystem::path& lock_file, std::int64_t pid) {
    if (!is_process_id(pid)) return false;
    bool regular = false;
    const Handle file = open_lock(lock_file, GENERIC_READ, OPEN_EXISTING, regular);
    if (!file.valid()) {
        // Saved first, since GetFileAttributesW below can set an error of its own.
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        // A folder opens only for its own kind of access: it is no lock file.
        const DWORD attributes = ::GetFileAttributesW(lock_file.c_str());
        // A file that the caller may not open gives the same error and must stay a failure, so the
        // directory attribute is needed as well.
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return false;
        return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), err);
    }
    if (!regular) return false;
    OVERLAPPED place = holder_byte(pid);
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) {
        // The byte was free and is now the probe's. It is unlocked explicitly, because Windows
        // frees the locks of a closed handle at a time of its own choosing, and until then the
        // process of that id could not take its byte.
        OVERLAPPED again = holder_byte(pid);
        ::UnlockFileEx(file.get(), 0, 1, 0, &again);
        return false;
    }
    const DWORD err = ::GetLastError();
    // Only these codes mean that the byte is taken; any other says nothing about a holder and is
    // passed on.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return true;
    return win::fail_system(fmt::format("lock {}", win::path_text(lock_file)), err);
}

}  // namespace talvo
