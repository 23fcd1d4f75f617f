#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/files.hpp"
#include "platform/holder_lock.hpp"
#include "platform/lock_line.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

enum class Existing { truncate, refuse, append };

// Opens the file to be written. A new file is made 0600; a file of the program's own must be a
// regular file with no other name, opened without following a link at its path and without
// waiting (a FIFO without a reader fails at once, one with a reader is refused as no regular
// file); it is emptied only once that is known, so that nothing else is ever cut short.
Result<Fd> open_for_write(const fs::path& path, Existing existing, WriteOpen open) {
    if (existing == Existing::refuse) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return fail_errno(fmt::format("open {}", path.string()), errno);
        return fd;
    }
    const int mode = existing == Existing::append ? O_APPEND : 0;
    if (open == WriteOpen::as_named) {
        Fd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | mode | (existing == Existing::truncate ? O_TRUNC : 0), 0600));
        if (!fd.valid()) return fail_errno(fmt::format("open {}", path.string()), errno);
        return fd;
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | mode, 0600));
    if (!fd.valid()) return fail_errno(fmt::format("open {}", path.string()), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path.string()), EINVAL);
    if (st.st_nlink > 1) return fail(fmt::format("{}: the file has other names too", path.string()), EMLINK);
    if (existing == Existing::truncate && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0)
        return fail_errno(fmt::format("truncate {}", path.string()), errno);
    return fd;
}

Status write_impl(const fs::path& path, std::string_view text, bool sync, Existing existing,
                  WriteOpen open = WriteOpen::own_file) {
    auto opened = open_for_write(path, existing, open);
    if (!opened) return std::unexpected(opened.error());
    Fd fd = std::move(*opened);
    // A file this call created is not left behind half-written.
    const auto give_up = [&](std::string_view what, int err) {
        fd.reset();
        if (existing == Existing::refuse) ::unlink(path.c_str());
        return fail_errno(fmt::format("{} {}", what, path.string()), err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd.get()) != 0) return give_up("fsync", errno);
    if (const int err = fd.close(); err != 0) {
        if (existing == Existing::refuse) ::unlink(path.c_str());
        return fail_errno(fmt::format("close {}", path.string()), err);
    }
    return {};
}

