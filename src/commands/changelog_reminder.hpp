// The changelog reminder: once per change of the running version, an agent's session gets a
// <qel-version-changelog> block from the sender "version-change" that tells it to offer the
// plugin's changelog.
//
// The sentinel HOMEDIR/last-seen-version.json holds the last version seen, written exactly as
// {"version":"X.Y.Z"} (no blanks, no line end) and replaced atomically. Only plain versions are
// written (three parts of ASCII digits), so the text never needs escaping; a reader takes any JSON
// object whose "version" is a string holding a plain version, and nothing else.
//
// CHANGELOG.md lies in the folder CLAUDE_PLUGIN_ROOT names: UTF-8, optionally with a byte-order
// mark, LF or CRLF line ends, one level-two heading "## [X.Y.Z] - DDDD-DD-DD" per release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/version.hpp"
#include "platform/error.hpp"

namespace talvo {

// The recorded plain version; none when the file is missing, unreadable or not as described above.
std::optional<std::string> read_sentinel();
// Replaces the sentinel; a version that is not plain is refused and nothing is written.
Status write_sentinel(std::string_view version);

struct ChangelogEntry {
    Version version;
    std::string date;      // the heading's ten characters, as written
    std::string body;      // the lines up to the next release heading, joined with LF, no final LF
    std::uint64_t line = 0;  // the heading's line number, from 1
    bool operator==(const ChangelogEntry&) const = default;
};

// A release heading: the triple and the date; none for anything else ("## [Unreleased]", a
// pre-release, a trailing note, a level-one or level-three heading).
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line);
// The releases in file order. A level-two line that is no release heading stays in the body of
// the entry above it; lines before the first heading belong to none.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries with old < version <= new, in ascending version order (stable), pointing into
// `entries`.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const Version& old_version, const Version& new_version);

// CLAUDE_PLUGIN_ROOT/CHANGELOG.md when the variable is set, not empty, and that names a regular
// file (links followed).
std::optional<std::filesystem::path> resolve_changelog_path();
// The resolved file's whole text; none when unresolved, unreadable or not valid UTF-8.
std::optional<std::string> read_changelog();

// The reminder block; pure formatting, values inserted unescaped, no trailing line feed.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool resolved);

// Compares the running version with the sentinel. A missing sentinel records the running version
// silently; an equal one does nothing; a different one (either direction, both plain) is advanced
// first and then delivered to `self_id` as one block from "version-change". True when nothing was
// delivered, false when the reminder went out. Never fails.
bool version_prompt(std::string_view self_id);

// `version-remind OLD`: sets the sentinel back to OLD. 0, or 1 with "error: <old version> must
// match X.Y.Z semver" or "error: write sentinel: {}" on standard error.
int run_version_remind(std::string_view old_version);

}  // namespace talvo
