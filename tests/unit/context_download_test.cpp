/*
 * Checks the text an agent gets when its stored context is downloaded, and the helpers that read
 * front matter and cut the pulse log. The fixture tests write files into the agent's worktree, the
 * project's worktree or the repository's .claude directory, then compare the payload with strings
 * built from the live stamp. That expected line must therefore be built after the last commit a
 * test makes. The front matter and pulse log tests at the end feed fixed texts straight to the
 * parsing functions.
 */
#include "common/context/context_download.hpp"

#include <gtest/gtest.h>

#include "common/context/stamp.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::count_of;
using test::git_in;
using test::read_text;
using test::write_text;

// Stands at the head of stored files but in no expected payload: the download drops this line from
// the live context and from the project slice alike.
const std::string MARKER = "<!-- qel:source=direct qel:routed_at=2026-01-01T00:00:00Z -->\n";

// gtest builds a new fixture object for each test, so files, commits and markers left by one test
// are not seen through the next one's home.
class ContextDownloadTest : public ::testing::Test {
protected:
    test::RepoHome home;
    // Must stay declared after home: members are initialised in declaration order, and this one
    // calls into it.
    fs::path repo = home.repo();
    fs::path worktree;

    void SetUp() override {
        // Belongs in SetUp, not a constructor: ASSERT_TRUE returns from the enclosing function on
        // failure, which needs a void function. Without it the dereference below could hit an
        // empty result.
        auto made = ensure_agent_worktree("alpha");
        ASSERT_TRUE(made);
        worktree = *made;
    }
    // The unpulled count is fixed at 0, so this fits only a repository with nothing to pull. The
    // caller gives the number of commits made since the stored one.
    std::string current_line(std::uint64_t since = 0) {
        return "<current" + event_attrs(stamp()) + " commits_since=\"" + std::to_string(since) +
               "\" commits_unpulled=\"0\"/>\n";
    }
    std::string payload(const std::string& id = "alpha") {
        // gtest allows one stderr capture at a time, so payload() cannot be called while a test
        // holds its own capture.
        testing::internal::CaptureStderr();
        auto text = download_payload(id);
        testing::internal::GetCapturedStderr();
        // A missing payload becomes a visible text, so that it cannot pass for an empty one in a
        // comparison.
        return text.value_or("<none>");
    }
};

TEST_F(ContextDownloadTest, PiecesComeInTheirFixedOrder) {
    write_text(worktree / "memformat.xml", "the format\n");
    // With no live context written, the format block and the current stamp alone still make a
    // payload.
    EXPECT_EQ(payload(), "<memformat>\nthe format\n</memformat>\n\n" + current_line());

    fs::remove(worktree / "memformat.xml");
    write_text(worktree / "live_context.md", "## Status\nrunning\n");
    EXPECT_EQ(payload(), current_line() + "## Status\nrunning\n");

    write_text(worktree / "memformat.xml", "fmt");  // no final line feed: the tag shares its line
    write_text(worktree / "live_context.md",
               "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n" + MARKER + "## Status\n");
    // The front matter comes back as the stored stamp's tag, ahead of the current one. Its project
    // p is not webapp, so no drift directive appears although the commit differs too.
    EXPECT_EQ(payload(), "<memformat>\nfmt</memformat>\n\n"
                         "<psyche-stamp machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"/>\n" +
                             current_line() + "## Status\n");
}

TEST_F(ContextDownloadTest, SliceAndPendingSectionsFollowTheBody) {
    write_text(worktree / "live_context.md", MARKER + "body without line end");
    write_text(project_worktree_path("webapp") / "alpha.md", MARKER + "slice body");
    // The body lacks a final line feed, so one is put in to keep the sentinel on its own line. The
    // slice ends the payload and gets none.
    EXPECT_EQ(payload(), current_line() +
                             "body without line end\n<project-context-resolved name=\"webapp\"/>\nslice body");

    write_text(repo / ".claude" / "alpha-commune.md", "note");
    const std::string with_drop = payload();
    // The time in the heading differs from run to run, so the text is compared only up to it and
    // from its closing parenthesis. The section comes after the slice, not directly after the
    // body.
    EXPECT_TRUE(with_drop.starts_with(current_line() + "body without line end\n<project-context-resolved "
                                                       "name=\"webapp\"/>\nslice body\n\n## Pending Commune (written "))
        << with_drop;
    EXPECT_TRUE(with_drop.ends_with(")\nnote\n"));

    // Without the slot file there is neither sentinel nor slice.
    fs::remove(project_worktree_path("webapp") / "alpha.md");
    EXPECT_EQ(payload().find("project-context-resolved"), std::string::npos);

    // However often the unconsumed drop is downloaded, it is in the file and the payload once.
    const std::string again = payload();
    EXPECT_EQ(count_of(again, "## Pending Commune (written "), 1u) << again;
    EXPECT_TRUE(again.ends_with(")\nnote\n")) << again;
    // The section is kept in the live context file itself, so repeated downloads must recognise it
    // there instead of appending it again.
    EXPECT_EQ(count_of(read_text(worktree / "live_context.md"), "## Pending Commune (written "), 1u);
}

