#include "talvo/hook_check.hpp"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <system_error>
#include <vector>

#include "common/records/agent_id.hpp"
#include "common/base/json.hpp"
#include "common/fabric/message_block.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "common/fabric/spool.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/standard_input.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

// Reads a record only as far as its top-level `session_id`: records carry whole tool inputs (a
// `Write` carries the file), and the host writes the session id first. Parsing stops at the first
// top-level member of that name; what follows it is not looked at.
class SessionIdReader : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override {
        if (m_depth == 1 && m_wanted) {
            if (!text.empty()) found = std::move(text);
            return false;
        }
        return value();
    }
    bool start_object(std::size_t) override {
        if (!value()) return false;
        ++m_depth;
        return true;
    }
    bool key(string_t& name) override {
        if (m_depth == 1) m_wanted = name == "session_id";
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
    // A value other than the wanted text: at the top level the record is no object, as the
    // session id it is no text; both end the reading without an answer.
    bool value() {
        if (m_depth == 0 && m_started) return false;
        m_started = true;
        return !(m_depth == 1 && m_wanted);
    }

    int m_depth = 0;
    bool m_wanted = false;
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

std::optional<std::string> hook_record_session_id(std::string_view record) {
    SessionIdReader reader;
    try {
        (void)Json::sax_parse(record.begin(), record.end(), &reader);
    } catch (...) {
    }
    return std::move(reader.found);
}

std::optional<std::string> read_hook_record_session_id() {
    widen_standard_input_pipe();  // a large record then reaches us in fewer, larger pieces
    StandardInputBuffer buffer;
    std::istream in(&buffer);
    SessionIdReader reader;
    try {
        (void)Json::sax_parse(in, &reader);
    } catch (...) {
    }
    buffer.drain();
    return std::move(reader.found);
}

void hook_check(std::string_view record, const std::function<bool(std::string_view)>& write) {
    hook_check_session(hook_record_session_id(record), write);
}

void hook_check_session(const std::optional<std::string>& session_id,
                        const std::function<bool(std::string_view)>& write) {
    try {
        const auto root = existing_talvery_dir();
        if (!root) return;
        // The session lookup already falls back to the host process.
        const auto perch = session_id ? find_perch_by_session(*session_id) : find_perch_by_parent_pid();
        if (!perch || !validate_perch_id(*perch)) return;

        std::error_code ec;
        if (!fs::exists(perch_spool_path(*root, *perch), ec)) return;
        // Most calls find nothing waiting: that look writes nothing and takes no write lock.
        if (const auto any = has_pending_rows(*perch, *root); any && !*any) return;

        // Rows, not drained texts: the sender comes from the row, so a body that begins with the
        // reply-to marker can never pose as a sender.
        auto claimed = claim_pending(*perch, *root);
        if (claimed.rows.empty()) return;
        std::vector<Message> messages;
        messages.reserve(claimed.rows.size());
        for (const auto& row : claimed.rows) messages.push_back(Message{row.from_id, row.body});
        const auto block = build_talvo_messages(messages);

        std::vector<std::int64_t> shown;
        std::vector<std::int64_t> not_shown;
        ignore_sigpipe();  // a reader that went away is a failed write, not the end of us
        const bool written = write(block.text);
        for (std::size_t i = 0; i < claimed.rows.size(); ++i)
            (written && i < block.whole ? shown : not_shown).push_back(claimed.rows[i].id);
        // A row whose mark fails stays claimed by this process, which ends now: the next drain
        // hands it out again (at least once).
        (void)mark_delivered(*perch, shown, *root);
        (void)release_claims(*perch, not_shown, *root);
    } catch (...) {
    }
}

}  // namespace talvo
