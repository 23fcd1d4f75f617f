/*
 * Supplies the running version and reads three-part version texts. plain_parts alone decides the
 * form: is_plain_version stops at its answer, and parse_version goes on to convert the parts with
 * a 32-bit limit.
 */
#include "common/base/version.hpp"

#include <array>

#include "platform/decimal.hpp"
#include "platform/env.hpp"

namespace talvo {
namespace {

// The three parts split at ".", when there are exactly three and each is digits only.
std::optional<std::array<std::string_view, 3>> plain_parts(std::string_view text) {
    std::array<std::string_view, 3> parts;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
        parts[i] = text.substr(0, dot);
        if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return parts;
}

}  // namespace

std::string current_version() {
    if (auto v = env_nonempty("QEL_OVERRIDE_PKG_VERSION")) return *v;
    return TALVO_VERSION;
}

bool is_plain_version(std::string_view text) {
    return plain_parts(text).has_value();
}

std::optional<Version> parse_version(std::string_view text) {
    const auto parts = plain_parts(text);
    if (!parts) return std::nullopt;
    constexpr std::uint64_t PART_MAX = UINT32_MAX;
    const auto major = parse_unsigned_decimal((*parts)[0], PART_MAX);
    const auto minor = parse_unsigned_decimal((*parts)[1], PART_MAX);
    const auto patch = parse_unsigned_decimal((*parts)[2], PART_MAX);
    // A part of 4294967296 is one above PART_MAX, so such a text is plain but has no Version.
    if (!major || !minor || !patch) return std::nullopt;
    return Version{static_cast<std::uint32_t>(*major), static_cast<std::uint32_t>(*minor),
                   static_cast<std::uint32_t>(*patch)};
}

}  // namespace talvo