TEST_F(ContextDownloadTest, DriftDirectiveOnlyForTheSameProjectMovedOn) {
    const Stamp current = stamp();
    // Starts from the current stamp, so a case differs only in the fields its change sets.
    const auto with = [&](auto change) {
        Stamp s = current;
        change(s);
        return s;
    };
    // The directive needs the same project plus a different branch, commit or machine; a new
    // subject alone is not enough. The last case changes the branch as well, to show that another
    // project outweighs a difference that would otherwise count.
    const struct {
        std::string name;
        Stamp stored;
        bool directive;
    } cases[] = {
        {"all equal", current, false},
        {"other subject only", with([](Stamp& s) { s.head_subject = "other"; }), false},
        {"other branch", with([](Stamp& s) { s.branch = "feature"; }), true},
        {"other commit", with([](Stamp& s) { s.head_sha = "0123abcd"; }), true},
        {"no commit stored", with([](Stamp& s) { s.head_sha.reset(); }), true},
        {"other machine", with([](Stamp& s) { s.machine = "elsewhere"; }), true},
        {"other project", with([](Stamp& s) { s.project = "other"; s.branch = "x"; }), false},
    };
    for (const auto& c : cases) {
        write_text(worktree / "live_context.md", yaml_frontmatter(c.stored) + "body\n");
        const std::string text = payload();
        // The count stays 0 even where the stored commit is missing or unknown to the repository,
        // as with 0123abcd.
        const std::string stamps = "<psyche-stamp" + event_attrs(c.stored) + "/>\n" + current_line();
        EXPECT_TRUE(text.starts_with(stamps)) << c.name << "\n" << text;
        EXPECT_EQ(count_of(text, std::string(DRIFT_DIRECTIVE)), c.directive ? 1u : 0u) << c.name;
        if (c.directive) {
            // The full comparison fixes the place of the directive: after both stamps and before
            // the body.
            EXPECT_EQ(text, stamps + std::string(DRIFT_DIRECTIVE) + "body\n") << c.name;
        }
    }

    // A suppression marker for the pair silences it; both stamps stay.
    write_text(worktree / "live_context.md", yaml_frontmatter(with([](Stamp& s) { s.branch = "feature"; })) + "b\n");
    // The file name joins the agent id and the project with two underscores. The file is empty:
    // its presence is what counts.
    write_text(qel_home() / "suppressions" / "alpha__webapp.marker", "");
    const std::string suppressed = payload();
    EXPECT_EQ(suppressed.find("ATTENTION SELF"), std::string::npos);
    EXPECT_NE(suppressed.find("<psyche-stamp"), std::string::npos);
    EXPECT_NE(suppressed.find("<current"), std::string::npos);
}

TEST(DriftDirectiveTest, OffersThreeOptionsAndNamesTheFourthOnlyInTheNote) {
    const std::string text(DRIFT_DIRECTIVE);
    // Pins the length in bytes, so a change of wording usually has to update this number too.
    EXPECT_EQ(text.size(), 472u);
    EXPECT_EQ(count_of(text, "\n"), 12u);
    EXPECT_NE(text.find("This project has advanced since my involvement. Should I catch up?"), std::string::npos);
    for (const char* item : {"    - \"Observe new commits\"\n", "    - \"Skip for now\"\n", "    - \"Don't ask again\"\n"})
        EXPECT_EQ(count_of(text, item), 1u) << item;
    // The fourth option must not look like a list item, yet its name has to occur once in the
    // running text.
    EXPECT_EQ(count_of(text, "- \"Peek"), 0u);
    EXPECT_EQ(count_of(text, "Peek at peer contexts"), 1u);
}

