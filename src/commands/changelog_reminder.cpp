/*
 * Notices that the running version differs from the one recorded in the sentinel file and hands
 * the session a text block telling it to offer the changelog. version_prompt drives it all: it
 * reads the sentinel, takes dates and a release count from the parsed changelog where that can be
 * read, moves the sentinel forward, then builds the block and delivers it. The sentinel is the one
 * state kept between runs, and it must be written before delivery. run_version_remind rewrites the
 * same file with a chosen version, so that a later version_prompt sees a change again.
 */
#include "commands/changelog_reminder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/base/atomic_write.hpp"
#include "common/base/json.hpp"
#include "common/base/version.hpp"
#include "common/fabric/delivery.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/paths.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view SENDER = "version-change";

// Removes one mark at most. parse_changelog applies it to the whole text and parse_h2 to its line,
// so parse_h2 also works on a raw first line of a file.
std::string_view drop_bom(std::string_view text) {
    return text.starts_with(BOM) ? text.substr(BOM.size()) : text;
}

// The empty test is needed because std::all_of is true for an empty range. Comparing against '0'
// and '9' keeps the result independent of the locale.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the shape and not the calendar, so "2025-13-40" passes. The length test comes first
// because the index accesses and substr calls below rely on exactly ten characters.
bool is_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    return all_digits(text.substr(0, 4)) && all_digits(text.substr(5, 2)) && all_digits(text.substr(8, 2));
}

// This and the next three paragraphs are shared by the resolved and the degraded instructions, so
// both offer the same choices in the same words. The label "Skip" is also named in
// OTHER_PARAGRAPH; change the two together.
constexpr std::string_view SKIP_PARAGRAPH =
    "  3. \"Skip\" — On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with the "
    "user's prior intent.";
constexpr std::string_view OTHER_PARAGRAPH =
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".";
constexpr std::string_view RETURN_PARAGRAPH =
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";
// The count in this sentence must match the numbered paragraphs that follow it in both instruction
// lists.
constexpr std::string_view OPTIONS_PARAGRAPH =
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):";

// date_suffix is either empty or starts with its own blank, so it is set directly behind the
// closing quote of the example line. The range given to the reader leaves out the old version and
// takes in the new one, the same bounds sections_between uses for the step count.
std::string resolved_instructions(std::string_view question, std::string_view date_suffix, std::string_view old_version,
                                  std::string_view new_version) {
    // Order matters: the three numbered options have to come straight after OPTIONS_PARAGRAPH,
    // which announces them.
    const std::vector<std::string> paragraphs = {
        "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QEL plugin update.",
        fmt::format("Before invoking AskUserQuestion, write one short pre-question line that names the version "
                    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"{}\"{}.",
                    question, date_suffix),
        std::string(OPTIONS_PARAGRAPH),
        fmt::format(
            "  1. \"Yes, full changelog\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 "
            "section where {} < version <= {}, verbatim markdown. Preserve the original H2 lines, bullet structure, "
            "and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / "
            "Reverted). OMIT any \"### BTS\" subsection entirely — those are behind-the-scenes notes the user does "
            "not want to see. If a version has only a \"### BTS\" subsection with no user-facing content, render the "
            "H2 header and date alone with a single line \"(no user-facing changes this release)\". Render in the "
            "order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do "
            "show.",
            old_version, new_version),
        fmt::format(
            "  2. \"Yes, highlights only\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 "
            "highlight bullets across the H2 sections where {} < version <= {}. Draw ONLY from the \"### Added\", "
            "\"### Changed\", \"### Fixed\", \"### Removed\", \"### Deprecated\", \"### Security\", and \"### "
            "Reverted\" subsections. Do NOT draw from \"### BTS\" subsections — those are behind-the-scenes notes "
            "and must never appear in highlights. Pick the most impactful user-facing items across the range. Append "
            "exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"",
            old_version, new_version),
        std::string(SKIP_PARAGRAPH),
        std::string(OTHER_PARAGRAPH),
        "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering "
        "applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).",
        std::string(RETURN_PARAGRAPH),
    };
    return fmt::format("{}", fmt::join(paragraphs, "\n\n"));
}

// Used when the changelog could not be read. The option labels stay the same as in the resolved
// text, but the first two now lead to a short answer that the file is not available, and nothing
// here refers to dates or a step count.
std::string degraded_instructions(std::string_view old_version, std::string_view new_version) {
    const std::vector<std::string> paragraphs = {
        "Render an AskUserQuestion to confirm whether the user wants to acknowledge the QEL plugin update.",
        "The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at "
        "hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.",
        fmt::format("Before invoking AskUserQuestion, write one short pre-question line such as: \"QEL plugin "
                    "updated v{} → v{}. Detailed changelog not available right now.\"",
                    old_version, new_version),
        std::string(OPTIONS_PARAGRAPH),
        "  1. \"Yes, full changelog\" — On selection: respond briefly that the changelog file is not available right "
        "now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to "
        "fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
        "  2. \"Yes, highlights only\" — On selection: respond briefly that the changelog file is not available right "
        "now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT "
        "attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
        std::string(SKIP_PARAGRAPH),
        std::string(OTHER_PARAGRAPH),
        std::string(RETURN_PARAGRAPH),
    };
    return fmt::format("{}", fmt::join(paragraphs, "\n\n"));
}

}  // namespace

