/*
 * Gathers what is stored for one agent into a single text, and holds the small parsers for that.
 * download_payload appends the pieces to one string in a fixed order; a piece whose reader answers
 * none is left out. The stamp parsed from the live file is set against a fresh one to count
 * commits and decide on the drift directive. The injection variant cuts the finished text
 * afterwards.
 */
#include "common/context/context_download.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/base/text.hpp"
#include "common/context/context_pending.hpp"
#include "common/context/project_names.hpp"
#include "common/context/tracked.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";

bool is_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

std::optional<std::string> read_utf8(const fs::path& path) {
    auto text = read_own_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<Stamp> stamp_of_front_matter(std::string_view text) {
    const auto end = front_matter_end(text);
    if (!end) return std::nullopt;
    // Cuts off the opening "---\n" (4 bytes) and the closing "\n---\n" (5 bytes). With the lines
    // "machine: a" and "project: b" end is 30, and the block is the 21 bytes from 4.
    std::string_view block = text.substr(4, *end - 5 - 4);
    std::optional<std::string> machine, project;
    Stamp stamp;
    for (;;) {
        const auto lf = block.find('\n');
        const std::string_view line = block.substr(0, lf);
        if (!line.empty()) {
            // The split is at the first ": ", so a value may contain that pair itself. One bad
            // line discards the whole stamp.
            const auto colon = line.find(": ");
            if (colon == std::string_view::npos) return std::nullopt;
            const std::string_view key = line.substr(0, colon);
            if (!is_key(key)) return std::nullopt;
            std::string value = unquote_yaml_value(line.substr(colon + 2));
            // A well-formed key that is not listed is ignored, and of a repeated key the last
            // value stays.
            if (key == "machine")
                machine = std::move(value);
            else if (key == "project")
                project = std::move(value);
            else if (key == "branch")
                stamp.branch = std::move(value);
            else if (key == "head_sha")
                stamp.head_sha = std::move(value);
            else if (key == "head_subject")
                stamp.head_subject = std::move(value);
        }
        if (lf == std::string_view::npos) break;
        block.remove_prefix(lf + 1);
    }
    if (!machine || !project) return std::nullopt;
    stamp.machine = std::move(*machine);
    stamp.project = std::move(*project);
    return stamp;
}

// The commit subject is left out, and the project is for the caller to compare.
bool has_drifted(const Stamp& stored, const Stamp& current) {
    return stored.branch != current.branch || stored.head_sha != current.head_sha || stored.machine != current.machine;
}

}  // namespace

std::string no_context_token(std::string_view agent_id) {
    return fmt::format("{}{} (no stored context)", NO_CONTEXT_PREFIX, agent_id);
}

std::optional<std::string> download_payload(std::string_view agent_id) {
    // The id becomes part of paths, so it is checked before anything else runs.
    if (!validate_agent_id(agent_id)) return std::nullopt;
    // The migration of a flat-layout home runs in here: without it the first download after an
    // upgrade would find nothing while the context is being moved into place.
    (void)ensure_agent_worktree(agent_id);
    const fs::path worktree = agent_worktree_path(agent_id);
    const fs::path live = worktree / "live_context.md";
    std::string payload;
    // Set by memformat.xml, the live body, the slot file and the pending sections. Stamps and the
    // directive do not set it, so they alone give no payload.
    bool stored_something = false;

    if (const auto memformat = read_utf8(worktree / "memformat.xml")) {
        payload += fmt::format("<memformat>\n{}</memformat>\n\n", *memformat);
        stored_something = true;
    }

    std::error_code ec;
    const bool live_exists = fs::exists(live, ec);
    const std::optional<Stamp> stored = live_exists ? parse_yaml_frontmatter(live) : std::nullopt;
    if (stored) payload += fmt::format("<psyche-stamp{}/>\n", event_attrs(*stored));

    const Stamp current = stamp();
    std::uint64_t since = 0, unpulled = 0;
    // Without a HEAD here there is nothing to count.
    if (current.head_sha) {
        // A count that fails shows as 0, as does a stored stamp without a commit.
        if (stored && stored->head_sha) since = commits_since(*stored->head_sha).value_or(0);
        unpulled = commits_unpulled().value_or(0);
    }
    payload += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n", event_attrs(current), since,
                           unpulled);

    // The directive speaks of both stamp tags as above it, so it must be appended after them.
    // Another project is no drift, and is_suppressed is asked only when the directive would
    // otherwise go out.
    if (stored && stored->project == current.project && has_drifted(*stored, current) &&
        !is_suppressed(agent_id, current.project))
        payload += DRIFT_DIRECTIVE;

    if (live_exists) {
        if (const auto body = read_context_body_stripped(live)) {
            payload += strip_frontmatter(*body);
            stored_something = true;
        }
    }

    // Only the first project name counts here: the origin remote is not asked for.
    const auto name = first_current_repo_name();
    // The name becomes a folder in the path below, so it must be a single path component.
    if (name && is_single_folder_name(*name)) {
        const fs::path slot = project_worktree_path(*name) / fmt::format("{}.md", agent_id);
        if (const auto slice = read_context_body_stripped(slot)) {
            // Slot files end without a line feed; the sentinel needs a line of its own.
            if (!payload.ends_with('\n')) payload += '\n';
            payload += fmt::format("<project-context-resolved name=\"{}\"/>\n", *name);
            payload += *slice;
            stored_something = true;
        }
    }

    // Without a readable current directory the pending sections are left out.
    const fs::path cwd = fs::current_path(ec);
    if (!ec && append_pending_sections(payload, cwd, agent_id)) stored_something = true;

    if (!stored_something) return std::nullopt;
    return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view agent_id) {
    auto payload = download_payload(agent_id);
    if (!payload) return std::nullopt;
    // The cut runs to the end of the payload, so pieces placed after the heading go with the log.
    return strip_pulse_log(*payload);
}

std::string strip_pulse_log(std::string_view text) {
    // at is 0 or just past a line feed, so a heading inside a line does not match. "a\n\n## Pulse
    // Log (gen3)\nb" gives "a\n".
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(PULSE_LOG_HEADING))
            return std::string(trim_end_unicode_space(text.substr(0, at))) + "\n";
        const auto lf = text.find('\n', at);
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return std::string(text);
}

std::optional<Stamp> parse_yaml_frontmatter(const fs::path& path) {
    const auto text = read_utf8(path);
    if (!text) return std::nullopt;
    return stamp_of_front_matter(*text);
}

std::string_view strip_frontmatter(std::string_view text) {
    const auto end = front_matter_end(text);
    return end ? text.substr(*end) : text;
}

std::string unquote_yaml_value(std::string_view value) {
    // A lone double quote both starts and ends with one; the size test keeps size() - 2 from
    // wrapping.
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::string(value);
    std::string inner(value.substr(1, value.size() - 2));
    // Escaped backslashes are parked as NUL so that none is paired with a following quote. Three
    // backslashes and a quote become NUL, backslash, quote, then NUL, quote, and last backslash,
    // quote. The view gets its length because "\0" alone would be empty, which replace_all does
    // not allow for from.
    inner = replace_all(inner, "\\\\", std::string_view("\0", 1));
    inner = replace_all(inner, "\\\"", "\"");
    return replace_all(inner, std::string_view("\0", 1), "\\");
}

}  // namespace talvo
