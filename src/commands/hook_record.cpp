#include "commands/hook_record.hpp"

#include <bit>
#include <cstdint>
#include <istream>
#include <streambuf>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base/json.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/perch_lookup.hpp"
#include "platform/files.hpp"
#include "platform/standard_input.hpp"

namespace talvo {
namespace {

// Collects the wanted top-level text members while the parser walks the record, and ends the walk
// once each of them was met. A member whose value is no text is met all the same (and absent).
class MemberReader : public nlohmann::json_sax<Json> {
public:
    explicit MemberReader(unsigned wanted) : m_left(wanted) {}

    HookRecord found;
    bool complete = false;  // the record's closing brace was read
    // Where the walk ended once every wanted member was met: how many objects and arrays were
    // open, the one a member's value had just opened included; -1 when it did not end so.
    int depth_at_stop = -1;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override {
        if (m_depth == 1 && m_member != 0) {
            if (m_member == HOOK_SESSION_ID && !text.empty()) found.session_id = std::move(text);
            if (m_member == HOOK_AGENT_ID && !text.empty()) found.agent_id = std::move(text);
            if (m_member == HOOK_NOTIFICATION_TYPE) found.notification_type = std::move(text);
        }
        return value();
    }
    bool start_object(std::size_t) override {
        if (!value()) return opened_at_stop();
        ++m_depth;
        return true;
    }
    bool key(string_t& name) override {
        if (m_depth != 1) return true;
        const unsigned member = name == "session_id"          ? HOOK_SESSION_ID
                                : name == "agent_id"          ? HOOK_AGENT_ID
                                : name == "notification_type" ? HOOK_NOTIFICATION_TYPE
                                                              : 0u;
        m_member = member & m_left;
        return true;
    }
    // The record's own end stops the walk too: the parser would otherwise wait for the end of the
    // input to see that nothing follows.
    bool end_object() override {
        --m_depth;
        if (m_depth == 0) complete = true;
        return m_depth != 0;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 0) return false;  // a record is an object
        if (!value()) return opened_at_stop();
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value begins: at the top it must be the record's object; as a wanted member's value it
    // settles that member, and the walk ends when none is left.
    bool value() {
        if (m_depth == 0) {
            if (m_started) return false;
            m_started = true;
            return true;
        }
        if (m_depth == 1 && m_member != 0) {
            m_left &= ~m_member;
            m_member = 0;
            if (m_left == 0) depth_at_stop = m_depth;
            return m_left != 0;
        }
        return true;
    }
    bool opened_at_stop() {
        if (depth_at_stop > 0) ++depth_at_stop;
        return false;
    }

    unsigned m_left;
    unsigned m_member = 0;  // the wanted member whose value comes next
    int m_depth = 0;
    bool m_started = false;
};

// A host that writes its record and keeps the input open must not hold the hook: the record reads
// as ended once nothing arrives for INPUT_QUIET, and after a whole record only blanks may follow,
// which are waited for at most AFTER_RECORD_LIMIT. A host that closes its input is never waited on.
constexpr std::chrono::milliseconds INPUT_QUIET{2000};
constexpr std::chrono::milliseconds AFTER_RECORD_LIMIT{100};
constexpr std::chrono::milliseconds REST_OF_RECORD_LIMIT{std::chrono::hours(1)};

// Standard input as a stream for the reader above, read in pieces as it asks for them.
class StandardInputBuffer : public std::streambuf {
public:
    // Reads on from where the walk ended, `depth` objects and arrays deep and outside any text,
    // until the record's closing brace; true when it was met. Only the structure is looked at.
    bool skip_to_record_end(int depth) {
        RecordEndFinder finder(depth);
        for (;;) {
            if (gptr() == egptr() && underflow() == traits_type::eof()) return false;
            if (const auto taken = finder.feed({gptr(), static_cast<std::size_t>(egptr() - gptr())})) {
                setg(m_buffer, gptr() + *taken, egptr());
                return true;
            }
            setg(m_buffer, egptr(), egptr());
        }
    }

    // Drops whatever the stream has not yet taken and reads the rest of standard input, without
    // copying it in where the system allows, so that the writer never meets a closed pipe.
    void drain(bool record_complete) {
        setg(m_buffer, m_buffer, m_buffer);
        if (record_complete)
            discard_standard_input(AFTER_RECORD_LIMIT, AFTER_RECORD_LIMIT);
        else
            discard_standard_input(INPUT_QUIET, REST_OF_RECORD_LIMIT);
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const long n = read_standard_input_within(m_buffer, sizeof m_buffer, INPUT_QUIET);
        if (n <= 0) return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    char m_buffer[65536];
};

#if defined(__SSE2__)
// The finder's blocks: 64 bytes at a time, one bit per byte for each character that matters, so
// that a long text costs the same few instructions per block however many escapes it holds. Both
// systems we build for are x86-64, which always has SSE2; elsewhere the finder walks byte by byte.
constexpr std::size_t BLOCK = 64;

struct Block {
    __m128i part[4];
};

[[gnu::always_inline]] inline Block load_block(const char* at) {
    const auto* p = reinterpret_cast<const __m128i*>(at);
    return Block{{_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)}};
}

// One bit per byte of the block, from the byte masks of its four parts.
[[gnu::always_inline]] inline std::uint64_t bits_of(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
    const auto bits = [](__m128i m) {
        return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m)));
    };
    return bits(m0) | bits(m1) << 16 | bits(m2) << 32 | bits(m3) << 48;
}

