// UTF-8 checks shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Length in bytes of the first `max_chars` code points of `text` (ill-formed bytes count one each);
// the whole length when it has fewer.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars);

// True for the code points with the Unicode White_Space property (blanks, tabs, line ends, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing Unicode white space; ill-formed bytes count as text.
std::string_view trim_unicode_space(std::string_view text);

// The text without trailing Unicode white space (a head of the same text).
std::string_view trim_end_unicode_space(std::string_view text);

// The pieces of the text between runs of Unicode white space, in order; ill-formed bytes are text.
std::vector<std::string_view> split_at_white_space(std::string_view text);

// The code point whose sequence starts at byte `i` (which must be inside the text) and the
// sequence's length; an ill-formed byte gives `valid` false, the byte's value and length 1.
struct CodePointAt {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = true;
};
CodePointAt decode_at(std::string_view text, std::size_t i);

// The one conversion between UTF-8 and UTF-16 (the form the Windows interfaces take): an ill-formed
// UTF-8 sequence, or a lone surrogate of UTF-16, becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// True when the UTF-16 text holds no lone surrogate.
bool is_valid_utf16(std::u16string_view text);

}  // namespace talvo
