#include "talvo/hook_record.hpp"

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
        if (!value()) return false;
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
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 0 || !value()) return false;  // a record is an object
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
            return m_left != 0;
        }
        return true;
    }

    unsigned m_left;
    unsigned m_member = 0;  // the wanted member whose value comes next
    int m_depth = 0;
    bool m_started = false;
};

// Standard input as a stream for the reader above, read in pieces as it asks for them.
class StandardInputBuffer : public std::streambuf {
public:
    // Drops whatever the stream has not yet taken and reads the rest of standard input, without
    // copying it in where the system allows, so that the writer never meets a closed pipe.
    void drain() {
        setg(m_buffer, m_buffer, m_buffer);
        discard_standard_input();
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const auto n = read_standard_input_some(m_buffer, sizeof m_buffer);
        if (!n || *n == 0) return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + *n);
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
    buffer.drain();
    return std::move(reader.found);
}

std::optional<std::string> hook_own_perch(const HookRecord& record) {
    auto id = record.session_id ? find_perch_by_session(*record.session_id) : find_perch_by_parent_pid();
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return id;
}

}  // namespace talvo
