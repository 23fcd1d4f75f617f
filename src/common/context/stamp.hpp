// Where an event was made: the machine, the project and, inside a git repository, the branch, the
// HEAD commit and its subject; and the three renderings of that stamp (envelope attributes, commit
// trailers, a YAML front-matter block).
//
// A stamp is computed afresh for every event. Nothing here reports an error: a git query that
// gives no answer (git missing, slower than 500 ms, no repository) leaves its field absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/trailer_scope.hpp"

namespace talvo {

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;  // "HEAD" on a detached head
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;  // capped by cap_subject_72
    bool operator==(const Stamp&) const = default;
};

// `Stamp { machine: "m", project: "p", branch: Some("b"), head_sha: None, head_subject: None }`.
std::string debug_string(const Stamp& stamp);

// The stamp of the current directory ("." when it cannot be read).
Stamp stamp();
// Up to four git queries in `dir` (top level, HEAD, branch, subject); only the first when git says
// that `dir` is in no repository, and then no warning: such a stamp is the machine and the project.
// No query follows one that git did not get to answer (no program, past its limit, no start or wait
// otherwise). Without a HEAD commit otherwise, one warning per process says why:
// WARN_STAMP_GIT_NOT_FOUND, WARN_STAMP_GIT_TIMED_OUT or WARN_STAMP_WITHOUT_GIT when git did not
// answer, WARN_STAMP_WITHOUT_HEAD_FORMAT when it answered.
Stamp stamp_at(const std::filesystem::path& dir);

// COMPUTERNAME when set, valid UTF-8 and not empty (unchanged); else the system's host name,
// trimmed; else "unknown". Never empty.
std::string hostname();

// `git rev-list --count {sha}..HEAD` in the folder. A sha that is not 4 to 64 hexadecimal
// characters gives no count without running git (it comes from stored front matter and would
// otherwise be read as an option).
std::optional<std::uint64_t> commits_since(std::string_view sha);
std::optional<std::uint64_t> commits_since_at(const std::filesystem::path& dir, std::string_view sha);
// `git rev-list --count HEAD..@{upstream}`; no count without an upstream.
std::optional<std::uint64_t> commits_unpulled();
std::optional<std::uint64_t> commits_unpulled_at(const std::filesystem::path& dir);

// The current branch of the repository at `dir` (`git symbolic-ref --short -q HEAD` through
// run_git, within RUN_GIT_LIMIT); empty on a detached head, outside a repository, for a missing
// folder and when git does not answer in time.
std::string head_branch_or_empty(const std::filesystem::path& dir);

// The text's first line (cut at the first line feed, a carriage return just before it dropped),
// trimmed of white space, and, when longer than `max_chars` characters (code points), its first
// `max_chars` characters followed by "…".
std::string first_line_capped(std::string_view text, std::size_t max_chars);

// first_line_capped(text, 72).
std::string cap_subject_72(std::string_view text);

// ` machine="m" project="p"` and, for the fields present, ` branch=".." head_sha=".."
// head_subject=".."`, each value attribute-escaped.
std::string event_attrs(const Stamp& stamp);

// "Machine: ..", "Project: .." (Agent scope only), then "Branch: ..", "Head-SHA: ..",
// "Head-Subject: .." for the fields present, joined by line feeds without a final one. Each value
// is its first line with trailing white space removed.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

// "---\n", "machine: ..\n", "project: ..\n", the present optional fields, "---\n". Each value is its
// first line; a value holding ':', '#' or '"', or beginning or ending with a blank, is written
// between double quotes with backslashes and double quotes escaped.
std::string yaml_frontmatter(const Stamp& stamp);

}  // namespace talvo
