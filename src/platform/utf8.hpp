// UTF-8 checks shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length in bytes of the longest prefix of `text` that is at most `max_bytes` long and does not
// end inside a UTF-8 sequence.
std::size_t utf8_floor(std::string_view text, std::size_t max_bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Number of code points (ill-formed bytes count one each).
std::size_t utf8_length(std::string_view text);

}  // namespace talvo
