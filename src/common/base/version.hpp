// Versions: the running package version, and the one type and parser for "MAJOR.MINOR.PATCH"
// texts (version folders of the plugin cache, changelog headings, the last-seen sentinel).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// QEL_OVERRIDE_PKG_VERSION when set and not empty, else the version built into the program.
std::string current_version();

// Compared part by part: major, then minor, then patch.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Exactly three parts split at ".", each one or more ASCII digits (no sign, blank, pre-release or
// build suffix); a part may have any number of digits.
bool is_plain_version(std::string_view text);

// The version of a plain text whose parts each fit 32 bits; none for anything else.
std::optional<Version> parse_version(std::string_view text);

}  // namespace talvo
