// Whole-file reads and writes, locks and file times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/pid.hpp"

namespace talvo {

namespace fs = std::filesystem;

// The whole file as bytes, whatever it is (a pipe is read to its end): for files the user names.
// Records and lists are read with read_record_file instead, the program's other files in the home
// with read_own_file.
Result<std::string> read_file(const fs::path& path);

// The largest record or list file that is read; a larger one reads as malformed.
inline constexpr std::size_t RECORD_FILE_LIMIT = std::size_t{1} << 20;

// Whether the last component of a path may be a symbolic link.
enum class FollowLinks { no, yes };

// Why read_record_file gave no text: nothing there (the file or a folder on its path is missing),
// something that is not a regular file (a FIFO, device, socket, folder, or a symbolic link when
// links are not followed), a file above the limit, or a failure of the system (permissions, I/O).
enum class ReadRefusal { missing, not_regular, too_large, failed };

struct ReadError {
    ReadRefusal kind = ReadRefusal::failed;
    Error error;
};

// The whole text of a record or list file. It is opened without blocking (a FIFO or a device never
// makes the call wait) and checked with fstat before anything is read; at most `limit` + 1 bytes
// are read, so a file that grows meanwhile is bounded too.
std::expected<std::string, ReadError> read_record_file(const fs::path& path, FollowLinks links = FollowLinks::no,
                                                       std::size_t limit = RECORD_FILE_LIMIT);
// The same read of `path` taken relative to the open folder `dir_fd` (an absolute path ignores
// it), into `out`, whose buffer is reused; error texts name `path` as given.
std::expected<void, ReadError> read_record_file_at(int dir_fd, const char* path, std::string& out,
                                                   FollowLinks links = FollowLinks::no,
                                                   std::size_t limit = RECORD_FILE_LIMIT);

// The limit of read_record_file for a file that is read whatever its size.
inline constexpr std::size_t WHOLE_FILE = std::numeric_limits<std::size_t>::max() - 1;

// The whole text of one of the program's own files in the home (context files, logs, git's small
// files), opened as read_record_file opens it: a link at the path is not followed, the open never
// waits, and only a regular file is read; its size is not bounded.
inline Result<std::string> read_own_file(const fs::path& path) {
    auto text = read_record_file(path, FollowLinks::no, WHOLE_FILE);
    if (!text) return std::unexpected(std::move(text.error().error));
    return std::move(*text);
}

// What a write may open at the path. own_file: a file of the program's own (everything in the
// home), which is only ever a regular file with no other name: a symbolic link at the path is
// never followed, the open never waits (a FIFO in its place fails at once), and anything but a
// regular file with one name (a link, FIFO, device, folder, a hard link of another file) is
// refused (EINVAL, EMLINK for a file with other names) before a byte is written or cut. as_named:
// whatever the path names, links followed, as a file a user or the host names for the program.
enum class WriteOpen { own_file, as_named };

// Creates or empties the file and writes the text in one go (mode 0600 when created); opened as
// WriteOpen::own_file.
Status write_file(const fs::path& path, std::string_view text);

// Opens the file for appending (created with mode 0600 when missing) and adds the text at its end
// in one write, so concurrent appenders never interleave within a small text.
Status append_file(const fs::path& path, std::string_view text, WriteOpen open = WriteOpen::own_file);

// Creates the file, which must not exist yet (EEXIST otherwise; a symbolic link in its place is
// never followed), mode 0600, writes the text and, with FileSync::full, flushes it to the device.
// On a failed write the new file is removed again.
enum class FileSync { none, full };
Status write_new_file(const fs::path& path, std::string_view text, FileSync sync = FileSync::none);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise).
Status rename_no_replace(const fs::path& from, const fs::path& to);

// Renames `from` to `to` in one step, replacing a file already at `to`, so that a reader sees the
// old file or the new one and nothing in between. Where the system refuses while another process
// holds the target open (Windows), it tries again for a short while before giving up.
Status replace_file(const fs::path& from, const fs::path& to);

