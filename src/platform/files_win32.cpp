#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/holder_lock.hpp"
#include "platform/lock_line.hpp"
#include "platform/process.hpp"
#include "platform/windows_common.hpp"

#include <aclapi.h>

namespace talvo {
namespace {

using win::Handle;

// Every file is opened so that others may read, write, rename and delete it meanwhile, as on
// POSIX: a rename over a file this process holds open must not fail because of it.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle open_path(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
    return Handle(::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr));
}

enum class Existing { truncate, refuse, append };

// Opens the file to be written. A file of the program's own must be a regular file on disk with
// no other name: a link at the path is opened as itself (and refused), as is a folder, a device or
// a pipe; it is emptied only once that is known, so that nothing else is ever cut short.
Result<Handle> open_for_write(const fs::path& path, Existing existing, WriteOpen open) {
    const DWORD access = existing == Existing::append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                                                      : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    const bool own = open == WriteOpen::own_file && existing != Existing::refuse;
    const DWORD disposition = existing == Existing::refuse          ? CREATE_NEW
                              : existing == Existing::append || own ? OPEN_ALWAYS
                                                                    : CREATE_ALWAYS;
    // CREATE_NEW fails on any name that is taken, a link included, so no link is written through.
    // A file named as it is (as_named) is what its links lead to.
    const DWORD links = open == WriteOpen::as_named && existing != Existing::refuse ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    Handle file = open_path(path, access, disposition, FILE_ATTRIBUTE_NORMAL | links);
    if (!file.valid()) return win::fail_system(fmt::format("open {}", win::path_text(path)), ::GetLastError());
    if (!own) return file;
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return fail(fmt::format("{}: not a regular file", win::path_text(path)), EINVAL);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return win::fail_system(fmt::format("stat {}", win::path_text(path)), ::GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return fail(fmt::format("{}: not a regular file", win::path_text(path)), EINVAL);
    if (info.nNumberOfLinks > 1)
        return fail(fmt::format("{}: the file has other names too", win::path_text(path)), EMLINK);
    if (existing == Existing::truncate && (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0)) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end))
            return win::fail_system(fmt::format("truncate {}", win::path_text(path)), ::GetLastError());
    }
    return file;
}

Status write_impl(const fs::path& path, std::string_view text, bool sync, Existing existing,
                  WriteOpen open = WriteOpen::own_file) {
    auto opened = open_for_write(path, existing, open);
    if (!opened) return std::unexpected(opened.error());
    Handle file = std::move(*opened);
    const auto give_up = [&](std::string_view what, DWORD err) {
        file.reset();
        if (existing == Existing::refuse) ::DeleteFileW(path.c_str());
        return win::fail_system(fmt::format("{} {}", what, win::path_text(path)), err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(file.get(), text.data() + done, chunk, &n, nullptr)) return give_up("write", ::GetLastError());
        done += n;
    }
    if (sync && !::FlushFileBuffers(file.get())) return give_up("fsync", ::GetLastError());
    if (!::CloseHandle(file.release())) {
        const DWORD err = ::GetLastError();
        if (existing == Existing::refuse) ::DeleteFileW(path.c_str());
        return win::fail_system(fmt::format("close {}", win::path_text(path)), err);
    }
    return {};
}

std::unexpected<ReadError> refused(ReadRefusal kind, std::unexpected<Error> error) {
    return std::unexpected(ReadError{kind, std::move(error).error()});
}

// The path of an open folder, for opening below it.
std::optional<fs::path> folder_path(int dir_fd) {
    const HANDLE dir = win::int_to_handle(dir_fd);
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(dir, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(n + 1);
    }
}

}  // namespace

