// Control texts that reach the Psyche wrapper among its ordinary messages, and the readers of
// envelope attributes.
//
//   FIRE_ECHO_COMMUNE_NOW prior_session={uuid} forward_to_self={true|false} source={clear|compact}
//       sent by the SessionStart hook as a message from the Self, so it usually arrives inside a
//       <EVENT type="msg" ...> envelope; keys may come in any order, unknown keys are ignored.
//   <EVENT type="file_drop" kind="{commune|signoff}" path="{absolute path}" from="{sender}"></EVENT>
//   <EVENT type="init_signoff" timestamp="{}"{stamp attributes}>{body}</EVENT>
//
// Recognition folds ASCII letters only, so an offset found in the folded copy cuts the text as
// received and the values cut out keep their letter case. Everything here is a pure function of
// its arguments: malformed input gives false or none, never an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The one definition of the control text's prefix (36 characters).
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// 36 bytes: "-" at 8, 13, 18 and 23, ASCII hexadecimal digits elsewhere, either letter case.
bool is_uuid_shape(std::string_view text);

struct FireEchoCommuneNow {
    std::string prior_session;  // as received
    bool forward_to_self = false;
    std::string source;  // "clear" or "compact"
    bool operator==(const FireEchoCommuneNow&) const = default;
};

// Finds "fire_echo_commune_now" in any letter case and reads the key=value tokens after it, up
// to the first "<" (a wrapping envelope's closer). None unless prior_session has the uuid shape,
// forward_to_self is "true" or "false" and source is "clear" or "compact", all three present; a
// bad value refuses the text even when a later token would repeat the key.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view message);

// Whether `<event type="init_signoff"` stands anywhere in the message, in any letter case. An
// envelope quoted inside an escaped body does not match.
bool is_init_signoff_envelope(std::string_view message);

struct FileDrop {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // decoded, otherwise as sent
    bool operator==(const FileDrop&) const = default;
};

// The (kind, path) of the first file_drop envelope, or none. The path must end with "-{kind}.md",
// lie inside a ".claude" folder ("/.claude/") and hold no ".." component, so only drop files can
// ever be read and removed through it. The sender is not read.
std::optional<FileDrop> parse_file_drop_event(std::string_view message);

// The attributes of an opening tag given without its ">": everything after the tag name's first
// white space, as key="value" pairs. Parsing stops at the first pair that is not of that form and
// keeps the pairs before it; a later key replaces an earlier one. Values are decoded once,
// "&apos;" included.
std::map<std::string, std::string> parse_event_attrs(std::string_view open_tag);

// The decoded value of the attribute `name` in a header: the first name="..." that begins the
// header or follows white space (so `kind` is never read out of `subkind`). None when missing,
// unterminated or empty. "&apos;" is left as it is.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view name);

}  // namespace talvo