// An exclusive advisory lock on a lock file, held until the owner is destroyed or release() is
// called. Processes (and separate acquisitions within one process) that lock the same file exclude
// each other. A lock file is a file of its own, named "*.lock", that stands for what it guards:
// a name that is not a lock file's is refused (EINVAL), so that a file that is read or written is
// never the one locked. The lock never keeps anyone from reading or writing the lock file either:
// POSIX: flock; Windows: one byte far past any data, since a range locked there cannot be read or
// written through any other handle, the locking process's own included.
// Users leave the lock file in place, or remove it while holding it (remove_and_release): an
// acquire that locked a file which meanwhile lost its name, or found another file under the name,
// starts over on what the name is now, so two holders never lock two different files.
// A waiter next in line cannot be kept out by a holder that lets go and takes the lock again at
// once (which of several waiters is next is the system's choice): an acquire first waits to be
// next in line (POSIX: an open-file-description lock on byte 2^40 of the file, held while it waits
// for the flock; Windows: a mutex of the session named after the file's identity, held while it
// tries the byte), then for the lock itself, and leaves the line once it has it. The one next in
// line takes a lock that is let go at once; one that makes no progress there (a stopped process,
// one held in a debugger) keeps the others from a free lock only for a while: a waiter that has
// not got its place in line within a tenth of its limit (a second at most) tries the lock itself
// too from then on, every few milliseconds, and takes it when it is free, past the line
// (platform/lock_line.hpp). A wait also tries the lock once more at its limit, so that it fails
// only on a lock that is held then. POSIX waits in the system, woken as soon as what it waits for
// is let go, and is ended at its limit by a timer signal of its own thread (SIGRTMIN + 4, handled
// by the platform). A holder that does not queue (an earlier version of the program) is still
// excluded; only the order is lost to it.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    // Unlocks by closing the lock file.
    ~FileLock() = default;

    // Opens the lock file (created with mode 0600 when missing, never through a symbolic link) and
    // waits at most `wait` for the lock, in line; ETIMEDOUT when it is still held at the end of the
    // wait (by another holder, or by those ahead in line in their turn).
    static Result<FileLock> acquire(const fs::path& lock_file, std::chrono::milliseconds wait);

    bool held() const { return m_fd.valid(); }
    void release() { m_fd.reset(); }
    // Removes the held lock file, whose name is `lock_file` now, then lets go. The lock is
    // released even when the removal fails.
    Status remove_and_release(const fs::path& lock_file);

private:
    explicit FileLock(Fd fd) : m_fd(std::move(fd)) {}
    Fd m_fd;
};

// Whether the name is a lock file's: it ends in ".lock".
inline bool is_lock_file_name(const fs::path& path) { return path.extension() == ".lock"; }

// True while some holder keeps a FileLock on the file. False when the file is missing, is no
// regular file or is free (the probe holds it for an instant then, so that an acquire made at that
// moment waits that long). Nothing is created. A name that is not a lock file's is refused.
Result<bool> lock_file_is_held(const fs::path& lock_file);

// A lock that names its holders. Any number of processes hold it shared, and at most one of them
// also exclusively: like FileLock, processes (and separate acquisitions within one process) that
// take it exclusively exclude each other. Anyone may ask whether a given process holds it, shared
// or exclusively (lock_held_by), and which process holds it exclusively (lock_holder).
//
// The lock file's layout, the same on every system:
//   bytes 0 to n-1       the exclusive holder's process id as decimal text, written once it has
//                        the exclusion; only a hint of whom to ask, never the answer (it outlives
//                        its writer)
//   byte 2^40            locked by the exclusive holder: the exclusion itself
//   byte 2^40 + 1        POSIX: locked by the one next in line for the exclusion while it waits
//                        for it (on Windows the line is a mutex, as a FileLock's is)
//   byte 2^41 + pid      locked by the holder whose id is `pid`, for as long as it holds the lock
// The answer to "does process P hold it" is the lock on byte 2^41 + P, which the system drops
// with the holder's handle of the file (the exclusion goes with it), so an id that outlives its
// process (a holder killed) never answers for the process that is given the id later. Nothing
// ever locks the bytes of the text, so they can be read on every system (a Windows lock makes its
// bytes unreadable to any other handle). Locks on bytes past the end of a file are allowed
// everywhere; the file stays as long as its text. On POSIX these are open-file-description locks
// (F_OFD_SETLK): they belong to the open file, not to the process, so another open and close of
// the file in the holder's own process leaves them alone.
class HolderLock {
public:
    HolderLock() = default;
    HolderLock(HolderLock&&) noexcept = default;
    HolderLock& operator=(HolderLock&&) noexcept = default;
    // Unlocks by closing the lock file; the text stays.
    ~HolderLock() = default;

    // Opens the lock file (created with mode 0600 when missing, never through a symbolic link) and
    // marks this process as a holder: the lock is held shared.
    static Result<HolderLock> share(const fs::path& lock_file);
    // share(), then make_exclusive(wait).
    static Result<HolderLock> acquire(const fs::path& lock_file, std::chrono::milliseconds wait);

    // Waits at most `wait` for the exclusion, in line as FileLock::acquire waits (ETIMEDOUT when it
    // is still held at the end of the wait), then writes this process's id as the text. A text
    // that cannot be written leaves the exclusion held: only lock_holder misses it. Nothing to do
    // when it is held exclusively already; EBADF when it is not held at all.
    Status make_exclusive(std::chrono::milliseconds wait);

    bool held() const { return m_fd.valid(); }
    bool exclusive() const { return held() && m_exclusive; }
    void release() {
        m_fd.reset();
        m_exclusive = false;
    }

private:
    HolderLock(Fd fd, fs::path lock_file) : m_fd(std::move(fd)), m_path(std::move(lock_file)) {}
    Fd m_fd;
    fs::path m_path;
    bool m_exclusive = false;
};

