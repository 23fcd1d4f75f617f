/*
 * Builds the shell export lines that carry the running program's path into a session, and reads
 * the path back from such lines. The path comes from the executable itself, is escaped for double
 * quotes and written twice, once with a trailing argument. The parser undoes that escaping, so
 * both sides must change together.
 */
#include "commands/session_env.hpp"

#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {

std::string escape_env_value(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (const char c : value) {
        // These four stay special inside shell double quotes: a$b becomes a\$b.
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> program_export_lines(std::string_view program_path) {
    // A line break would split the export, and the parser works line by line.
    if (program_path.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    const std::string escaped = escape_env_value(program_path);
    std::string out;
    out.append(TALVO_EXPORT).append("\"").append(escaped).append("\"\n");
    out.append(LIVE_EXPORT).append("\"").append(escaped).append(" live\"\n");
    return out;
}

bool is_exportable_session_id(std::string_view session_id) {
    // Empty or over 128 bytes is refused; the allowed characters need no shell quoting.
    if (session_id.empty() || session_id.size() > 128) return false;
    for (const char c : session_id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::optional<std::string> program_path_text() {
    const auto path = current_executable_path();
    if (!path) return std::nullopt;
    // Only Windows separators turn into "/": on Linux a backslash is part of a file name.
    std::string text = path_text_with_forward_slashes(*path);
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> parse_talvo_from_env_file(std::string_view contents) {
    std::optional<std::string> found;
    while (!contents.empty()) {
        const auto lf = contents.find('\n');
        std::string_view line = contents.substr(0, lf);
        // Without a final line feed, the rest is the last line and the loop ends.
        contents = lf == std::string_view::npos ? std::string_view{} : contents.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(TALVO_EXPORT)) continue;
        line.remove_prefix(TALVO_EXPORT.size());
        if (!line.starts_with('"')) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = 1; i < line.size(); ++i) {
            // A backslash yields the next character literally, so \" does not close the value; as
            // the line's last character it is kept itself.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        // The last closed value wins; an unterminated one leaves an earlier find in place.
        if (closed) found = std::move(value);
    }
    return found;
}

}  // namespace talvo
