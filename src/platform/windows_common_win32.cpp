/*
 * Carries text, errors and times across the edge between Windows calls and the rest of the
 * program. A failed call's code goes through errno_of or errno_of_wsa, then reason_of picks the
 * wording, and fail_system or fail_wsa joins it to the caller's text and keeps the mapped errno.
 * Text passes through wide on the way in and narrow on the way out, and narrow also serves the
 * system's own messages. The only shared state is the Winsock flag.
 */
#include "platform/windows_common.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace talvo::win {
namespace {

std::atomic<bool> g_winsock{false};

// Falls back to the bare number when the system has no text for the code, so the result is never
// empty.
std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, so the address of `text`
    // is passed under a cast and LocalFree must release it. IGNORE_INSERTS is needed because no
    // arguments are given for placeholders such as %1.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out = narrow(std::wstring_view(text, n));
    if (text != nullptr) ::LocalFree(text);
    // System texts end in a full stop and a line break, which would sit badly after "{what}: ";
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = fmt::format("system error {}", error);
    return out;
}

}  // namespace

std::wstring wide(std::string_view text) {
    const std::u16string u16 = utf8_to_utf16(text);
    // wchar_t is 16 bits on Windows, so units are copied one for one and a surrogate pair stays
    // two units.
    return std::wstring(u16.begin(), u16.end());
}

std::string narrow(std::wstring_view text) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

// Several codes share one errno, so callers can't tell a missing file from a missing path, or a
// sharing violation from denied access.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_EXE_FORMAT:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
            return ETIMEDOUT;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return ENOSYS;
        default:
            return EIO;
    }
}

// Unlike errno_of, zero has no case here and comes out as EIO, so call it only after a failure.
int errno_of_wsa(int error) {
    switch (error) {
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAEWOULDBLOCK:
            return EAGAIN;
        case WSAEINPROGRESS:
        case WSAEALREADY:
            return EINPROGRESS;
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return ECONNRESET;
        case WSAENOTCONN:
        case WSAESHUTDOWN:
            return ENOTCONN;
        case WSAEADDRINUSE:
            return EADDRINUSE;
        case WSAEAFNOSUPPORT:
            return EAFNOSUPPORT;
        case WSAEINTR:
            return EINTR;
        case WSAEMFILE:
            return EMFILE;
        case WSAENOBUFS:
            return ENOBUFS;
        case WSAENOTSOCK:
        case WSAEINVAL:
        case WSAEFAULT:
            return EINVAL;
        case WSAEACCES:
            return EACCES;
        default:
            return EIO;
    }
}

// The reason as POSIX words it where the error has a close errno, so that texts read the same on
// every system; the system's own text otherwise.
std::string reason_of(int mapped, DWORD error) {
    // The Microsoft runtime numbers its added POSIX codes from 100 up. ERROR_ACCESS_DENIED maps to
    // EACCES (13) and reads "Permission denied", while WSAETIMEDOUT maps to ETIMEDOUT (138) and
    // takes the system's text.
    if (mapped != EIO && mapped < 100) return std::strerror(mapped);  // the runtime words only the classic codes
    return system_message(error);
}

std::unexpected<Error> fail_system(std::string_view what, DWORD error) {
    const int mapped = errno_of(error);
    return fail(fmt::format("{}: {}", what, reason_of(mapped, error)), mapped);
}

std::unexpected<Error> fail_wsa(std::string_view what, int error) {
    const int mapped = errno_of_wsa(error);
    // Winsock codes are part of the system's message table, so the same lookup serves them after
    // the cast.
    return fail(fmt::format("{}: {}", what, reason_of(mapped, static_cast<DWORD>(error))), mapped);
}

std::uint64_t to_u64(const FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

namespace {

// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000LL;

}  // namespace

std::chrono::system_clock::time_point to_system_time(const FILETIME& time) {
    // Signed, so that a time before 1970 gives a negative count. One second after 1970 is
    // 116444736010000000, which leaves 10000000 steps.
    const auto steps = static_cast<std::int64_t>(to_u64(time)) - EPOCH_DIFFERENCE;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(steps * 100)));
}

FILETIME to_file_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The division drops what is finer than 100 ns. The epoch difference is added while the count
    // is still signed, so times between 1601 and 1970 also end up positive.
    const auto steps =
        static_cast<std::uint64_t>(duration_cast<nanoseconds>(time.time_since_epoch()).count() / 100 + EPOCH_DIFFERENCE);
    FILETIME out{};
    out.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFF);
    out.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    return out;
}

// Windows reuses pids, so a pid names one particular process only together with this value.
std::optional<std::uint64_t> process_creation_time(DWORD pid) {
    // The limited query right is enough for GetProcessTimes and is granted for more processes than
    // the full one.
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return to_u64(created);
}

// Release here pairs with acquire in winsock_started: a thread that reads true also sees what the
// noting thread did before. Nothing sets the flag back.
void note_winsock_started() { g_winsock.store(true, std::memory_order_release); }
bool winsock_started() { return g_winsock.load(std::memory_order_acquire); }

}  // namespace talvo::win
