// The download: everything an agent's memory holds, gathered into one text that re-orients a
// session. `live psyche-download` prints it; the session resume step prints it without its pulse
// log.
//
// The payload's pieces, always in this order, each only when there is something for it:
//   "<memformat>\n" memformat.xml "</memformat>\n\n"          (the agent's worktree)
//   "<psyche-stamp{attrs}/>\n"                                   the stamp stored in live_context.md
//   "<current{attrs} commits_since=\"N\" commits_unpulled=\"M\"/>\n"   always
//   DRIFT_DIRECTIVE                     same project as stored, but another branch, commit or machine
//   live_context.md without front matter and precedence marker
//   "<project-context-resolved name=\"{name}\"/>\n" and the agent's slot file of the current project
//   pending sections of unconsumed drop files (append_pending_sections)
// The current stamp alone is no stored context: without any other piece there is no payload.
//
// live_context.md layout: an optional front matter of at most 10 lines ("---\n" ... "\n---\n"), an
// optional precedence marker line, then the body (sections such as "## Pulse Log (gen{N})").
// Front-matter lines are "key: value" with keys of "a"-"z" and "_"; the stamp's keys are machine,
// project, branch, head_sha and head_subject, values quoted by yaml_frontmatter where needed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error_prefixes.hpp"
#include "common/context/stamp.hpp"

namespace talvo {

// The directive that asks the session to offer catching up with the project (472 bytes).
inline constexpr std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";
static_assert(DRIFT_DIRECTIVE.size() == 472);

// "NO-CONTEXT:{id} (no stored context)".
std::string no_context_token(std::string_view agent_id);

// The payload of the agent, for the current directory; none when nothing is stored for it, or for
// an id that validate_agent_id refuses (nothing read or written then). It first makes sure of the
// agent's worktree, so a flat-layout home is migrated before anything is read. Unreadable files
// only skip their piece; nothing is reported.
std::optional<std::string> download_payload(std::string_view agent_id);

// download_payload with strip_pulse_log applied to the whole payload.
std::optional<std::string> download_payload_for_injection(std::string_view agent_id);

// The text before its first line beginning with "## Pulse Log (gen", trailing white space removed
// and one line feed added; unchanged without such a line.
std::string strip_pulse_log(std::string_view text);

// The stamp of a context file's front matter; none for an unreadable file, no or a malformed
// block (a line without ": ", a bad key), or one without machine or project.
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);

// The text after its leading front matter; the whole text when it has none.
std::string_view strip_frontmatter(std::string_view text);

// A value of at least two characters between double quotes loses them and its "\\" and "\""
// escapes; any other value is returned as it is.
std::string unquote_yaml_value(std::string_view value);

}  // namespace talvo
