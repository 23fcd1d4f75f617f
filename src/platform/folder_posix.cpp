#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace talvo {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Adds `name` when it is a folder: the type the listing gave, or for a link (or a file system that
// gives no type) the type of what the name leads to.
void add_if_folder(std::vector<std::string>& out, int dir_fd, const char* name, unsigned char type) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    bool folder = type == DT_DIR;
    if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(name);
}

}  // namespace

std::optional<Folder> Folder::open(const fs::path& path) {
    Fd fd(::open(path.c_str(), FOLDER_FLAGS));
    if (!fd.valid()) return std::nullopt;
    return Folder(std::move(fd));
}

std::optional<Folder> Folder::open_folder(const std::string& relative) const {
    Fd fd(::openat(m_fd.get(), relative.c_str(), FOLDER_FLAGS));
    if (!fd.valid()) return std::nullopt;
    return Folder(std::move(fd));
}

std::vector<std::string> Folder::folder_names() const {
    std::vector<std::string> out;
#ifdef __linux__
    // The entries straight from the kernel into one buffer: no stream to set up, which would
    // cost a status call, a flags call and a buffer of its own for every folder listed.
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t n = ::getdents64(m_fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;  // the end, or a failed read: what was read stands
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            add_if_folder(out, m_fd.get(), entry->d_name, entry->d_type);
            at += entry->d_reclen;
        }
    }
#else
    // A stream of its own on a second descriptor, so that this folder's stays open.
    DIR* dir = ::fdopendir(::dup(m_fd.get()));
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) add_if_folder(out, m_fd.get(), entry->d_name, entry->d_type);
    ::closedir(dir);
#endif
    return out;
}

bool Folder::holds(const std::string& relative) const {
    struct stat st {};
    return ::fstatat(m_fd.get(), relative.c_str(), &st, 0) == 0;
}

std::expected<void, ReadError> Folder::read_record(const std::string& relative, std::string& out, FollowLinks links,
                                                   std::size_t limit) const {
    return read_record_file_at(m_fd.get(), relative.c_str(), out, links, limit);
}

}  // namespace talvo
