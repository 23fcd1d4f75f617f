// A folder held open while its entries are listed and the files inside it are looked at, so that
// each look walks only the path below the folder, not the whole path from the root again.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace talvo {

class Folder {
public:
    // The folder at `path` (a link to a folder is followed); none when it cannot be opened as a
    // folder (missing, not a folder, unreadable).
    static std::optional<Folder> open(const fs::path& path);
    // The folder at `relative` below this one, on the same terms.
    std::optional<Folder> open_folder(const std::string& relative) const;

    // The names of the entries that are folders (links followed), in the platform's listing
    // order, "." and ".." left out. An entry whose type cannot be read is passed over, and the
    // listing stops where reading the folder fails. Lists the folder once: call it once.
    std::vector<std::string> folder_names() const;
    // Something exists at `relative` below this folder (links followed).
    bool holds(const std::string& relative) const;
    // read_record_file of `relative` below this folder into `out` (its buffer is reused).
    std::expected<void, ReadError> read_record(const std::string& relative, std::string& out,
                                               FollowLinks links = FollowLinks::no,
                                               std::size_t limit = RECORD_FILE_LIMIT) const;

private:
    explicit Folder(Fd fd) : m_fd(std::move(fd)) {}
    Folder(Fd fd, fs::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    Fd m_fd;
    // The folder's own path, where the system opens below a folder by path rather than by its
    // descriptor (Windows); empty elsewhere.
    fs::path m_path;
};

}  // namespace talvo