std::expected<void, ReadError> win::read_record_path(const fs::path& path, std::string_view shown, std::string& out,
                                                FollowLinks links, std::size_t limit) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (links == FollowLinks::no) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const Handle file = open_path(path, GENERIC_READ, OPEN_EXISTING, flags);
    const auto not_regular = [&] {
        return refused(ReadRefusal::not_regular, fail(fmt::format("{}: not a regular file", shown), EINVAL));
    };
    if (!file.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
            err == ERROR_DIRECTORY)
            return refused(ReadRefusal::missing, win::fail_system(fmt::format("open {}", shown), err));
        // A folder cannot be opened as a file: say what it is rather than that access was refused.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return not_regular();
        if (err == ERROR_CANT_RESOLVE_FILENAME || err == ERROR_PIPE_BUSY) return not_regular();
        return refused(ReadRefusal::failed, win::fail_system(fmt::format("open {}", shown), err));
    }
    // A device or a pipe is never read; a link (not followed) is not the file it names.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return not_regular();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return refused(ReadRefusal::failed, win::fail_system(fmt::format("stat {}", shown), ::GetLastError()));
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return not_regular();
    const auto too_large = [&] {
        return refused(ReadRefusal::too_large, fail(fmt::format("{}: larger than {} bytes", shown, limit), EFBIG));
    };
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return too_large();
    out.resize(std::min<std::size_t>(limit + 1, size > 0 ? static_cast<std::size_t>(size) + 1 : 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        DWORD n = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
        if (!::ReadFile(file.get(), out.data() + used, asked, &n, nullptr))
            return refused(ReadRefusal::failed, win::fail_system(fmt::format("read {}", shown), ::GetLastError()));
        if (n == 0) break;
        used += n;
        if (size > 0 && used >= size && n < asked) break;
    }
    if (used > limit) return too_large();
    out.resize(used);
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    const Handle file = open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file.valid()) return win::fail_system(fmt::format("open {}", win::path_text(path)), ::GetLastError());
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE) break;  // a pipe's writer has closed: its end
            return win::fail_system(fmt::format("read {}", win::path_text(path)), err);
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

std::expected<std::string, ReadError> read_record_file(const fs::path& path, FollowLinks links, std::size_t limit) {
    std::string out;
    if (auto read = win::read_record_path(path, win::path_text(path), out, links, limit); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

std::expected<void, ReadError> read_record_file_at(int dir_fd, const char* path, std::string& out, FollowLinks links,
                                                   std::size_t limit) {
    const fs::path relative(win::wide(path));
    if (dir_fd < 0 || relative.is_absolute()) return win::read_record_path(relative, path, out, links, limit);
    const auto folder = folder_path(dir_fd);
    if (!folder) return refused(ReadRefusal::failed, win::fail_system(fmt::format("open {}", path), ::GetLastError()));
    return win::read_record_path(*folder / relative, path, out, links, limit);
}

Status write_file(const fs::path& path, std::string_view text) {
    return write_impl(path, text, false, Existing::truncate);
}

Status append_file(const fs::path& path, std::string_view text, WriteOpen open) {
    return write_impl(path, text, false, Existing::append, open);
}

Status write_new_file(const fs::path& path, std::string_view text, FileSync sync) {
    return write_impl(path, text, sync == FileSync::full, Existing::refuse);
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    return win::fail_system(fmt::format("rename {} to {}", win::path_text(from), win::path_text(to)), ::GetLastError());
}

namespace {

// Flags of a rename by handle (documented values; older SDK headers lack them).
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx

// Renames with POSIX semantics: the name moves over at once even while others hold the old
// target open (given that they share its deletion), as a rename does on POSIX. The system's error
// when it cannot (an older system, a file system without it, a target not shared for deletion).
DWORD rename_posix(const fs::path& from, const fs::path& to) {
    const Handle file = open_path(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) return ::GetLastError();
    std::error_code ec;
    const std::wstring target = fs::absolute(to, ec).native();
    if (ec) return ERROR_INVALID_PARAMETER;
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::string buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // The flags take the place of the older ReplaceIfExists, at the start of the record.
    const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    if (::SetFileInformationByHandle(file.get(), RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size())))
        return ERROR_SUCCESS;
    return ::GetLastError();
}

}  // namespace

Status replace_file(const fs::path& from, const fs::path& to) {
    if (rename_posix(from, to) == ERROR_SUCCESS) return {};
    // A target another process holds open without sharing its deletion refuses the replacement
    // until it is closed. A reader that opens the file again and again leaves only brief gaps, so
    // the move is tried again at short intervals, for a while.
    constexpr auto PATIENCE = std::chrono::milliseconds(2000);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (int round = 0;; ++round) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD err = ::GetLastError();
        const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
        if (!held || std::chrono::steady_clock::now() >= deadline)
            return win::fail_system(fmt::format("rename {} to {}", win::path_text(from), win::path_text(to)), err);
        if (round % 4 == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::yield();
        }
    }
}