// Each failed check gives the same empty result, so version_prompt treats a damaged sentinel like
// a missing one: it records the running version and sends no reminder.
std::optional<std::string> read_sentinel() {
    const auto text = read_record_file(last_seen_version_path());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto value = parse_json_strict(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find("version");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    std::string version = it->get<std::string>();
    // The value later goes unescaped into the reminder block, so only a plain version may leave
    // this function.
    if (!is_plain_version(version)) return std::nullopt;
    return version;
}

Status write_sentinel(std::string_view version) {
    // Only plain versions are written, so the text needs no escaping and always reads back.
    if (!is_plain_version(version)) return fail(fmt::format("{} is not a plain X.Y.Z version", version));
    const fs::path path = last_seen_version_path();
    // The folder has to exist before the file can be written into it, which may not be so on a
    // first run.
    if (auto made = create_private_dirs(path.parent_path()); !made) return made;
    // Doubled braces are fmt's escape for single ones: for 1.2.3 the file holds
    // {"version":"1.2.3"}.
    return atomic_write_string(path, fmt::format("{{\"version\":\"{}\"}}", version));
}

// Eats the line from the left, and each step must match. For "## [1.4.0] - 2025-03-02" the prefix
// goes first, the bracket is then found at index 5, "1.4.0" is parsed, " - " is removed, and the
// ten characters left must have the shape of a date. Text after the date makes the rest too long
// and the heading is refused.
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line) {
    line = trim_end_unicode_space(drop_bom(line));
    constexpr std::string_view OPEN = "## [";
    if (!line.starts_with(OPEN)) return std::nullopt;
    line.remove_prefix(OPEN.size());
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto version = parse_version(line.substr(0, close));
    if (!version) return std::nullopt;
    line.remove_prefix(close + 1);
    constexpr std::string_view DASH = " - ";
    if (!line.starts_with(DASH)) return std::nullopt;
    line.remove_prefix(DASH.size());
    if (!is_date(line)) return std::nullopt;
    return std::pair{*version, std::string(line)};
}

// Works in two passes: the text is cut into lines, then headings are found and the lines between
// them become bodies. The line views point into the caller's text; the entries hold their own
// copies, so they may outlive it.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
    text = drop_bom(text);
    std::vector<std::string_view> lines;
    // The loop ends once start reaches the end of the text, so a final LF adds no empty line:
    // "a\nb\n" gives two lines, while "a\n\nb" gives three.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A CR counts as part of the line end only when an LF follows it; one at the very end of
        // the text stays in the line.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }

    std::vector<ChangelogEntry> entries;
    // Runs parallel to entries: heading_lines[e] is the index from 0 of the heading of entries[e],
    // whereas the entry's own line field counts from 1.
    std::vector<std::size_t> heading_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto heading = parse_h2(lines[i]);
        if (!heading) continue;
        entries.push_back(ChangelogEntry{heading->first, std::move(heading->second), {}, i + 1});
        heading_lines.push_back(i);
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::size_t from = heading_lines[e] + 1;
        const std::size_t to = e + 1 < entries.size() ? heading_lines[e + 1] : lines.size();
        std::string body;
        for (std::size_t i = from; i < to; ++i) {
            // The separator goes before each line but the first, so blank lines around the body
            // are kept as empty lines.
            if (i > from) body += '\n';
            body += lines[i];
        }
        entries[e].body = std::move(body);
    }
    return entries;
}

// The result is valid only while `entries` lives and is not changed. From 1.2.0 to 1.3.0, a file
// listing 1.3.0, 1.2.1, 1.2.0 yields 1.2.1 and 1.3.0. When the old version is the higher one,
// nothing can match and the result is empty.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const Version& old_version, const Version& new_version) {
    std::vector<const ChangelogEntry*> out;
    for (const auto& entry : entries)
        if (old_version < entry.version && entry.version <= new_version) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(),
                     [](const ChangelogEntry* a, const ChangelogEntry* b) { return a->version < b->version; });
    return out;
}

