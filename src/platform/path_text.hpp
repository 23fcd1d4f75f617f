// Paths as text: the one way between std::filesystem::path and the UTF-8 text that records,
// messages, arguments and SQLite take.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvo {

// The path as UTF-8 text. On POSIX the path's own bytes, unchanged; on Windows its UTF-16 form
// converted, a lone surrogate becoming U+FFFD. Never goes through a code page.
std::string path_to_utf8(const std::filesystem::path& path);

// The path that the UTF-8 text names (the inverse of path_to_utf8 for well-formed text; on
// Windows an ill-formed sequence becomes U+FFFD).
std::filesystem::path utf8_to_path(std::string_view text);

}  // namespace talvo
