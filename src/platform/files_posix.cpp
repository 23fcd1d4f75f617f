#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/files.hpp"

namespace talvo {
namespace {

Status write_impl(const fs::path& path, std::string_view text, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(fmt::format("open {}", path.string()), errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail_errno(fmt::format("write {}", path.string()), err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail_errno(fmt::format("fsync {}", path.string()), err);
    }
    if (::close(fd) != 0) return fail_errno(fmt::format("close {}", path.string()), errno);
    return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(fmt::format("open {}", path.string()), errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail_errno(fmt::format("read {}", path.string()), err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_file(const fs::path& path, std::string_view text) { return write_impl(path, text, false); }

Status write_file_synced(const fs::path& path, std::string_view text) { return write_impl(path, text, true); }

Status touch_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(fmt::format("create {}", path.string()), errno);
    ::close(fd);
    return {};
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

int current_pid() { return static_cast<int>(::getpid()); }

}  // namespace talvo
