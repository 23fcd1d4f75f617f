/*
 * Parses JSON text through one checked routine that watches for repeated keys, and reads typed
 * members out of the parsed objects. The two parsers differ only in the Duplicates value they
 * pass, and library exceptions raised while parsing become error results there. The typed getters
 * look a member up without throwing, test its type before converting it, and report a mismatch
 * with the field and the record named.
 */
#include "common/base/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace talvo {
namespace {

// Thrown out of the parser callback to stop the parse at once; it is no Json::exception, so its
// own catch can name the key.
struct DuplicateKey {
    std::string key;
};

std::unexpected<Error> missing(std::string_view key, std::string_view what) {
    return fail(fmt::format("missing field `{}` in {}", key, what));
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view what, std::string_view expected) {
    return fail(fmt::format("invalid type for field `{}` in {}: expected {}", key, what, expected));
}

// Points into `obj`, so the result lasts only while that value is unchanged. find() gives end() on
// a value that is no object, which therefore looks like one without the member.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

namespace {

enum class Duplicates { refuse, drop_element };

Result<Json> parse_json_checked(std::string_view text, Duplicates duplicates) {
    // One frame per open object or array. A duplicated key either fails the document or spoils
    // every object up to the nearest enclosing array; a spoilt object is discarded when it ends,
    // and its parent array drops it.
    struct Frame {
        bool is_array = false;
        bool spoilt = false;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;
    try {
        Json value = Json::parse(
            text.begin(), text.end(),
            [&frames, duplicates](int /*depth*/, Json::parse_event_t event, Json& parsed) {
                switch (event) {
                    case Json::parse_event_t::object_start:
                        frames.push_back(Frame{});
                        break;
                    case Json::parse_event_t::array_start:
                        frames.push_back(Frame{.is_array = true, .spoilt = false, .keys = {}});
                        break;
                    case Json::parse_event_t::key: {
                        auto key = parsed.get<std::string>();
                        // Each object has its own key set, so the same key in a nested or
                        // neighbouring object is no duplicate.
                        if (frames.empty() || frames.back().keys.insert(key).second) break;
                        bool inside_array = false;
                        // Goes outwards from the innermost object and stops at the first array. In
                        // {"a":[{"b":{"c":1,"c":2}},3]} the second "c" spoils the objects holding
                        // "c" and "b" but not the outermost one, which leaves {"a":[3]}.
                        for (auto it = frames.rbegin(); it != frames.rend() && !inside_array; ++it) {
                            inside_array = it->is_array;
                            if (!inside_array) it->spoilt = true;
                        }
                        if (duplicates == Duplicates::refuse || !inside_array) throw DuplicateKey{std::move(key)};
                        break;
                    }
                    case Json::parse_event_t::object_end:
                    case Json::parse_event_t::array_end: {
                        // Read before the pop destroys the frame; false makes the library discard
                        // the object. An array frame is never spoilt.
                        const bool keep = frames.empty() || !frames.back().spoilt;
                        if (!frames.empty()) frames.pop_back();
                        return keep;
                    }
                    default:
                        break;
                }
                return true;
            });
        if (value.is_discarded()) return fail("document discarded");
        return value;
    } catch (const DuplicateKey& dup) {
        return fail(fmt::format("duplicate field `{}`", dup.key));
    } catch (const Json::exception& e) {
        return fail(json_error_text(e, text));
    }
}

}  // namespace

std::string json_error_text(const Json::exception& error, std::optional<std::string_view> text) {
    if (const auto* parse = dynamic_cast<const Json::parse_error*>(&error)) {
        // For "[1," the reader stops at byte 4 of 3, so the text ends early; "[1,]" stops at byte
        // 4 of 4, a plain syntax error.
        if (text) {
            // Tested before the byte position, since an empty text also fails past its end and
            // would read as ending early at byte 0.
            if (text->find_first_not_of(" \t\n\r") == std::string_view::npos) return "not JSON: empty";
            // The reader counts the end of the text as the byte after its last one.
            if (parse->byte > text->size()) return fmt::format("not JSON: it ends early, at byte {}", text->size());
        }
        return fmt::format("not JSON at byte {}", parse->byte);
    }
    // 406 is the library's id for a number that overflows, such as 1e999; other out_of_range
    // errors, such as a missing key, get the general text.
    if (dynamic_cast<const Json::out_of_range*>(&error) && error.id == 406) return "not JSON: a number out of range";
    return "a JSON value of an unexpected shape";
}

Result<Json> parse_json_strict(std::string_view text) { return parse_json_checked(text, Duplicates::refuse); }

Result<Json> parse_json_dropping_duplicates(std::string_view text) {
    return parse_json_checked(text, Duplicates::drop_element);
}

// The library's default handler throws on ill-formed UTF-8; `replace` does not. The `false` leaves
// non-ASCII characters unescaped.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<std::uint32_t> json_as_u32(const Json& value) {
    // is_number_integer() is also true for unsigned values, so these are taken first. 4294967296
    // is refused here, while 5.0 is stored as a float and fails both tests.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_as_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // Above INT64_MAX the conversion would wrap to a negative number, so 9223372036854775808
        // gives std::nullopt.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Called before the getters, this gives a type error where they would report a required field as
// missing.
Status json_require_object(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(fmt::format("invalid type: expected {}", what));
    return {};
}

Result<std::string> json_string(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr) return missing(key, what);
    if (!v->is_string()) return wrong_type(key, what, "a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong_type(key, what, "a string");
    return std::optional<std::string>{v->get<std::string>()};
}

Result<std::uint32_t> json_u32(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr) return missing(key, what);
    // A null is present but no number, so unlike in json_opt_u32 it fails as a wrong type; so do
    // -1 and 4294967296.
    if (auto n = json_as_u32(*v)) return *n;
    return wrong_type(key, what, "u32");
}

Result<std::optional<std::uint32_t>> json_opt_u32(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
    if (auto n = json_as_u32(*v)) return std::optional<std::uint32_t>{*n};
    return wrong_type(key, what, "u32");
}

Result<std::uint64_t> json_u64(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr) return missing(key, what);
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Covers a non-negative value stored as signed, which code can build. Integers above the
    // uint64 range are parsed as floats and end in wrong_type.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return wrong_type(key, what, "u64");
}

Result<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return wrong_type(key, what, "a boolean");
    return std::optional<bool>{v->get<bool>()};
}

}  // namespace talvo
