#include "platform/path_text.hpp"

#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The native form is bytes (taken as they are) or UTF-16 (converted); chosen by the path's own
// character type.
template <class Char>
std::string native_to_utf8(const std::basic_string<Char>& native) {
    if constexpr (sizeof(Char) == 1) {
        return std::string(native.begin(), native.end());
    } else {
        static_assert(sizeof(Char) == sizeof(char16_t));
        return utf16_to_utf8(std::u16string(native.begin(), native.end()));
    }
}

template <class Char>
std::basic_string<Char> utf8_to_native(std::string_view text) {
    if constexpr (sizeof(Char) == 1) {
        return std::basic_string<Char>(text.begin(), text.end());
    } else {
        static_assert(sizeof(Char) == sizeof(char16_t));
        const std::u16string wide = utf8_to_utf16(text);
        return std::basic_string<Char>(wide.begin(), wide.end());
    }
}

}  // namespace

std::string path_to_utf8(const fs::path& path) { return native_to_utf8(path.native()); }

fs::path utf8_to_path(std::string_view text) { return fs::path(utf8_to_native<fs::path::value_type>(text)); }

}  // namespace talvo