namespace {

// The byte a FileLock locks: far past the end of any file, so that the lock never covers data.
// (A range locked with LockFileEx cannot be read or written through any other handle.) Holders of
// the whole range, as earlier versions of the program locked, still exclude it and are excluded.
constexpr std::uint64_t LOCK_BYTE = std::uint64_t{1} << 62;

BOOL lock_the_byte(HANDLE file) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(LOCK_BYTE & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(LOCK_BYTE >> 32);
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

void unlock_the_byte(HANDLE file) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(LOCK_BYTE & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(LOCK_BYTE >> 32);
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the name still leads to the file whose information is given (a file being deleted
// cannot be opened, so it counts as gone).
bool still_named(const fs::path& path, const BY_HANDLE_FILE_INFORMATION& held) {
    const Handle again = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info{};
    return again.valid() && ::GetFileInformationByHandle(again.get(), &info) && same_file(info, held);
}

// Reads the open lock file's information: whether it is a regular file on disk (no folder,
// device, pipe or link).
Result<bool> lock_file_info(HANDLE file, const fs::path& lock_file, BY_HANDLE_FILE_INFORMATION& info) {
    if (!::GetFileInformationByHandle(file, &info))
        return win::fail_system(fmt::format("stat lock {}", win::path_text(lock_file)), ::GetLastError());
    return ::GetFileType(file) == FILE_TYPE_DISK &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// How many times an acquire starts over on a lock file that lost its name under it (or was being
// deleted as it was opened) before it gives up as if the lock were held.
constexpr int LOCK_FILE_RENAMED_TRIES = 64;

std::unexpected<Error> not_a_lock_file(const fs::path& lock_file) {
    return fail(fmt::format("lock {}: not a lock file's name (*.lock)", win::path_text(lock_file)), EINVAL);
}

// The line of those who wait for one lock of one file: a mutex of this session, named after the
// file's identity on its volume and the lock it stands for. Waiters wait for it in the system (the
// system hands a mutex that is let go to a thread that waits for it, which one it chooses, so one
// that lets go and comes back at once finds it taken), and only the one that has it tries the
// lock itself, at short intervals, letting go of the line once it has the lock. So a holder that
// lets go of the lock and takes it again at once waits behind whoever was waiting already. (A wait
// for the lock in the system, on an overlapped handle, is not to be had under Wine, whose lock
// calls answer "pending" and never end.) A line left by a holder that died is taken over as it is.
// Where no mutex can be made, the lock is tried without a line: only the order is lost.
class LockLine {
public:
    // The line of the lock `lock` of the file (its handle is opened, nothing is waited for).
    LockLine(const BY_HANDLE_FILE_INFORMATION& file, std::string_view lock)
        : m_mutex(::CreateMutexW(
              nullptr, FALSE,
              win::wide(lock_line::mutex_name(file.dwVolumeSerialNumber, file.nFileIndexHigh, file.nFileIndexLow, lock))
                  .c_str())) {}
    LockLine(const LockLine&) = delete;
    LockLine& operator=(const LockLine&) = delete;
    ~LockLine() { leave(); }

    // Waits for the place at the head of the line until `until`: true once it has it (or there is
    // no line), false when others still keep it then.
    bool join(std::chrono::steady_clock::time_point until) {
        if (!m_mutex.valid()) return true;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const DWORD wait_ms =
                left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
            const DWORD waited = ::WaitForSingleObject(m_mutex.get(), wait_ms);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                m_joined = true;
                return true;
            }
            if (waited == WAIT_TIMEOUT) {
                if (std::chrono::steady_clock::now() >= until) return false;
                continue;  // woken a little early
            }
            m_mutex.reset();  // a wait that failed: no line
            return true;
        }
    }

    void leave() {
        if (m_joined) ::ReleaseMutex(m_mutex.get());
        m_joined = false;
    }

private:
    Handle m_mutex;
    bool m_joined = false;
};

// The longest pause between two tries of the one at the head of a line.
constexpr std::chrono::milliseconds LINE_HEAD_PAUSE{10};

// Takes the lock that `try_lock` tries (true once it has it, false while it is held) in its turn,
// by `deadline`: first the place at the head of the line `lock` of the file, then the lock, tried
// at short intervals, then the line is left. One who has not got the place by the end of its
// patience (`patience_end`) tries the lock itself too from then on, between waits for the place
// of lock_line::RETRY each, and takes it when it is free, past the line: the one at its head may
// make no progress (a suspended process). False when the lock is still held at the deadline.
Result<bool> take_in_turn(const BY_HANDLE_FILE_INFORMATION& file, std::string_view lock,
                          std::chrono::steady_clock::time_point patience_end,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<Result<bool>()>& try_lock) {
    using Clock = std::chrono::steady_clock;
    // The last try begins at the deadline or after it, also for one that was suspended meanwhile.
    LockLine line(file, lock);
    for (auto until = std::min(patience_end, deadline);;) {
        if (line.join(until)) break;
        const bool last = Clock::now() >= deadline;
        auto passed = try_lock();
        if (!passed || *passed) return passed;
        if (last) return false;
        until = std::min(deadline, Clock::now() + lock_line::RETRY);
    }
    std::chrono::milliseconds pause(1);
    for (;;) {
        const bool last = Clock::now() >= deadline;
        auto taken = try_lock();
        if (!taken || *taken) return taken;
        if (last) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, LINE_HEAD_PAUSE);
    }
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds wait) {
    if (!is_lock_file_name(lock_file)) return not_a_lock_file(lock_file);
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + wait;
    const auto patience_end = started + lock_line::patience(wait);
    const auto timed_out = [&] {
        return fail(
            fmt::format("lock {}: still held by another process after {} ms", win::path_text(lock_file), wait.count()),
            ETIMEDOUT);
    };
    for (int renamed = 0;;) {
        // No DELETE access: a handle that has it keeps out every later opener that does not share
        // deletion (the C library's fopen among them), and the lock file must stay readable.
        Handle file = open_path(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (!file.valid()) {
            const DWORD err = ::GetLastError();
            // A lock file that its holder is removing refuses every open until it is gone.
            if (err == ERROR_ACCESS_DENIED && ++renamed < LOCK_FILE_RENAMED_TRIES) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), err);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const auto regular = lock_file_info(file.get(), lock_file, info);
        if (!regular) return std::unexpected(regular.error());
        if (!*regular) return fail(fmt::format("lock {}: not a regular file", win::path_text(lock_file)), EINVAL);
        auto taken = take_in_turn(info, "file", patience_end, deadline, [&]() -> Result<bool> {
            if (lock_the_byte(file.get())) return true;
            const DWORD err = ::GetLastError();
            if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
            return win::fail_system(fmt::format("lock {}", win::path_text(lock_file)), err);
        });
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return timed_out();
        // The holder before us may have removed the file, and someone may have made a new one
        // since: the lock counts only while the name still leads to the file locked.
        if (still_named(lock_file, info)) return FileLock(Fd(win::handle_to_int(file.release())));
        // Again on what the name is now: at once a few times, then while the wait lasts.
        if (++renamed >= LOCK_FILE_RENAMED_TRIES) {
            if (std::chrono::steady_clock::now() >= deadline) return timed_out();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

Status FileLock::remove_and_release(const fs::path& lock_file) {
    Status removed;
    if (!held()) {
        removed = fail(fmt::format("remove lock {}: not held", win::path_text(lock_file)), EBADF);
    } else if (!::DeleteFileW(lock_file.c_str())) {
        // By its name, which nobody else changes while the lock is held. Where the system deletes
        // without POSIX semantics the name goes as the handle closes, just below.
        removed = win::fail_system(fmt::format("remove lock {}", win::path_text(lock_file)), ::GetLastError());
    }
    release();
    return removed;
}

Result<bool> lock_file_is_held(const fs::path& lock_file) {
    if (!is_lock_file_name(lock_file)) return not_a_lock_file(lock_file);
    const Handle file = open_path(lock_file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const auto regular = lock_file_info(file.get(), lock_file, info);
    if (!regular || !*regular) return regular;
    if (lock_the_byte(file.get())) {
        unlock_the_byte(file.get());
        return false;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return true;
    return win::fail_system(fmt::format("lock {}", win::path_text(lock_file)), err);
}

namespace {

// An open file is a regular file of a disk: no folder, link, device or pipe.
bool is_regular_disk_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(file, &info) && ::GetFileType(file) == FILE_TYPE_DISK &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

enum class ByteLock { exclusive, shared };

// Locks one byte at `offset` without waiting: true when it was free (of exclusive locks, for a
// shared one), false when another handle holds it.
Result<bool> try_lock_byte(HANDLE file, std::uint64_t offset, const fs::path& lock_file,
                           ByteLock kind = ByteLock::exclusive) {
    OVERLAPPED where = at_offset(offset);
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == ByteLock::exclusive ? DWORD{LOCKFILE_EXCLUSIVE_LOCK} : DWORD{0});
    if (::LockFileEx(file, flags, 0, 1, 0, &where)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    return win::fail_system(fmt::format("lock {}", win::path_text(lock_file)), err);
}

void unlock_byte(HANDLE file, std::uint64_t offset) {
    OVERLAPPED where = at_offset(offset);
    ::UnlockFileEx(file, 0, 1, 0, &where);
}

// Tries the byte until `deadline`, a little longer between tries each round, up to `longest`.
Result<bool> lock_byte_until(HANDLE file, std::uint64_t offset, std::chrono::steady_clock::time_point deadline,
                             const fs::path& lock_file,
                             std::chrono::milliseconds longest = std::chrono::milliseconds(25)) {
    std::chrono::milliseconds pause(1);
    for (;;) {
        auto locked = try_lock_byte(file, offset, lock_file);
        if (!locked || *locked) return locked;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, longest);
    }
}

// Opens an existing lock file for a look at its HolderLock: an invalid handle when it is missing
// or is no regular file.
Result<Handle> open_holder_lock(const fs::path& lock_file) {
    Handle file = open_path(lock_file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Handle();
        // A folder opens only for its own kind of access: it is no lock file.
        const DWORD attributes = ::GetFileAttributesW(lock_file.c_str());
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return Handle();
        return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), err);
    }
    if (!is_regular_disk_file(file.get())) return Handle();
    return file;
}

// Whether another handle holds the byte. The look takes a shared lock on it for an instant when it
// is free, so that looks at the same byte never mistake each other for its holder (only the
// holder's exclusive lock waits for it).
Result<bool> byte_is_locked(HANDLE file, std::uint64_t offset, const fs::path& lock_file) {
    auto free = try_lock_byte(file, offset, lock_file, ByteLock::shared);
    if (!free) return std::unexpected(free.error());
    if (*free) unlock_byte(file, offset);
    return !*free;
}

// How long the holder waits for its own byte, which only a look can hold, for an instant.
constexpr std::chrono::milliseconds MARK_WAIT{2000};

}  // namespace

Result<HolderLock> HolderLock::share(const fs::path& lock_file) {
    const auto mark = holder_lock::mark_offset(current_pid());
    if (!mark) return fail(fmt::format("lock {}: no process id to mark", win::path_text(lock_file)), EINVAL);
    Handle file = open_path(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid())
        return win::fail_system(fmt::format("open lock {}", win::path_text(lock_file)), ::GetLastError());
    if (!is_regular_disk_file(file.get()))
        return fail(fmt::format("lock {}: not a regular file", win::path_text(lock_file)), EINVAL);
    auto marked = lock_byte_until(file.get(), *mark, std::chrono::steady_clock::now() + MARK_WAIT, lock_file);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return fail(fmt::format("mark lock {}: held by another handle", win::path_text(lock_file)), EBUSY);
    return HolderLock(Fd(win::handle_to_int(file.release())), lock_file);
}

Status HolderLock::make_exclusive(std::chrono::milliseconds wait) {
    if (!held()) return fail(fmt::format("lock {}: not held", win::path_text(m_path)), EBADF);
    if (m_exclusive) return {};
    const HANDLE file = win::int_to_handle(m_fd.get());
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + wait;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return win::fail_system(fmt::format("stat lock {}", win::path_text(m_path)), ::GetLastError());
    auto excluded = take_in_turn(info, "exclusion", started + lock_line::patience(wait), deadline,
                                 [&] { return try_lock_byte(file, holder_lock::EXCLUSION_OFFSET, m_path); });
    if (!excluded) return std::unexpected(excluded.error());
    if (!*excluded)
        return fail(
            fmt::format("lock {}: still held by another process after {} ms", win::path_text(m_path), wait.count()),
            ETIMEDOUT);
    m_exclusive = true;
    // The text's bytes are never locked, so this write and every reader's read go through.
    const std::string text = std::to_string(current_pid());
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size())
        ::SetEndOfFile(file);
    return {};
}

Result<bool> lock_held_by(const fs::path& lock_file, std::int64_t pid) {
    const auto mark = holder_lock::mark_offset(pid);
    if (!mark) return false;
    auto file = open_holder_lock(lock_file);
    if (!file) return std::unexpected(file.error());
    if (!file->valid()) return false;
    return byte_is_locked(file->get(), *mark, lock_file);
}

Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file, std::span<const std::uint32_t> candidates) {
    std::vector<std::uint32_t> holders;
    auto file = open_holder_lock(lock_file);
    if (!file) return std::unexpected(file.error());
    if (!file->valid()) return holders;
    for (const auto pid : candidates) {
        const auto mark = holder_lock::mark_offset(pid);
        if (!mark) continue;
        const auto held = byte_is_locked(file->get(), *mark, lock_file);
        if (!held) return std::unexpected(held.error());
        if (*held) holders.push_back(pid);
    }
    std::ranges::sort(holders);
    return holders;
}

Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file) {
    return lock_holders(lock_file, running_process_ids());
}

Result<std::optional<std::uint32_t>> lock_holder(const fs::path& lock_file) {
    using Holder = std::optional<std::uint32_t>;
    auto file = open_holder_lock(lock_file);
    if (!file) return std::unexpected(file.error());
    if (!file->valid()) return Holder();
    char text[holder_lock::TEXT_LIMIT + 1];
    DWORD n = 0;
    if (!::ReadFile(file->get(), text, sizeof text, &n, nullptr))
        return win::fail_system(fmt::format("read lock {}", win::path_text(lock_file)), ::GetLastError());
    const auto pid = holder_lock::text_pid(std::string_view(text, n));
    if (!pid) return Holder();
    auto held = byte_is_locked(file->get(), *holder_lock::mark_offset(*pid), lock_file);
    if (!held) return std::unexpected(held.error());
    return *held ? Holder(*pid) : Holder();
}

namespace {

// Opens or creates the file for a touch: a link in its place is opened as itself (and refused),
// as is a folder, a device or a pipe.
Result<Handle> open_regular_for_touch(const fs::path& path, BY_HANDLE_FILE_INFORMATION& info) {
    Handle file = open_path(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) return win::fail_system(fmt::format("create {}", win::path_text(path)), ::GetLastError());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return fail(fmt::format("{}: not a regular file", win::path_text(path)), EINVAL);
    if (!::GetFileInformationByHandle(file.get(), &info))
        return win::fail_system(fmt::format("stat {}", win::path_text(path)), ::GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return fail(fmt::format("{}: not a regular file", win::path_text(path)), EINVAL);
    return file;
}

}  // namespace

Status touch_file(const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto file = open_regular_for_touch(path, info);
    if (!file) return std::unexpected(file.error());
    return {};
}

Status touch_marker(const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto file = open_regular_for_touch(path, info);
    if (!file) return std::unexpected(file.error());
    const bool has_content = info.nFileSizeHigh != 0 || info.nFileSizeLow != 0;
    if (has_content && info.nNumberOfLinks == 1) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(file->get(), FileEndOfFileInfo, &end, sizeof end))
            return win::fail_system(fmt::format("truncate {}", win::path_text(path)), ::GetLastError());
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(file->get(), nullptr, nullptr, &now))
        return win::fail_system(fmt::format("touch {}", win::path_text(path)), ::GetLastError());
    return {};
}

