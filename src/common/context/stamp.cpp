/*
 * Describes where work was done, as machine, project, branch and head commit, and renders that
 * stamp as event attributes, commit trailers or YAML front matter. stamp_at gathers the fields by
 * asking git one question after another, and the renderers work on the finished stamp alone,
 * leaving out the optional fields that have no value. Separate queries count commits and name the
 * branch; they report a failure as no value or an empty text, without a warning.
 */
#include "common/context/stamp.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/base/console.hpp"
#include "common/base/current_dir.hpp"
#include "platform/decimal.hpp"
#include "common/base/text.hpp"
#include "common/context/git_runner.hpp"
#include "common/fabric/event_lines.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// An unreadable current directory becomes ".", which still gives git a folder to start in.
fs::path current_dir_or_dot() {
    fs::path dir = current_dir_or_empty();
    return dir.empty() ? fs::path(".") : dir;
}

// Up to the first line feed, without a carriage return just before it.
std::string_view first_line(std::string_view text) {
    // "a\r\nb" gives "a", but a text without a line feed is returned whole, with any carriage
    // return at its end.
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The last component of a path text, with "/" and "\" both separating; none when it is empty.
std::optional<std::string> last_component(std::string_view path) {
    // "C:\x/repo" gives "repo"; a root such as "/" leaves nothing after the cut and gives none.
    const auto cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

// The folder's own name: its last normal component, none for "." or ".." and a root.
std::optional<std::string> folder_name(const fs::path& dir) {
    std::optional<std::string> name;
    // Each ordinary component overwrites the one before, so the last one wins. "/x/repo/."
    // normalizes to "/x/repo/", whose empty last part is skipped, leaving "repo".
    for (const auto& part : dir.lexically_normal()) {
        const std::string text = path_to_utf8(part);
        if (text.empty() || text == "." || part == dir.root_name() || part == dir.root_directory()) continue;
        name = text;
    }
    // Normalizing cannot remove leading ".." parts, so "../.." still ends in one and has no name.
    if (!name || *name == ".." || !is_valid_utf8(*name)) return std::nullopt;
    return name;
}

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& answer) {
    if (!answer) return std::nullopt;
    std::string_view digits = *answer;
    // One leading plus sign is dropped, so "+5" reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return parse_unsigned_decimal(digits);
}

// Whether git did not get to answer at all: no program, no end within its limit, or no start or
// wait otherwise.
bool git_gave_up(GitReply reply) {
    return reply == GitReply::not_found || reply == GitReply::timed_out || reply == GitReply::unavailable;
}

bool is_commit_id(std::string_view sha) {
    // Four digits is the shortest abbreviation git accepts, and 64 is the length of a full SHA-256
    // id. Since only hex digits pass, the text cannot be taken for an option or bring its own ".."
    // into the range built from it.
    if (sha.size() < 4 || sha.size() > 64) return false;
    for (const char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

std::string yaml_value(std::string_view raw) {
    const std::string_view value = first_line(raw);
    // A colon, hash, double quote or outer space could change how YAML reads a plain value, so
    // these force quotes.
    const bool quote =
        value.find_first_of(":#\"") != std::string_view::npos || value.starts_with(' ') || value.ends_with(' ');
    if (!quote) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        // Backslashes are doubled only inside quotes, because a plain YAML value takes them
        // literally: a\b stays as it is, while a:\b becomes "a:\\b".
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string debug_string(const Stamp& s) {
    return fmt::format("Stamp {{ machine: {}, project: {}, branch: {}, head_sha: {}, head_subject: {} }}",
                       debug_quoted(s.machine), debug_quoted(s.project), debug_optional(s.branch),
                       debug_optional(s.head_sha), debug_optional(s.head_subject));
}

std::string hostname() {
    // A non-empty COMPUTERNAME wins on every platform and is used untrimmed; the system's name is
    // made valid UTF-8 and trimmed, and a blank one counts as none.
    if (auto name = env_nonempty("COMPUTERNAME")) return *name;
    if (auto name = system_host_name()) {
        std::string text(trim_unicode_space(utf8_lossy(*name)));
        if (!text.empty()) return text;
    }
    return "unknown";
}

Stamp stamp() {
    return stamp_at(current_dir_or_dot());
}

Stamp stamp_at(const fs::path& dir) {
    Stamp s;
    s.machine = hostname();
    std::optional<std::string> project;
    const GitAnswer top = ask_git(dir, {"rev-parse", "--show-toplevel"});
    if (top.text) project = last_component(*top.text);
    // Without an answer from git, the project is named after the given folder itself rather than
    // the repository's top folder.
    if (!project) project = folder_name(dir);
    s.project = project ? std::move(*project) : std::string("unknown");
    // Outside a repository the other questions have no answer either, and that is no fault: the
    // stamp is the machine and the project.
    if (top.reply == GitReply::not_a_repository) return s;
    // A git that is missing, hangs or cannot be run would not do better for the next question:
    // the stamp asks it nothing more.
    GitReply last = top.reply;
    // Each reply is remembered in `last`, so the first question git gives up on silences the rest.
    // If the head id times out, branch and subject stay empty without two more waits.
    const auto ask = [&](std::vector<std::string> args) -> std::optional<std::string> {
        if (git_gave_up(last)) return std::nullopt;
        GitAnswer answer = ask_git(dir, args);
        last = answer.reply;
        return std::move(answer.text);
    };
    s.head_sha = ask({"rev-parse", "HEAD"});
    // With a detached head git answers "HEAD" here, so that word becomes the branch;
    // head_branch_or_empty gives an empty text in that case.
    s.branch = ask({"rev-parse", "--abbrev-ref", "HEAD"});
    if (auto subject = ask({"log", "-1", "--pretty=%s"})) s.head_subject = cap_subject_72(*subject);
    // The head id decides whether to warn: once it is known, a missing branch or subject passes
    // silently.
    if (s.head_sha) return s;
    // `last` now tells a git that could not answer from one that ran but found no head commit.
    // Both cases use the same warning key.
    if (git_gave_up(last))
        warn_once(GitWarning::StampWithoutGit, last == GitReply::not_found   ? WARN_STAMP_GIT_NOT_FOUND
                                               : last == GitReply::timed_out ? WARN_STAMP_GIT_TIMED_OUT
                                                                             : WARN_STAMP_WITHOUT_GIT);
    else if (take_warn_once(GitWarning::StampWithoutGit))
        print_err_line(fmt::format(WARN_STAMP_WITHOUT_HEAD_FORMAT, path_to_utf8(dir)));
    return s;
}

std::optional<std::uint64_t> commits_since(std::string_view sha) {
    return commits_since_at(current_dir_or_dot(), sha);
}

std::optional<std::uint64_t> commits_since_at(const fs::path& dir, std::string_view sha) {
    if (!is_commit_id(sha)) return std::nullopt;
    // Counts the commits reachable from HEAD but not from the given id, so HEAD's own id gives 0.
    // An id git does not know gives no value, which is different from 0.
    return parse_count(run_git(dir, {"rev-list", "--count", fmt::format("{}..HEAD", sha)}));
}

std::optional<std::uint64_t> commits_unpulled() {
    return commits_unpulled_at(current_dir_or_dot());
}

std::optional<std::uint64_t> commits_unpulled_at(const fs::path& dir) {
    // Compares with the upstream branch as last fetched, since nothing is fetched here. A branch
    // without an upstream makes git fail and gives no value.
    return parse_count(run_git(dir, {"rev-list", "--count", "HEAD..@{upstream}"}));
}

std::string head_branch_or_empty(const fs::path& dir) {
    // With the quick queries' limit, like every other query of the stamp.
    return run_git(dir, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or(std::string());
}

std::string first_line_capped(std::string_view text, std::size_t max_chars) {
    const std::string_view line = trim_unicode_space(first_line(text));
    // The limit counts characters, while the result is a byte offset, so the cut does not split a
    // multi-byte character.
    const std::size_t i = utf8_prefix_bytes(line, max_chars);
    if (i >= line.size()) return std::string(line);
    // The ellipsis comes on top of the limit: with a limit of 72, a line of 72 characters is
    // unchanged and one of 73 becomes 72 plus "…".
    return fmt::format("{}…", line.substr(0, i));
}

std::string cap_subject_72(std::string_view text) {
    return first_line_capped(text, 72);
}

std::string event_attrs(const Stamp& s) {
    // The text starts with a space so that it can directly follow an element's name or earlier
    // attributes.
    std::string out =
        fmt::format(" machine=\"{}\" project=\"{}\"", event_attr_escape(s.machine), event_attr_escape(s.project));
    if (s.branch) out += fmt::format(" branch=\"{}\"", event_attr_escape(*s.branch));
    if (s.head_sha) out += fmt::format(" head_sha=\"{}\"", event_attr_escape(*s.head_sha));
    if (s.head_subject) out += fmt::format(" head_subject=\"{}\"", event_attr_escape(*s.head_subject));
    return out;
}

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
    // Trailers are one per line, so a value is cut at its first line feed; the rest would
    // otherwise stand as a line of its own.
    const auto value = [](std::string_view text) { return trim_end_unicode_space(first_line(text)); };
    std::string out = fmt::format("Machine: {}", value(s.machine));
    if (scope == TrailerScope::Agent) out += fmt::format("\nProject: {}", value(s.project));
    if (s.branch) out += fmt::format("\nBranch: {}", value(*s.branch));
    if (s.head_sha) out += fmt::format("\nHead-SHA: {}", value(*s.head_sha));
    if (s.head_subject) out += fmt::format("\nHead-Subject: {}", value(*s.head_subject));
    // There is no final line feed, so the caller has to add whatever separates the trailers from
    // following text.
    return out;
}

std::string yaml_frontmatter(const Stamp& s) {
    // At most five lines stand between the fences, within the ten that front_matter_end allows. A
    // field added here counts towards that limit.
    std::string out = fmt::format("---\nmachine: {}\nproject: {}\n", yaml_value(s.machine), yaml_value(s.project));
    if (s.branch) out += fmt::format("branch: {}\n", yaml_value(*s.branch));
    if (s.head_sha) out += fmt::format("head_sha: {}\n", yaml_value(*s.head_sha));
    if (s.head_subject) out += fmt::format("head_subject: {}\n", yaml_value(*s.head_subject));
    out += "---\n";
    return out;
}

}  // namespace talvo