// True while process `pid` holds the HolderLock on the file, shared or exclusively. False when the
// file is missing or is no regular file, when no such process holds it, and for an id that no
// process can have (0, a negative id, one beyond 32 bits). Nothing is created, and nothing is held
// that an acquire could meet (on Windows the probe holds the holder's byte shared for an instant;
// the holder's own marking waits that out).
Result<bool> lock_held_by(const fs::path& lock_file, std::int64_t pid);

// The process that holds the HolderLock on the file exclusively: the id its text names, when that
// process holds it; none when the file is missing, nobody holds it exclusively, or the text does
// not name the holder.
Result<std::optional<std::uint32_t>> lock_holder(const fs::path& lock_file);

// Every process among `candidates` that holds the HolderLock on the file, shared or exclusively,
// in ascending id order: those of which lock_held_by would say so. The candidates are the ids of a
// process table the caller read (running_process_ids), once for as many lock files as it asks
// about; a process that was not in the table when it was read is not found. On POSIX the looks go
// by the locks held, not by the candidates, so that a large table costs little. Empty when the
// file is missing or is no regular file.
Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file,
                                                std::span<const std::uint32_t> candidates);
// lock_holders over the system's table read now: a process that takes the lock while the table is
// read may be missed.
Result<std::vector<std::uint32_t>> lock_holders(const fs::path& lock_file);

// Creates an empty file when missing; an existing file is left as it is. The last component is
// never followed as a link and the open never waits (a FIFO in its place is refused, as is anything
// else that is no regular file).
Status touch_file(const fs::path& path);

// A marker: creates the empty file when missing, else empties it and sets its modification time to
// now. Opened as touch_file opens; a file that has other names too (a hard link to another file)
// keeps its content.
Status touch_marker(const fs::path& path);

// What is at the path: nothing, a regular file, or something else (a FIFO, device, socket or
// folder, a symbolic link when links are not followed, or what cannot be looked at).
enum class PathKind { missing, regular, other };
PathKind path_kind(const fs::path& path, FollowLinks links = FollowLinks::yes);
// What is at the path as one of the program's own files: nothing, a regular file with no other
// name (PathKind::regular; a link at the path is not followed), or something else (a link, a
// FIFO, a folder, a file with other names too).
PathKind own_file_kind(const fs::path& path);

// How a folder stands to this process's effective user, links followed: missing, its own (owned
// by it and writable by nobody else), another's, open to writes of others (group or anyone; on
// Windows: an access list that lets others write), or no folder at all.
enum class FolderTrust { missing, own, other_owner, writable_by_others, not_a_folder };
FolderTrust folder_trust(const fs::path& path);

// The path as text with its separators written "/": on Windows every "\" becomes "/" and the
// verbatim prefix "\\?\" is dropped; on POSIX "\" is an ordinary character of a name and the
// text is the path's own.
std::string path_text_with_forward_slashes(const fs::path& path);

// Last modification time.
Result<fs::file_time_type> file_mtime(const fs::path& path);

// Last modification time as seconds since the UNIX epoch (with nanoseconds kept for comparisons).
Result<std::chrono::system_clock::time_point> file_mtime_system(const fs::path& path);

// Sets the last modification time of the file a path names (a link in its place is not followed)
// to a time file_mtime_system read, so that the two read back as equal.
Status set_file_mtime_system(const fs::path& path, std::chrono::system_clock::time_point time);

// The two times of a file (links followed): when it was created, where the file system records
// that (a rewrite of its content keeps it; deleting and creating the file anew starts it again),
// and when its content last changed. `birth` is none where the file system or the kernel gives no
// creation time.
struct FileTimes {
    std::optional<std::chrono::system_clock::time_point> birth;
    std::optional<std::chrono::system_clock::time_point> modified;
};
Result<FileTimes> file_times(const fs::path& path);

// What tells a file from another that later takes its name (links followed): the file's own id
// on its volume (device and inode on POSIX, volume serial and file index on Windows), its size and
// its last modification time in nanoseconds. Two looks at an unchanged file give the same; a file
// deleted and made anew, or written meanwhile, differs in at least one member (short of an id that
// is reused for a file of the same size within the clock's resolution). None when the path cannot
// be looked at.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const fs::path& path);

// Creates the folder and its missing parents with mode 0700; an existing folder is fine.
Status create_private_dirs(const fs::path& path);

// Creates one folder, which must not exist yet (EEXIST otherwise), with mode 0700; its parent must
// exist. Of several processes creating the same folder at once, exactly one succeeds.
Status create_new_private_dir(const fs::path& path);

// Standard input read to its end.
Result<std::string> read_standard_input();

// Writes the bytes to standard output (descriptor 1, past any stdio buffer) in full. Fails on a
// reader that went away (with SIGPIPE ignored) and on a signal that interrupts the write; bytes
// written before the failure stay written.
Status write_standard_output(std::string_view bytes);

// The process's own id.
Pid current_pid();

}  // namespace talvo