namespace {

// What a path names, links followed (or the link itself): its attributes and ids; none when it
// cannot be opened.
std::optional<BY_HANDLE_FILE_INFORMATION> followed_info(const fs::path& path, DWORD* error = nullptr,
                                                        FollowLinks links = FollowLinks::yes) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == FollowLinks::no ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const Handle file = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.get(), &info)) {
        if (error != nullptr) *error = file.valid() ? ERROR_INVALID_FUNCTION : ::GetLastError();
        return std::nullopt;
    }
    return info;
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

PathKind path_kind(const fs::path& path, FollowLinks links) {
    DWORD error = 0;
    const auto info = followed_info(path, &error, links);
    if (!info) return is_missing(error) ? PathKind::missing : PathKind::other;
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return (info->dwFileAttributes & NOT_A_FILE) == 0 ? PathKind::regular : PathKind::other;
}

PathKind own_file_kind(const fs::path& path) {
    DWORD error = 0;
    const auto info = followed_info(path, &error, FollowLinks::no);
    if (!info) return is_missing(error) ? PathKind::missing : PathKind::other;
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return (info->dwFileAttributes & NOT_A_FILE) == 0 && info->nNumberOfLinks == 1 ? PathKind::regular
                                                                                   : PathKind::other;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    const auto info = followed_info(path);
    if (!info) return std::nullopt;
    // FILETIME counts 100 ns steps since 1601; the nanoseconds are counted from 1970.
    constexpr std::int64_t EPOCH_STEPS = 116444736000000000;
    const auto written = static_cast<std::int64_t>(win::to_u64(info->ftLastWriteTime));
    return FileIdentity{.volume = info->dwVolumeSerialNumber,
                        .file = (std::uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow,
                        .size = (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow,
                        .modified_ns = (written - EPOCH_STEPS) * 100};
}

namespace {

// The user SID of this process's token, as bytes.
std::optional<std::string> own_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

bool same_sid(PSID sid, const std::string& bytes) {
    return ::IsValidSid(sid) && ::GetLengthSid(sid) == bytes.size() && ::EqualSid(sid, PSID(bytes.data()));
}

// An entry for this user, the system itself or the administrators: none of them is "another".
bool trusted_sid(PSID sid, const std::string& own) {
    return same_sid(sid, own) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// Whether the access list lets someone else add, change or remove what is in the folder.
bool others_may_write(const ACL* dacl, const std::string& own) {
    if (dacl == nullptr) return true;  // no list at all: everyone may do everything
    constexpr DWORD WRITES = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
                             FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials only take away
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies to what is inside only
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & WRITES) == 0) continue;
        if (!trusted_sid(PSID(const_cast<DWORD*>(&allowed->SidStart)), own)) return true;
    }
    return false;
}

}  // namespace

