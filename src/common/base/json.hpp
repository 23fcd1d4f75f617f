// Strict JSON reading and safe JSON writing over nlohmann::ordered_json.
//
// Reading: a key given twice anywhere in the document makes it unreadable, member types are
// checked exactly (a text is never a number, a fraction is never an integer), and `null` in an
// optional member means the member is absent. Writing never throws: text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace talvo {

using Json = nlohmann::ordered_json;

// Parses a whole document; fails on syntax errors, trailing garbage and duplicate keys.
Result<Json> parse_json_strict(std::string_view text);

// As parse_json_strict, except that an array element holding a duplicated key (at any depth) is
// dropped from its array and the rest of the document is kept. A duplicated key outside of every
// array still fails the document. For lists that are read leniently, element by element.
Result<Json> parse_json_dropping_duplicates(std::string_view text);

// The system's own words for a failure of the JSON library, for warnings and errors: the library's
// "[json.exception...]" text never reaches a user. A syntax error in `text` reads "not JSON at byte
// N" (N counted from 1: the byte at which reading stopped); a text that is empty or blank reads "not
// JSON: empty", one that stops inside a value "not JSON: it ends early, at byte N" (N its length); a
// number too large for any type "not JSON: a number out of range". Without the text, a syntax error
// reads "not JSON at byte N" too. Any other failure (a value of another type than the code expected,
// a missing element) reads "a JSON value of an unexpected shape".
std::string json_error_text(const Json::exception& error, std::optional<std::string_view> text = std::nullopt);

// Compact form: no blanks and no line breaks between tokens.
std::string dump_compact(const Json& value);

// Pretty form: two-blank indent, ": " between key and value, no final line break.
std::string dump_pretty(const Json& value);

// Typed member access. `what` names the record in error texts ("struct InfoJson").
// Required members fail when missing; optional ones give std::nullopt when missing or null.
Result<std::string> json_string(const Json& obj, std::string_view key, std::string_view what);
Result<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key, std::string_view what);
Result<std::uint32_t> json_u32(const Json& obj, std::string_view key, std::string_view what);
Result<std::optional<std::uint32_t>> json_opt_u32(const Json& obj, std::string_view key, std::string_view what);
Result<std::uint64_t> json_u64(const Json& obj, std::string_view key, std::string_view what);
Result<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key, std::string_view what);

// The value as an unsigned 32-bit number when it is an integer in range, else std::nullopt.
std::optional<std::uint32_t> json_as_u32(const Json& value);
// The value as a signed 64-bit number when it is an integer in range, else std::nullopt.
std::optional<std::int64_t> json_as_i64(const Json& value);

// Fails unless `value` is an object.
Status json_require_object(const Json& value, std::string_view what);

}  // namespace talvo
