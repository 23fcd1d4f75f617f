// The suggestion of a close name for a mistyped subcommand.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvo {

// The number of single-character insertions, deletions, replacements and swaps of two neighbouring
// characters that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name closest to `word` when it is close enough to be a likely typo (at most a third of the
// word's length, and at least two, edits away); the first of equally close names wins.
std::optional<std::string> closest_name(std::string_view word, std::span<const std::string> names);

}  // namespace talvo