FolderTrust folder_trust(const fs::path& path) {
    DWORD error = 0;
    const auto info = followed_info(path, &error);
    if (!info) return is_missing(error) ? FolderTrust::missing : FolderTrust::not_a_folder;
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderTrust::not_a_folder;
    const auto own = own_user_sid();
    if (!own) return FolderTrust::other_owner;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return FolderTrust::other_owner;
    FolderTrust trust = FolderTrust::own;
    if (owner == nullptr || !same_sid(owner, *own)) {
        trust = FolderTrust::other_owner;
    } else if (others_may_write(dacl, *own)) {
        trust = FolderTrust::writable_by_others;
    }
    ::LocalFree(descriptor);
    return trust;
}

std::string path_text_with_forward_slashes(const fs::path& path) {
    std::string text = win::path_text(path);
    if (text.starts_with("\\\\?\\UNC\\")) {
        text = "\\\\" + text.substr(8);
    } else if (text.starts_with("\\\\?\\")) {
        text = text.substr(4);
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}


Result<fs::file_time_type> file_mtime(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return fail(fmt::format("mtime {}: {}", win::path_text(path), ec.message()), ec.value());
    return t;
}

namespace {

// The times of the file a path names, links followed.
Result<FILE_BASIC_INFO> basic_info(const fs::path& path) {
    const Handle file = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) return win::fail_system(fmt::format("stat {}", win::path_text(path)), ::GetLastError());
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof info))
        return win::fail_system(fmt::format("stat {}", win::path_text(path)), ::GetLastError());
    return info;
}

