/*
 * Opens Windows folders and looks things up below them by path. Both ways in, from a path and from
 * an already open folder, go through open_folder_handle, which accepts only a directory, and pair
 * its handle with the full path. Later lookups join names to that stored path and do not go
 * through the handle.
 */
#include "platform/folder.hpp"

#include "platform/windows_common.hpp"

namespace talvo {
namespace {

// The folder held open, so that it is not removed or renamed away while it is looked at without
// this process noticing; others may still read, write and delete below it.
std::optional<Fd> open_folder_handle(const fs::path& path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Links are followed, so
    // the handle is the target's.
    const HANDLE raw = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
    // Owned from here on, so the early return below closes it.
    Fd fd(win::handle_to_int(raw));
    BY_HANDLE_FILE_INFORMATION info{};
    // The open succeeds for a plain file too, so the attributes decide.
    if (!::GetFileInformationByHandle(raw, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::nullopt;
    return fd;
}

// Joined by path rules: an absolute text would replace the folder, so callers must pass a relative
// one.
fs::path below(const fs::path& folder, const std::string& relative) { return folder / fs::path(win::wide(relative)); }

}  // namespace

std::optional<Folder> Folder::open(const fs::path& path) {
    std::error_code ec;
    // Made absolute once, so that a later change of the working folder does not shift the lookups.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    auto fd = open_folder_handle(absolute);
    if (!fd) return std::nullopt;
    return Folder(std::move(*fd), std::move(absolute));
}

std::optional<Folder> Folder::open_folder(const std::string& relative) const {
    fs::path path = below(m_path, relative);
    auto fd = open_folder_handle(path);
    if (!fd) return std::nullopt;
    return Folder(std::move(*fd), std::move(path));
}

// Names come in the file system's own order. A folder that cannot be listed gives an empty list,
// just like one without subfolders.
std::vector<std::string> Folder::folder_names() const {
    std::vector<std::string> out;
    WIN32_FIND_DATAW entry{};
    const fs::path pattern = m_path / L"*";
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A directory link keeps its directory attribute even when its target is gone;
        // is_directory then gives false and the name is left out.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: what it leads to decides.
            std::error_code ec;
            folder = fs::is_directory(m_path / name, ec);
        }
        if (folder) out.push_back(win::narrow(name));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return out;
}

bool Folder::holds(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(below(m_path, relative), ec);
}

std::expected<void, ReadError> Folder::read_record(const std::string& relative, std::string& out, FollowLinks links,
                                                   std::size_t limit) const {
    return win::read_record_path(below(m_path, relative), relative, out, links, limit);
}

}  // namespace talvo
