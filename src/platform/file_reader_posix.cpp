/*
 * Opens and reads regular files through a POSIX descriptor, whose own offset carries the position
 * from one read to the next. The descriptor has an owner before it is checked, so a refusal closes
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_reader.hpp"

namespace talvo {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fail_errno(fmt::format("open {}", path.string()), errno);
    FileReader reader(std::move(fd));
    struct stat st {};
    // Looks at the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(reader.m_fd.get(), &st) != 0) return fail_errno(fmt::format("stat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("open {}: not a regular file", path.string()), EINVAL);
    return reader;
}

Result<std::size_t> FileReader::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that arrives before any byte was read is no failure; the read is tried again.
        if (errno != EINTR) return fail_errno("read", errno);
    }
}

bool is_not_found(const Error& error) { return error.sys_errno == ENOENT || error.sys_errno == ENOTDIR; }

}  // namespace talvo