std::chrono::system_clock::time_point to_point(const LARGE_INTEGER& value) {
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(value.QuadPart & 0xFFFFFFFF);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value.QuadPart) >> 32);
    return win::to_system_time(time);
}

}  // namespace

Result<std::chrono::system_clock::time_point> file_mtime_system(const fs::path& path) {
    auto info = basic_info(path);
    if (!info) return std::unexpected(info.error());
    return to_point(info->LastWriteTime);
}

Status set_file_mtime_system(const fs::path& path, std::chrono::system_clock::time_point time) {
    const FILETIME written = win::to_file_time(time);
    const Handle file = open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) return win::fail_system(fmt::format("touch {}", win::path_text(path)), ::GetLastError());
    if (!::SetFileTime(file.get(), nullptr, nullptr, &written))
        return win::fail_system(fmt::format("touch {}", win::path_text(path)), ::GetLastError());
    return {};
}

Result<FileTimes> file_times(const fs::path& path) {
    auto info = basic_info(path);
    if (!info) return std::unexpected(info.error());
    FileTimes times;
    if (info->CreationTime.QuadPart != 0) times.birth = to_point(info->CreationTime);
    times.modified = to_point(info->LastWriteTime);
    return times;
}

Status create_private_dirs(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    // Folders get the access the folder above them hands down: under the user's profile, the user's.
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        const DWORD attributes = ::GetFileAttributesW(current.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (!current.has_relative_path() && current.has_root_name()) continue;  // "C:" or "\\server\share"
        if (!::CreateDirectoryW(current.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return win::fail_system(fmt::format("mkdir {}", win::path_text(current)), ::GetLastError());
    }
    if (!fs::is_directory(path, ec))
        return fail(fmt::format("mkdir {}: not a directory", win::path_text(path)), ENOTDIR);
    return {};
}

Status create_new_private_dir(const fs::path& path) {
    if (!::CreateDirectoryW(path.c_str(), nullptr))
        return win::fail_system(fmt::format("mkdir {}", win::path_text(path)), ::GetLastError());
    return {};
}

namespace {

// Reads up to `size` bytes of standard input: 0 at its end (a closed pipe, no standard input).
Result<std::size_t> read_input(char* buffer, std::size_t size) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
    DWORD n = 0;
    if (::ReadFile(in, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) return n;
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return win::fail_system("read standard input", err);
}

}  // namespace

Result<std::string> read_standard_input() {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = read_input(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Status write_standard_output(std::string_view bytes) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return fail("write standard output: no standard output", EBADF);
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(out, bytes.data(), chunk, &n, nullptr))
            return win::fail_system("write standard output", ::GetLastError());
        bytes.remove_prefix(n);
    }
    return {};
}

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

}  // namespace talvo