// Bit i is set where byte i of the block equals c.
[[gnu::always_inline]] inline std::uint64_t bits_equal(const Block& b, __m128i c) {
    return bits_of(_mm_cmpeq_epi8(b.part[0], c), _mm_cmpeq_epi8(b.part[1], c), _mm_cmpeq_epi8(b.part[2], c),
                   _mm_cmpeq_epi8(b.part[3], c));
}

// Bit i is set where byte i is "{" or "[" (for 0x7b) or "}" or "]" (for 0x7d): the two of each
// pair differ only in bit 0x20.
[[gnu::always_inline]] inline std::uint64_t bits_bracket(const Block& b, char c) {
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i wanted = _mm_set1_epi8(c);
    const auto is = [&](__m128i part) { return _mm_cmpeq_epi8(_mm_or_si128(part, lower), wanted); };
    return bits_of(is(b.part[0]), is(b.part[1]), is(b.part[2]), is(b.part[3]));
}

// Bit i set when an odd number of the bits 0..i are set.
[[gnu::always_inline]] inline std::uint64_t prefix_parity(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}
#endif

}  // namespace

std::optional<std::size_t> RecordEndFinder::feed(std::string_view piece) {
    return feed_blocks(piece.data(), piece.data() + piece.size(), piece.data());
}

std::optional<std::size_t> RecordEndFinder::feed_bytes(const char* begin, const char* end, const char* piece) {
    for (const char* at = begin; at < end; ++at) {
        const char c = *at;
        if (m_escaped) {
            m_escaped = false;
        } else if (c == '\\') {
            m_escaped = true;
        } else if (m_in_text) {
            if (c == '"') m_in_text = false;
        } else if (c == '"') {
            m_in_text = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if ((c == '}' || c == ']') && --m_depth == 0) {
            return static_cast<std::size_t>(at + 1 - piece);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> RecordEndFinder::feed_blocks(const char* begin, const char* end, const char* piece) {
#if defined(__SSE2__)
    constexpr std::uint64_t EVEN = 0x5555555555555555ULL;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const char* at = begin;
    for (; end - at >= static_cast<std::ptrdiff_t>(BLOCK); at += BLOCK) {
        const Block block = load_block(at);
        // The bytes a backslash hides: in a run of backslashes the second, fourth, ... byte from its
        // start, so the byte after a run of odd length. One addition settles every run at once
        // (adding a run's start to the run carries to its end, telling runs that start on odd
        // bits from those that start on even ones); a run that reaches the block's end carries
        // into m_escaped, and a run that began before the block counts from there.
        std::uint64_t escaped = 0;
        if (std::uint64_t slashes = bits_equal(block, backslash); slashes != 0 || m_escaped) {
            const std::uint64_t carried = m_escaped ? 1 : 0;
            slashes &= ~carried;
            const std::uint64_t follows = (slashes << 1) | carried;
            const std::uint64_t odd_starts = slashes & ~EVEN & ~follows;
            std::uint64_t even_runs = 0;
            m_escaped = __builtin_add_overflow(odd_starts, slashes, &even_runs);
            escaped = (EVEN ^ (even_runs << 1)) & follows;
        }
        // Inside a text: from an opening quote up to (not including) its closing one.
        const std::uint64_t quotes = bits_equal(block, quote) & ~escaped;
        const std::uint64_t in_text = prefix_parity(quotes) ^ (m_in_text ? ~0ULL : 0);
        m_in_text = (in_text >> 63) != 0;
        if (in_text == ~0ULL) continue;
        const std::uint64_t structure = ~in_text & ~escaped;
        const std::uint64_t opens = bits_bracket(block, 0x7b) & structure;
        const std::uint64_t closes = bits_bracket(block, 0x7d) & structure;
        const int closing = std::popcount(closes);
        if (closing < m_depth) {
            // The depth cannot come down to 0 inside this block.
            m_depth += std::popcount(opens) - closing;
            continue;
        }
        for (std::uint64_t all = opens | closes; all != 0; all &= all - 1) {
            const int i = std::countr_zero(all);
            if ((opens >> i) & 1)
                ++m_depth;
            else if (--m_depth == 0)
                return static_cast<std::size_t>(at + i + 1 - piece);
        }
    }
    return feed_bytes(at, end, piece);
#else
    return feed_bytes(begin, end, piece);
#endif
}

HookRecord read_hook_record(std::string_view text, unsigned wanted) {
    MemberReader reader(wanted);
    try {
        (void)Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (...) {
    }
    return std::move(reader.found);
}

HookRecord read_standard_input_hook_record(unsigned wanted) {
    widen_standard_input_pipe();  // a large record then reaches us in fewer, larger pieces
    StandardInputBuffer buffer;
    std::istream in(&buffer);
    MemberReader reader(wanted);
    try {
        (void)Json::sax_parse(in, &reader);
    } catch (...) {
    }
    // A walk that ended at its members reads the rest of the record, only to know where it ends.
    const bool complete = reader.complete || (reader.depth_at_stop > 0 && buffer.skip_to_record_end(reader.depth_at_stop));
    buffer.drain(complete);
    return std::move(reader.found);
}

std::optional<std::string> hook_own_perch(const HookRecord& record) {
    auto id = record.session_id ? find_perch_by_session(*record.session_id) : find_perch_by_parent_pid();
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return id;
}

}  // namespace talvo