std::unexpected<ReadError> refused(ReadRefusal kind, std::unexpected<Error> error) {
    return std::unexpected(ReadError{kind, std::move(error).error()});
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(fmt::format("open {}", path.string()), errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(fmt::format("read {}", path.string()), errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, ReadError> read_record_file(const fs::path& path, FollowLinks links, std::size_t limit) {
    std::string out;
    if (auto read = read_record_file_at(AT_FDCWD, path.c_str(), out, links, limit); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

std::expected<void, ReadError> read_record_file_at(int dir_fd, const char* path, std::string& out, FollowLinks links,
                                                   std::size_t limit) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == FollowLinks::no) flags |= O_NOFOLLOW;
    const Fd fd(::openat(dir_fd, path, flags));
    if (!fd.valid()) {
        const int err = errno;
        const ReadRefusal kind = err == ENOENT || err == ENOTDIR ? ReadRefusal::missing
                                 : err == ELOOP || err == ENXIO  ? ReadRefusal::not_regular
                                                                 : ReadRefusal::failed;
        return refused(kind, fail_errno(fmt::format("open {}", path), err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refused(ReadRefusal::failed, fail_errno(fmt::format("stat {}", path), errno));
    if (!S_ISREG(st.st_mode))
        return refused(ReadRefusal::not_regular, fail(fmt::format("{}: not a regular file", path), EINVAL));
    const auto too_large = [&] {
        return refused(ReadRefusal::too_large, fail(fmt::format("{}: larger than {} bytes", path, limit), EFBIG));
    };
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
    // Room for the size fstat gave and one byte more, so that a file read whole needs no second
    // buffer; a file that reports no size (or grows meanwhile) gets a larger one as it is read.
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    out.resize(std::min<std::size_t>(limit + 1, size > 0 ? size + 1 : 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        const std::size_t asked = out.size() - used;
        const ssize_t n = ::read(fd.get(), out.data() + used, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refused(ReadRefusal::failed, fail_errno(fmt::format("read {}", path), errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A regular file that gave less than asked once all fstat reported is in is at its end:
        // the read of nothing that would say so again is left out.
        if (size > 0 && used >= size && static_cast<std::size_t>(n) < asked) break;
    }
    if (used > limit) return too_large();
    out.resize(used);
    return {};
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
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS)
        return fail_errno(fmt::format("rename {} to {}", from.string(), to.string()), errno);
    // A file system without RENAME_NOREPLACE: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0)
        return fail_errno(fmt::format("rename {} to {}", from.string(), to.string()), errno);
    if (::unlink(from.c_str()) != 0) return fail_errno(fmt::format("unlink {}", from.string()), errno);
    return {};
}

Status replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail_errno(fmt::format("rename {} to {}", from.string(), to.string()), errno);
    return {};
}

namespace {

// How many times an acquire starts over on a lock file that lost its name under it before it
// gives up as if the lock were held.
constexpr int LOCK_FILE_RENAMED_TRIES = 64;

std::unexpected<Error> not_a_lock_file(const fs::path& lock_file) {
    return fail(fmt::format("lock {}: not a lock file's name (*.lock)", lock_file.string()), EINVAL);
}

// The signal that ends a bounded lock wait: one of the real-time signals, which nothing else of the
// program uses. Its handler does nothing; what counts is that it interrupts the blocking call.
int lock_wait_signal() { return SIGRTMIN + 4; }

void on_lock_wait_signal(int) {}

// While it is armed, the calling thread (and no other) gets lock_wait_signal at the time it was
// armed for and then every few milliseconds, so that a blocking lock call of this thread returns
// EINTR once that time has passed, also when the first signal came just before the call began.
// The handler is installed once per process, without SA_RESTART; the signal is unblocked in this
// thread for the alarm's life and the thread's mask put back after it.
class DeadlineAlarm {
public:
    DeadlineAlarm() {
        // Without its handler the signal would end the process: no alarm then, and the wait polls.
        static const bool installed = [] {
            struct sigaction action {};
            action.sa_handler = on_lock_wait_signal;
            sigemptyset(&action.sa_mask);
            return ::sigaction(lock_wait_signal(), &action, nullptr) == 0;
        }();
        if (!installed) return;
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = lock_wait_signal();
        event._sigev_un._tid = static_cast<pid_t>(::gettid());  // glibc names no member for it
        if (::timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0) return;
        sigset_t ours;
        sigemptyset(&ours);
        sigaddset(&ours, lock_wait_signal());
        ::pthread_sigmask(SIG_UNBLOCK, &ours, &m_mask);
        m_made = true;
    }
    DeadlineAlarm(const DeadlineAlarm&) = delete;
    DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;
    ~DeadlineAlarm() {
        if (!m_made) return;
        // A signal the timer sent before its deletion has been handled once the call returns.
        (void)::timer_delete(m_timer);
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

    // Arms the alarm for `when` (steady_clock counts CLOCK_MONOTONIC's time); false when it cannot
    // be armed.
    bool arm(std::chrono::steady_clock::time_point when) {
        if (!m_made) return false;
        const auto since = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(), 1);
        struct itimerspec at {};
        at.it_value.tv_sec = static_cast<time_t>(since / 1'000'000'000);
        at.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
        at.it_interval.tv_nsec = 5'000'000;
        return ::timer_settime(m_timer, TIMER_ABSTIME, &at, nullptr) == 0;
    }
    // Stops the signals until the alarm is armed again.
    void stop() {
        if (!m_made) return;
        const struct itimerspec never {};
        (void)::timer_settime(m_timer, 0, &never, nullptr);
    }

private:
    timer_t m_timer{};
    sigset_t m_mask{};
    bool m_made = false;
};

bool is_held_errno(int err) {
    // flock says EWOULDBLOCK; fcntl EAGAIN or EACCES.
    return err == EWOULDBLOCK || err == EAGAIN || err == EACCES;
}

using LockCall = std::function<int(bool block)>;

// A wait for one or more locks, one after another, bounded by one deadline. `lock(block)` is 0
// once it has its lock, else its errno; it waits in the system with `block`, without it not.
class LockWait {
public:
    using Clock = std::chrono::steady_clock;

    LockWait(const fs::path& lock_file, std::chrono::milliseconds wait)
        : m_lock_file(lock_file), m_wait(wait), m_start(Clock::now()), m_deadline(m_start + wait) {}

    // Waits for the lock until the deadline: ETIMEDOUT when it is still held then.
    Status take(const LockCall& lock) {
        auto taken = take_until(lock, m_deadline);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return timed_out();
        return {};
    }

    // Tries once without waiting, then, while `until` (at the deadline at the latest) is ahead,
    // waits in the system (where no alarm can be armed, it tries again at growing intervals
    // instead), and at `until` tries once more: true once it has the lock, false when the lock is
    // still held then; a failure other than a held lock at once. The last try begins at `until`
    // or after it, also in a process that was stopped meanwhile.
    Result<bool> take_until(const LockCall& lock, Clock::time_point until) {
        until = std::min(until, m_deadline);
        const bool last = Clock::now() >= until;
        if (auto tried = try_once(lock); !tried || *tried) return tried;
        if (last) return false;
        if (!m_alarm) m_alarm.emplace();
        if (!m_alarm->arm(until)) return poll(lock, until);
        for (;;) {
            const int err = lock(true);
            if (err == 0) break;
            if (err != EINTR && !is_held_errno(err)) {
                m_alarm->stop();
                return fail_errno(fmt::format("lock {}", m_lock_file.string()), err);
            }
            if (Clock::now() >= until) {
                m_alarm->stop();
                return try_once(lock);
            }
        }
        m_alarm->stop();
        return true;
    }

    // Without waiting: true when it got the lock, false when the lock is held.
    Result<bool> try_once(const LockCall& lock) const {
        for (;;) {
            const int err = lock(false);
            if (err == 0) return true;
            if (err == EINTR) continue;
            if (!is_held_errno(err)) return fail_errno(fmt::format("lock {}", m_lock_file.string()), err);
            return false;
        }
    }

    // When the patience of a wait for a place in line ends (see lock_line::patience).
    Clock::time_point patience_end() const { return m_start + lock_line::patience(m_wait); }
    bool expired() const { return Clock::now() >= m_deadline; }
    std::unexpected<Error> timed_out() const {
        return fail(
            fmt::format("lock {}: still held by another process after {} ms", m_lock_file.string(), m_wait.count()),
            ETIMEDOUT);
    }

private:
    // The last try begins at `until` or after it.
    Result<bool> poll(const LockCall& lock, Clock::time_point until) const {
        std::chrono::milliseconds pause(1);
        for (;;) {
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - Clock::now()));
            pause = std::min(pause * 2, std::chrono::milliseconds(25));
            const bool last = Clock::now() >= until;
            if (auto tried = try_once(lock); !tried || *tried) return tried;
            if (last) return false;
        }
    }

    const fs::path& m_lock_file;
    std::chrono::milliseconds m_wait;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    std::optional<DeadlineAlarm> m_alarm;
};

// One byte at `offset`, for the open-file-description locks of a HolderLock and a FileLock's line.
struct flock one_byte(short type, std::uint64_t offset) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(offset);
    region.l_len = 1;
    region.l_pid = 0;  // F_OFD_* demand it
    return region;
}

// Locks the byte exclusively (0, else the errno), waiting in the system with `block`.
int lock_byte(int fd, std::uint64_t offset, bool block) {
    struct flock region = one_byte(F_WRLCK, offset);
    return ::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0 ? 0 : errno;
}

void unlock_byte(int fd, std::uint64_t offset) {
    struct flock region = one_byte(F_UNLCK, offset);
    (void)::fcntl(fd, F_OFD_SETLK, &region);
}

// Takes the lock `lock` stands for in its turn: first the line byte, which only the one next in
// line holds while it waits for the lock itself, then the lock, then the line byte is let go. A
// holder that lets go and comes back at once finds the one that waited in line ahead of it, and
// waits for the line byte with the others, in the system, woken as soon as it is free. One who
// has not got the line byte by the end of its patience tries the lock itself too from then on,
// between waits for the line byte of lock_line::RETRY each, and takes it when it is free, past
// the line: the one in line may make no progress (a stopped process).
Status take_in_turn(LockWait& wait, int fd, std::uint64_t line_offset, const LockCall& lock) {
    const LockCall line = [fd, line_offset](bool block) { return lock_byte(fd, line_offset, block); };
    for (auto until = wait.patience_end();;) {
        auto placed = wait.take_until(line, until);
        if (!placed) return std::unexpected(placed.error());
        if (*placed) break;
        // The last try begins at the deadline or after it, also for one that was stopped meanwhile.
        const bool last = wait.expired();
        auto passed = wait.try_once(lock);
        if (!passed) return std::unexpected(passed.error());
        if (*passed) return {};
        if (last) return wait.timed_out();
        until = std::chrono::steady_clock::now() + lock_line::RETRY;
    }
    const auto taken = wait.take(lock);
    unlock_byte(fd, line_offset);
    return taken;
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds wait) {
    if (!is_lock_file_name(lock_file)) return not_a_lock_file(lock_file);
    LockWait waiting(lock_file, wait);
    for (int renamed = 0;;) {
        Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
        // A failure to open is no held lock, whatever its errno (EACCES among them).
        if (!fd.valid()) return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
        if (!S_ISREG(st.st_mode)) return fail(fmt::format("lock {}: not a regular file", lock_file.string()), EINVAL);
        const int held = fd.get();
        if (auto taken = take_in_turn(
                waiting, held, lock_line::FILE_LOCK_OFFSET,
                [held](bool block) { return ::flock(held, LOCK_EX | (block ? 0 : LOCK_NB)) == 0 ? 0 : errno; });
            !taken)
            return std::unexpected(taken.error());
        // The holder before us may have removed the file, and someone may have made a new one
        // since: the lock counts only while the name still leads to the file locked.
        struct stat now {};
        if (::lstat(lock_file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return FileLock(std::move(fd));
        // Again on what the name is now: at once a few times, then while the wait lasts, as if the
        // lock were held.
        if (++renamed >= LOCK_FILE_RENAMED_TRIES) {
            if (waiting.expired()) return waiting.timed_out();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

Status FileLock::remove_and_release(const fs::path& lock_file) {
    Status removed;
    if (!held()) {
        removed = fail(fmt::format("remove lock {}: not held", lock_file.string()), EBADF);
    } else if (::unlink(lock_file.c_str()) != 0) {
        removed = fail_errno(fmt::format("remove lock {}", lock_file.string()), errno);
    }
    release();
    return removed;
}

Result<bool> lock_file_is_held(const fs::path& lock_file) {
    if (!is_lock_file_name(lock_file)) return not_a_lock_file(lock_file);
    const Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
    if (!S_ISREG(st.st_mode)) return false;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released as the descriptor closes
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return true;
        return fail_errno(fmt::format("lock {}", lock_file.string()), errno);
    }
}

namespace {

// Opens an existing lock file for a look at its HolderLock: none when it is missing or is no
// regular file.
Result<std::optional<Fd>> open_holder_lock(const fs::path& lock_file) {
    Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<Fd>();
        return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
    if (!S_ISREG(st.st_mode)) return std::optional<Fd>();
    return std::optional<Fd>(std::move(fd));
}

// Whether another open file holds a lock on the byte. F_OFD_GETLK takes nothing, so a look never
// stands in the way of the holder.
Result<bool> byte_is_locked(int fd, std::uint64_t offset, const fs::path& lock_file) {
    struct flock region = one_byte(F_WRLCK, offset);
    if (::fcntl(fd, F_OFD_GETLK, &region) != 0) return fail_errno(fmt::format("lock {}", lock_file.string()), errno);
    return region.l_type != F_UNLCK;
}

}  // namespace

Result<HolderLock> HolderLock::share(const fs::path& lock_file) {
    const auto mark = holder_lock::mark_offset(current_pid());
    if (!mark) return fail(fmt::format("lock {}: no process id to mark", lock_file.string()), EINVAL);
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd.valid()) return fail_errno(fmt::format("open lock {}", lock_file.string()), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat lock {}", lock_file.string()), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("lock {}: not a regular file", lock_file.string()), EINVAL);
    // A look takes nothing, so only another hold of this very process can have this byte.
    struct flock own = one_byte(F_WRLCK, *mark);
    while (::fcntl(fd.get(), F_OFD_SETLK, &own) != 0)
        if (errno != EINTR) return fail_errno(fmt::format("mark lock {}", lock_file.string()), errno);
    return HolderLock(std::move(fd), lock_file);
}

Status HolderLock::make_exclusive(std::chrono::milliseconds wait) {
    if (!held()) return fail(fmt::format("lock {}: not held", m_path.string()), EBADF);
    if (m_exclusive) return {};
    const int fd = m_fd.get();
    const auto excluded = [&] {
        LockWait waiting(m_path, wait);
        return take_in_turn(waiting, fd, holder_lock::QUEUE_OFFSET,
                            [fd](bool block) { return lock_byte(fd, holder_lock::EXCLUSION_OFFSET, block); });
    }();
    if (!excluded) return excluded;
    m_exclusive = true;
    const std::string text = std::to_string(current_pid());
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    return {};
}

Result<bool> lock_held_by(const fs::path& lock_file, std::int64_t pid) {
    const auto mark = holder_lock::mark_offset(pid);
    if (!mark) return false;
    auto fd = open_holder_lock(lock_file);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return false;
    return byte_is_locked((*fd)->get(), *mark, lock_file);
}

Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file, std::span<const std::uint32_t> candidates) {
    std::vector<std::uint32_t> holders;
    auto fd = open_holder_lock(lock_file);
    if (!fd) return std::unexpected(fd.error());
    std::vector<std::uint32_t> asked;
    for (const auto pid : candidates)
        if (holder_lock::mark_offset(pid)) asked.push_back(pid);
    if (!*fd || asked.empty()) return holders;
    std::ranges::sort(asked);
    // Each look names one lock on the marks of the candidates' range (F_OFD_GETLK takes nothing),
    // and the two ranges beside it are looked at in turn: two looks for each lock held, however
    // many candidates there are. A lock on more than one byte marks each process it covers.
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // first and last byte
    std::vector<Range> ranges{{*holder_lock::mark_offset(asked.front()), *holder_lock::mark_offset(asked.back())}};
    while (!ranges.empty()) {
        const auto [from, to] = ranges.back();
        ranges.pop_back();
        struct flock region = one_byte(F_WRLCK, from);
        region.l_len = static_cast<off_t>(to - from + 1);
        if (::fcntl((*fd)->get(), F_OFD_GETLK, &region) != 0)
            return fail_errno(fmt::format("lock {}", lock_file.string()), errno);
        if (region.l_type == F_UNLCK) continue;
        const std::uint64_t start = std::max(static_cast<std::uint64_t>(region.l_start), from);
        const std::uint64_t end =
            region.l_len <= 0 ? to : std::min(static_cast<std::uint64_t>(region.l_start + region.l_len - 1), to);
        const auto first = std::ranges::lower_bound(asked, start - holder_lock::MARK_BASE);
        const auto last = std::ranges::upper_bound(asked, end - holder_lock::MARK_BASE);
        holders.insert(holders.end(), first, last);
        if (start > from) ranges.push_back({from, start - 1});
        if (end < to) ranges.push_back({end + 1, to});
    }
    std::ranges::sort(holders);
    return holders;
}

Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file) {
    return lock_holders(lock_file, running_process_ids());
}

Result<std::optional<std::uint32_t>> lock_holder(const fs::path& lock_file) {
    using Holder = std::optional<std::uint32_t>;
    auto fd = open_holder_lock(lock_file);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return Holder();
    char text[holder_lock::TEXT_LIMIT + 1];
    ssize_t n = 0;
    do n = ::pread((*fd)->get(), text, sizeof text, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno(fmt::format("read lock {}", lock_file.string()), errno);
    const auto pid = holder_lock::text_pid(std::string_view(text, static_cast<std::size_t>(n)));
    if (!pid) return Holder();
    auto held = byte_is_locked((*fd)->get(), *holder_lock::mark_offset(*pid), lock_file);
    if (!held) return std::unexpected(held.error());
    return *held ? Holder(*pid) : Holder();
}

namespace {

// O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one.
Result<Fd> open_regular_for_touch(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.valid()) return fail_errno(fmt::format("create {}", path.string()), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path.string()), EINVAL);
    return fd;
}

}  // namespace

Status touch_file(const fs::path& path) {
    auto fd = open_regular_for_touch(path);
    if (!fd) return std::unexpected(fd.error());
    return {};
}

Status touch_marker(const fs::path& path) {
    auto fd = open_regular_for_touch(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    if (st.st_size > 0 && st.st_nlink == 1 && ::ftruncate(fd->get(), 0) != 0)
        return fail_errno(fmt::format("truncate {}", path.string()), errno);
    if (::futimens(fd->get(), nullptr) != 0) return fail_errno(fmt::format("touch {}", path.string()), errno);
    return {};
}

PathKind path_kind(const fs::path& path, FollowLinks links) {
    struct stat st {};
    const int looked = links == FollowLinks::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) return errno == ENOENT ? PathKind::missing : PathKind::other;
    return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
}

PathKind own_file_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::missing : PathKind::other;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 ? PathKind::regular : PathKind::other;
}

FolderTrust folder_trust(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FolderTrust::missing : FolderTrust::not_a_folder;
    if (!S_ISDIR(st.st_mode)) return FolderTrust::not_a_folder;
    if (st.st_uid != ::geteuid()) return FolderTrust::other_owner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderTrust::writable_by_others;
    return FolderTrust::own;
}

std::string path_text_with_forward_slashes(const fs::path& path) {
    return path.string();
}

Result<fs::file_time_type> file_mtime(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return fail(fmt::format("mtime {}: {}", path.string(), ec.message()), ec.value());
    return t;
}

Result<std::chrono::system_clock::time_point> file_mtime_system(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

Status set_file_mtime_system(const fs::path& path, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto secs = floor<seconds>(since);
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_errno(fmt::format("touch {}", path.string()), errno);
    return {};
}

Result<FileTimes> file_times(const fs::path& path) {
    using namespace std::chrono;
    const auto to_point = [](std::int64_t secs, std::uint32_t nanos) {
        return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
    };
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) == 0) {
        FileTimes times;
        if ((stx.stx_mask & STATX_BTIME) != 0) times.birth = to_point(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
        if ((stx.stx_mask & STATX_MTIME) != 0) times.modified = to_point(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
        return times;
    }
    if (errno != ENOSYS) return fail_errno(fmt::format("statx {}", path.string()), errno);
    // A kernel without statx: the modification time alone.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    return FileTimes{std::nullopt, to_point(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))};
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{.volume = static_cast<std::uint64_t>(st.st_dev),
                        .file = static_cast<std::uint64_t>(st.st_ino),
                        .size = static_cast<std::uint64_t>(st.st_size),
                        .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Status create_private_dirs(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    // Create each missing component ourselves so every new folder gets 0700.
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail_errno(fmt::format("mkdir {}", current.string()), errno);
        }
    }
    if (!fs::is_directory(path, ec)) return fail(fmt::format("mkdir {}: not a directory", path.string()), ENOTDIR);
    return {};
}

Status create_new_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail_errno(fmt::format("mkdir {}", path.string()), errno);
    return {};
}

Result<std::string> read_standard_input() {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno("read standard input", errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Status write_standard_output(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        // EINTR is not retried: only a signal with a handler (a request to stop) interrupts a
        // write, and a reader who does not read must not hold the process up after it.
        if (n < 0) return fail_errno("write standard output", errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Pid current_pid() { return static_cast<Pid>(::getpid()); }

}  // namespace talvo
