// The session environment file: the file named by CLAUDE_ENV_FILE, which the host sources with a
// shell before each command of the session. Lines written here, each ending with a line feed:
//
//   export TALVO="{program path}"
//   export LIVE="{program path} live"
//   export TALVO_SESSION_ID="{session id}"
//
// The program path is the running executable's full path with forward slashes (on Windows, where
// "\" separates its folders; elsewhere "\" is a character of a name and is kept). Inside the double
// quotes every backslash, double quote, "$" and backquote has a backslash before it, so a value
// never runs anything in the shells that source the file; a path holding a line feed or carriage
// return is never written, and a session id only when it is a plain token (see below).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

inline constexpr std::string_view TALVO_EXPORT = "export TALVO=";
inline constexpr std::string_view LIVE_EXPORT = "export LIVE=";
inline constexpr std::string_view SESSION_ID_EXPORT = "export TALVO_SESSION_ID=";

// The value with a backslash before every `\`, `"`, `$` and backquote.
std::string escape_env_value(std::string_view value);

// The TALVO and LIVE lines for the program path, each with its line feed; none when the path holds
// a line feed or a carriage return.
std::optional<std::string> program_export_lines(std::string_view program_path);

// Whether the session id is 1 to 128 ASCII letters, digits, ".", "_" or "-".
bool is_exportable_session_id(std::string_view session_id);

// The running executable's path with forward slashes for the platform's separators; none when it
// cannot be found or is no UTF-8 text.
std::optional<std::string> program_path_text();

// The value of the last line that begins `export TALVO="` and has a closing double quote that no
// backslash escapes, with the escapes undone (a trailing carriage return is not part of a line).
std::optional<std::string> parse_talvo_from_env_file(std::string_view contents);

}  // namespace talvo
