/*
 * Opens and reads regular files through Win32 handles, which the descriptor owner keeps as ints.
 * The handle goes to the reader before its type is checked, so a refusal closes it on return. Each
 * read goes on from the handle's own position.
 */
#include <cerrno>

#include <fmt/format.h>

#include "platform/file_reader.hpp"
#include "platform/windows_common.hpp"

namespace talvo {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    const HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        // Saved before the attribute query, which can overwrite the last error.
        const DWORD err = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        // Opening a folder this way fails with access denied; its attributes tell that case from a
        // real lack of permission.
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return fail(fmt::format("open {}: not a regular file", win::path_text(path)), EINVAL);
        return win::fail_system(fmt::format("open {}", win::path_text(path)), err);
    }
    FileReader reader{Fd(win::handle_to_int(raw))};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(raw) != FILE_TYPE_DISK)
        return fail(fmt::format("open {}: not a regular file", win::path_text(path)), EINVAL);
    if (!::GetFileInformationByHandle(raw, &info))
        return win::fail_system(fmt::format("stat {}", win::path_text(path)), ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(fmt::format("open {}: not a regular file", win::path_text(path)), EINVAL);
    return reader;
}

Result<std::size_t> FileReader::read(char* buffer, std::size_t size) {
    DWORD n = 0;
    // ReadFile counts in 32 bits, so a larger request is cut to 1 GiB instead of being truncated
    // by the cast; the caller gets a short read and asks again.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(win::int_to_handle(m_fd.get()), buffer, asked, &n, nullptr))
        return win::fail_system("read", ::GetLastError());
    return static_cast<std::size_t>(n);
}

bool is_not_found(const Error& error) { return error.sys_errno == ENOENT || error.sys_errno == ENOTDIR; }

}  // namespace talvo