TEST_F(ContextDownloadTest, CommitsSinceCountsFromTheStoredCommit) {
    const std::string old_sha = git_in(repo, {"rev-parse", "HEAD"});
    git_in(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
    git_in(repo, {"commit", "-q", "--allow-empty", "-m", "three"});
    // Taken after both commits, so only the commit differs from the current stamp. HEAD is two
    // commits past old_sha, which gives commits_since 2.
    Stamp stored = stamp();
    stored.head_sha = old_sha;
    write_text(worktree / "live_context.md", yaml_frontmatter(stored) + "body\n");
    // Searched for, not compared whole, because the differing commit also brings in the stored
    // stamp and the directive.
    EXPECT_NE(payload().find(current_line(2)), std::string::npos);

    // A stored value that git would read as an option is never passed to it.
    const fs::path planted = home.root() / "planted";
    stored.head_sha = "--output=" + planted.string();
    write_text(worktree / "live_context.md", yaml_frontmatter(stored) + "body\n");
    EXPECT_NE(payload().find(current_line(0)), std::string::npos);
    // Had git taken the value as its output option, it would have created this file.
    EXPECT_FALSE(fs::exists(planted));
}

TEST_F(ContextDownloadTest, NothingStoredGivesNoPayload) {
    // The first id is well formed but has nothing stored; the others hold a slash or a dot, or are
    // empty. All give an empty result, not an error.
    for (const std::string id : {"nobody", "a/b", "a.b", "", ".."}) {
        EXPECT_EQ(download_payload(id), std::nullopt) << id;
        EXPECT_EQ(download_payload_for_injection(id), std::nullopt) << id;
    }
    // Asking for an id must not create directories: neither one for a.b nor the parent that a/b
    // would need.
    EXPECT_FALSE(fs::exists(tracked_root() / "agents" / "a.b"));
    EXPECT_FALSE(fs::exists(tracked_root() / "a"));
    EXPECT_EQ(no_context_token("alpha"), "NO-CONTEXT:alpha (no stored context)");
}

TEST_F(ContextDownloadTest, InjectionCutsAtThePulseLog) {
    write_text(worktree / "live_context.md", "## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\n");
    write_text(project_worktree_path("webapp") / "alpha.md", "slice");
    write_text(repo / ".claude" / "alpha-signoff.md", "bye");
    // One capture spans both calls. The optionals are kept as they are, so that the assertion
    // below can check them before they are dereferenced.
    testing::internal::CaptureStderr();
    const auto whole = download_payload("alpha");
    const auto injected = download_payload_for_injection("alpha");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(whole && injected);
    EXPECT_NE(whole->find("pulse 1\n<project-context-resolved name=\"webapp\"/>\nslice"), std::string::npos);
    EXPECT_NE(whole->find("## Pending Signoff"), std::string::npos);
    // The log stands in the body, before the slice and the pending section, so cutting from its
    // heading to the end drops those two as well.
    EXPECT_EQ(*injected, current_line() + "## Status\nrunning\n");
}

TEST(ContextDownloadHomeTest, TheFirstDownloadOfAFlatLayoutHomeFindsTheMigratedContext) {
    // Does not use the fixture, whose SetUp would ask for alpha's worktree before the flat files
    // exist; here the download has to bring them over itself.
    test::GitHome home;
    write_text(tracked_root() / "alpha.md", "# legacy live context\n");
    write_text(tracked_root() / "alpha-memformat.xml", "<fmt/>\n");
    testing::internal::CaptureStderr();
    const auto text = download_payload("alpha");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("<memformat>\n<fmt/>\n</memformat>\n\n<current ")) << *text;
    EXPECT_TRUE(text->ends_with("/>\n# legacy live context\n")) << *text;
    EXPECT_FALSE(fs::exists(tracked_root() / "alpha.md"));
}

TEST_F(ContextDownloadTest, WithoutGitTheCurrentStampHasMachineAndProjectOnly) {
    Stamp stored{hostname(), "webapp", "main", std::nullopt, std::nullopt};
    write_text(worktree / "live_context.md", yaml_frontmatter(stored) + "body\n");
    const fs::path empty = home.root() / "empty-bin";
    fs::create_directories(empty);
    const std::string out = test::stderr_of_child([&] {
        // Set inside the callback, so the test process keeps its own PATH and later tests still
        // find git.
        test::ScopedEnv path("PATH", empty.string());
        const auto text = download_payload("alpha");
        std::fprintf(stderr, "PAYLOAD:%s", text ? text->c_str() : "none");
    });
    // Skips whatever was written to stderr before the payload; 8 is the length of the PAYLOAD:
    // tag.
    const std::string payload = out.substr(out.find("PAYLOAD:") + 8);
    // The stored branch main against no current branch counts as drift, so the directive appears
    // even without git.
    EXPECT_EQ(payload, "<psyche-stamp" + event_attrs(stored) + "/>\n<current machine=\"" + hostname() +
                           "\" project=\"webapp\" commits_since=\"0\" commits_unpulled=\"0\"/>\n" +
                           std::string(DRIFT_DIRECTIVE) + "body\n");
}

class FrontMatterTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::optional<Stamp> parse(const std::string& text) {
        write_text(dir.path() / "f.md", text);
        return parse_yaml_frontmatter(dir.path() / "f.md");
    }
};

