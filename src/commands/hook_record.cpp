#include "commands/hook_record.hpp"

#include <istream>
#include <streambuf>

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
        bool in_text = false, escaped = false;
        for (;;) {
            if (gptr() == egptr() && underflow() == traits_type::eof()) return false;
            for (const char* at = gptr(); at < egptr(); ++at) {
                const char c = *at;
                if (in_text) {
                    if (escaped) escaped = false;
                    else if (c == '\\') escaped = true;
                    else if (c == '"') in_text = false;
                } else if (c == '"') {
                    in_text = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    setg(m_buffer, const_cast<char*>(at) + 1, egptr());
                    return true;
                }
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

}  // namespace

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
