// A file read from its start in pieces, for inputs too large to be held whole (a session's
// transcript). Only regular files are read; the descriptor is closed by the destructor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace talvo {

class FileReader {
public:
    FileReader(FileReader&&) noexcept = default;
    FileReader& operator=(FileReader&&) noexcept = default;

    // Opens the file without blocking (a FIFO or a device never makes the call wait) and refuses
    // anything but a regular file (EINVAL). The errno of a failed open is kept: ENOENT or ENOTDIR
    // when nothing is there (see is_not_found).
    static Result<FileReader> open(const std::filesystem::path& path);

    // Up to `size` bytes into `buffer`; 0 at the end of the file.
    Result<std::size_t> read(char* buffer, std::size_t size);

private:
    explicit FileReader(Fd fd) : m_fd(std::move(fd)) {}
    Fd m_fd;
};

// True for the error of an open that found nothing at the path.
bool is_not_found(const Error& error);

}  // namespace talvo