TEST_F(FrontMatterTest, StampsAreReadBackFromTheHead) {
    // Holds eight lines; machine and project bring the head to ten, the most that is accepted.
    // Adding k: 9 makes eleven, and the whole stamp is refused.
    const std::string ten_keys = "k: 1\nk: 2\nk: 3\nk: 4\nk: 5\nk: 6\nk: 7\nk: 8\n";
    // Machine and project are both required, under lower-case keys. Blank lines and unknown keys
    // are skipped and a repeated key takes its last value, but a line without a key and colon, a
    // carriage return or a missing fence voids the stamp.
    const std::pair<std::string, std::optional<Stamp>> cases[] = {
        {"---\nmachine: m\nproject: p\n---\nbody\n", Stamp{"m", "p", {}, {}, {}}},
        {"---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n", Stamp{"m", "p", "b", "abc", "s"}},
        {"---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n", Stamp{"m", "p", {}, {}, "feat: refactor"}},
        {"---\nmachine: m\n\nproject: p\nother_key: x\nmachine: later\n---\n", Stamp{"later", "p", {}, {}, {}}},
        {"---\nmachine: m\nproject: p\nrandom prose text\n---\n", std::nullopt},
        {"---\nmachine: m\nProject: p\n---\n", std::nullopt},
        {"---\nmachine: m\n: p\n---\n", std::nullopt},
        {"---\nmachine: m\n---\n", std::nullopt},
        {"machine: m\nproject: p\n", std::nullopt},
        {"---\nmachine: m\nproject: p\n", std::nullopt},
        {"---\nmachine: m\nproject: p\n" + ten_keys + "---\n", Stamp{"m", "p", {}, {}, {}}},
        {"---\nmachine: m\nproject: p\n" + ten_keys + "k: 9\n---\n", std::nullopt},
        {"---\r\nmachine: m\r\nproject: p\r\n---\r\n", std::nullopt},
        {"---\nmachine: m\nproject: \"a \\\"b\\\" \\\\c\"\n---\n", Stamp{"m", "a \"b\" \\c", {}, {}, {}}},
    };
    for (const auto& [text, stamp] : cases) EXPECT_EQ(parse(text), stamp) << text;
    EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "missing.md"), std::nullopt);
    // What the stamp's own renderer writes is read back unchanged.
    const Stamp quoted{"m", "p", " lead", "abc", "feat: \"x\" \\ y"};
    // The leading space, colon, quotes and backslash need quoting, so this fails if renderer and
    // reader stop agreeing on the escapes.
    EXPECT_EQ(parse(yaml_frontmatter(quoted) + "body"), quoted);
}

TEST(FrontMatterTextTest, StripAndUnquote) {
    // Without a closing fence the text comes back whole, and so it does with eleven lines between
    // the fences, one more than the reader accepts.
    const std::pair<std::string, std::string> strips[] = {
        {"---\nmachine: m\nproject: p\n---\nbody\n", "body\n"},
        {"no fence\n", "no fence\n"},
        {"---\nm: a\nno fence", "---\nm: a\nno fence"},
        {"---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nbody", "---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\nbody"},
    };
    for (const auto& [text, expected] : strips) EXPECT_EQ(strip_frontmatter(text), expected) << text;

    // Quotes come off only as a pair, so a lone or unclosed quote stays. Escapes are read left to
    // right: in the third value the first two backslashes give one, then the third gives a plain
    // quote.
    const std::pair<std::string, std::string> values[] = {
        {"\"feat: refactor\"", "feat: refactor"},
        {"\"a\\\"b\"", "a\"b"},
        {"\"a\\\\\\\"b\"", "a\\\"b"},
        {"\"\\\\\"", "\\"},
        {"\"\"", ""},
        {"\"", "\""},
        {"plain", "plain"},
        {"\"open", "\"open"},
    };
    for (const auto& [value, expected] : values) EXPECT_EQ(unquote_yaml_value(value), expected) << value;
}

TEST(PulseLogTest, EverythingFromTheHeadingIsCut) {
    // The heading counts only at the start of a line. The blank line before it goes too, but one
    // line feed stays, even when nothing precedes the heading. Pending sections survive before it
    // and are lost after it; text without a heading is unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"no heading", "no heading"},
        {"a\n\n## Pending Commune (written t)\nx\n\n## Pulse Log (gen2)\np\n\n## Pending Signoff (written t)\ny\n",
         "a\n\n## Pending Commune (written t)\nx\n"},
        {"## Pulse Log (gen 5)\nrest\n", "\n"},
        {"text ## Pulse Log (gen1)\n", "text ## Pulse Log (gen1)\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(strip_pulse_log(text), expected) << text;
}

}  // namespace
}  // namespace talvo