std::optional<fs::path> resolve_changelog_path() {
    const auto root = env_nonempty("CLAUDE_PLUGIN_ROOT");
    if (!root || !is_valid_utf8(*root)) return std::nullopt;
    fs::path candidate = utf8_to_path(*root) / "CHANGELOG.md";
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as no file, where the
    // other overload would throw.
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

std::optional<std::string> read_changelog() {
    const auto path = resolve_changelog_path();
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool resolved) {
    // An unknown date becomes empty text, so its element is still written to the block, just
    // without content.
    const std::string old_day = old_date.value_or(""), new_day = new_date.value_or("");
    const std::string question =
        step_count == 1 ? fmt::format("QEL plugin updated v{} → v{}. Print changelog?", old_version, new_version)
                        : fmt::format("QEL plugin updated v{} → v{} ({} versions). Print changelog?", old_version,
                                      new_version, step_count);
    // Both dates or none: with only one known, the sentence leaves dates out, though the block's
    // own date element still shows it.
    const std::string date_suffix =
        !old_day.empty() && !new_day.empty() ? fmt::format(" (released {} → released {})", old_day, new_day) : "";
    const std::string instructions = resolved ? resolved_instructions(question, date_suffix, old_version, new_version)
                                              : degraded_instructions(old_version, new_version);
    // changelog_path carries the variable's name unexpanded, matching the path used in the
    // instructions, so the real folder does not appear in the block.
    return fmt::format(
        "<qel-version-changelog>\n  <old>{}</old>\n  <new>{}</new>\n  <old_date>{}</old_date>\n  "
        "<new_date>{}</new_date>\n  <step_count>{}</step_count>\n  <changelog_path>{}</changelog_path>\n  "
        "<instructions>\n{}\n  </instructions>\n</qel-version-changelog>",
        old_version, new_version, old_day, new_day, step_count,
        resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED", instructions);
}

bool version_prompt(std::string_view self_id) {
    const std::string current = current_version();
    const auto stored = read_sentinel();
    // Without a recorded version there is nothing to compare with, so the running one becomes the
    // starting point. A failed write is ignored; the next call then finds the same situation.
    if (!stored) {
        (void)write_sentinel(current);
        return true;
    }
    if (*stored == current) return true;
    const std::string& old_version = *stored;
    const std::string& new_version = current;
    // read_sentinel returns plain versions only, so this matters for the running version: one that
    // is not plain leaves the sentinel alone, and the change is looked at again later.
    if (!is_plain_version(old_version) || !is_plain_version(new_version)) return true;

    std::optional<std::string> old_date, new_date;
    std::uint64_t step_count = 1;
    bool resolved = false;
    if (const auto text = read_changelog()) {
        const auto entries = parse_changelog(*text);
        const Version old_triple = parse_version(old_version).value_or(Version{});
        const Version new_triple = parse_version(new_version).value_or(Version{});
        // Counts the releases the file lists, not the distance between the numbers: from 1.2.0 to
        // 1.4.0 with 1.2.1, 1.3.0 and 1.4.0 listed gives 3.
        step_count = sections_between(entries, old_triple, new_triple).size();
        // Takes the first entry in file order with that version; a version the file does not list
        // has no date.
        const auto date_of = [&entries](const Version& version) -> std::optional<std::string> {
            const auto it = std::find_if(entries.begin(), entries.end(),
                                         [&version](const ChangelogEntry& e) { return e.version == version; });
            return it == entries.end() ? std::nullopt : std::optional(it->date);
        };
        old_date = date_of(old_triple);
        new_date = date_of(new_triple);
        resolved = true;
    } else {
        const auto old_triple = parse_version(old_version), new_triple = parse_version(new_version);
        // Without the file the count is estimated from the minor numbers: 1.2.5 to 1.5.0 gives 3.
        // Requiring a newer version with the same major keeps the subtraction from going below
        // zero; other changes keep the initial 1.
        if (old_triple && new_triple && *new_triple > *old_triple && new_triple->major == old_triple->major)
            step_count = new_triple->minor - old_triple->minor;
    }
    // Lifts a zero to one, as for a step back, a changelog with no release in the range, or an
    // estimate for a patch change such as 1.2.1 to 1.2.4.
    step_count = std::max<std::uint64_t>(step_count, 1);

    // Advanced before delivery: a reminder is never delivered twice for one change.
    if (!write_sentinel(new_version)) return true;
    const std::string body = build_block_reason(old_version, new_version, old_date, new_date, step_count, resolved);
    // The block must never have the shape of an INIT_SIGNOFF envelope. A match ends the process
    // before anything is delivered.
    if (is_init_signoff_envelope(body)) {
        std::fputs("version-change body must not match INIT_SIGNOFF envelope shape (regression 30c0144)\n", stderr);
        std::abort();
    }
    (void)deliver_body(self_id, SENDER, body);
    return false;
}

// Recording a version other than the running one makes the next version_prompt see a change;
// recording the running one leaves it silent. The check here repeats the one in write_sentinel so
// that a bad argument gets its own message.
int run_version_remind(std::string_view old_version) {
    if (!is_plain_version(old_version)) {
        std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
        return 1;
    }
    if (auto written = write_sentinel(old_version); !written) {
        fmt::print(stderr, "error: write sentinel: {}\n", reason_text(written.error()));
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace talvo
