/*
 * Checks, measures, cuts, trims, splits and converts text in UTF-8 and UTF-16. The UTF-8 walkers
 * rest on sequence_length, which judges the bytes at one position; where it finds them ill-formed,
 * the counting and converting loops step over a single byte, so they still reach the end. decode
 * trusts that judgement and checks nothing itself. utf8_floor looks only at continuation bits, and
 * the UTF-16 functions pair surrogates on their own.
 */
#include "platform/utf8.hpp"

namespace talvo {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    // Bounds for the second byte only. They narrow after E0 and F0 to refuse overlong forms, after
    // ED to refuse surrogates, and after F4 to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would run past the end; a sequence cut off by the
    // end of the text is ill-formed.
    if (i + len > text.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

// The code point of the well-formed sequence of `len` bytes starting at text[i].
char32_t decode(std::string_view text, std::size_t i, std::size_t len) {
    // `len` must be a non-zero result of sequence_length for the same position, since a 0 would
    // fall into the four-byte case. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::size_t utf8_floor(std::string_view text, std::size_t max_bytes) {
    // Also keeps text[cut] below in range. Example: for 61 C3 A9 and a limit of 2, text[2] is a
    // continuation byte, so the cut moves back to 1.
    if (max_bytes >= text.size()) return text.size();
    std::size_t cut = max_bytes;
    // Step back over continuation bytes so the cut never splits a sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) {
            // U+FFFD, once for each bad byte: a cut-off E2 82 becomes two of them. The result can
            // thus outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        const std::size_t len = sequence_length(text, i);
        // An ill-formed byte counts as one character, which agrees with the number of characters
        // utf8_lossy produces.
        i += len == 0 ? 1 : len;
    }
    return n;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    // Steps just as utf8_length does, so a limit at or above that length yields the whole size.
    for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) {
        const std::size_t len = sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return i;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_end_unicode_space(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    // Needed for all-space text: the empty view then starts at the end of `text`, and the sum
    // below would keep everything.
    if (trimmed.empty()) return text.substr(0, 0);
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = sequence_length(text, begin);
        if (len == 0 || !is_unicode_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence; a stray continuation byte is text.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t len = sequence_length(text, start);
        // The length must match exactly, so stray continuation bytes after a complete space stop
        // the trimming. Example: E3 80 80 at the end steps back to E3, measures 3 and is dropped
        // as U+3000.
        if (len != end - start || !is_unicode_white_space(decode(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

CodePointAt decode_at(std::string_view text, std::size_t i) {
    const std::size_t len = sequence_length(text, i);
    // `i` must be inside the text. The length is at least 1, so loops advance; the value is the
    // raw byte, to be used only with `valid` in mind.
    if (len == 0) return {static_cast<unsigned char>(text[i]), 1, false};
    return {decode(text, i, len), len, true};
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const CodePointAt cp = decode_at(text, i);
        // Without the `valid` test a stray byte 85 or A0 would pass for the white space of the
        // same number.
        const bool space = cp.valid && is_unicode_white_space(cp.value);
        if (space && start != std::string_view::npos) {
            // The pieces are views into `text` and must not outlive its bytes. A run of spaces
            // yields no empty piece, because `start` is unset after the first.
            out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += cp.length;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const CodePointAt cp = decode_at(text, i);
        const char32_t value = cp.valid ? cp.value : U'\uFFFD';
        if (value >= 0x10000) {
            // Example: U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
            out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
        i += cp.length;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Reverses the split in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool is_valid_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Skips the low half, so a low surrogate met by the branch below is known to lack a
            // high one before it.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace talvo
