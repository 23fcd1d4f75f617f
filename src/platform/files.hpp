// Whole-file reads and writes and file times.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

namespace fs = std::filesystem;

// The whole file as bytes.
Result<std::string> read_file(const fs::path& path);

// Creates or truncates the file and writes the text in one go (mode 0600 when created).
Status write_file(const fs::path& path, std::string_view text);

// Creates or truncates, writes, then flushes to the storage device.
Status write_file_synced(const fs::path& path, std::string_view text);

// Creates an empty file when missing; an existing file is left as it is.
Status touch_file(const fs::path& path);

// Last modification time.
Result<fs::file_time_type> file_mtime(const fs::path& path);

// Last modification time as seconds since the UNIX epoch (with nanoseconds kept for comparisons).
Result<std::chrono::system_clock::time_point> file_mtime_system(const fs::path& path);

// Creates the folder and its missing parents with mode 0700; an existing folder is fine.
Status create_private_dirs(const fs::path& path);

// Standard input read to its end.
Result<std::string> read_standard_input();

// The process's own id.
int current_pid();

}  // namespace talvo
