/*
 * Checks the reminder shown after a plugin version change, from plain text handling up to the
 * whole prompt. The first tests pass strings to the heading parser, the section parser and the
 * block builder and touch no files. The fixture tests then run the full path: a sentinel file
 * holds the version last seen, version_prompt compares it with the running version, and a
 * difference puts one block in the perch's spool and updates the sentinel. The running version and
 * the plugin root can come from the environment, so the fixture clears both variables and single
 * tests override them for a scope.
 */
#include "commands/changelog_reminder.hpp"

#include <gtest/gtest.h>

#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(ChangelogReminderTest, ReleaseHeadings) {
    using Heading = std::optional<std::pair<Version, std::string>>;
    // Declared with the optional type, so that accepted and refused lines in the table below
    // compare against the parser's result in the same way.
    const Heading ten = std::pair{Version{1, 10, 10}, std::string("2026-05-16")};
    struct Case {
        const char* line;
        Heading expected;
    };
    // A release heading has exactly two hashes at the start of the line, a three-part numeric
    // version in brackets and a dashed date. A byte order mark before it and blanks after it are
    // tolerated. A blank before it or inside the brackets, text after the date, a suffix such as
    // -rc1 or a missing version part makes the line no release.
    const std::vector<Case> cases = {
        {"## [1.10.10] - 2026-05-16", ten},
        {"## [1.10.10] - 2026-05-16  ", ten},
        {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", ten},
        {"## [0.9.3] - 2025-12-01", std::pair{Version{0, 9, 3}, std::string("2025-12-01")}},
        {"# [1.10.10] - 2026-05-16", std::nullopt},
        {"### [1.10.10] - 2026-05-16", std::nullopt},
        {"## [1.10.10]", std::nullopt},
        {"## ", std::nullopt},
        {"## [1.10.10] - 2026/05/16", std::nullopt},
        {"## [Unreleased]", std::nullopt},
        {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
        {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
        {"## [1] - 2026-05-16", std::nullopt},
        {"## [1.10] - 2026-05-16", std::nullopt},
        {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
        {"[1.10.10]: https://example.invalid/compare", std::nullopt},
        {" ## [1.10.10] - 2026-05-16", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_h2(c.line), c.expected) << c.line;
}

TEST(ChangelogReminderTest, ChangelogSections) {
    const auto entries = parse_changelog(
        "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Entry 10\n\n## [1.10.9] - 2026-05-15\n\n- Entry 9\n\n"
        "## [1.10.5] - 2026-05-11\n\n- Entry 5\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].version, (Version{1, 10, 10}));
    EXPECT_EQ(entries[0].line, 3u);
    EXPECT_EQ(entries[1].version, (Version{1, 10, 9}));
    EXPECT_EQ(entries[2].version, (Version{1, 10, 5}));
    // The body starts right after the heading line, so the blank line under the heading survives
    // as a leading newline, while the newline that ends the text is dropped.
    EXPECT_EQ(entries[2].body, "\n- Entry 5");

    // The first section has CRLF line ends and a byte order mark before its heading; its body must
    // still come out with plain newlines, and the mark must not hide the release.
    const auto two = parse_changelog(
        "\xEF\xBB\xBF## [1.0.0] - 2026-01-01\r\n\r\n- Bullet one\r\n- Bullet two\r\n\r\n## [Unreleased]\r\n- x\r\n"
        "## [0.9.0] - 2025-12-01\n\n- Older\n");
    ASSERT_EQ(two.size(), 2u);
    // A level-two line that is no release stays in the body above it.
    EXPECT_EQ(two[0].body, "\n- Bullet one\n- Bullet two\n\n## [Unreleased]\n- x");
    EXPECT_EQ(two[1].date, "2025-12-01");

    std::vector<ChangelogEntry> range;
    for (std::uint32_t patch : {8u, 5u, 7u, 6u}) range.push_back(ChangelogEntry{{1, 10, patch}, "2026-05-01", "", 1});
    // The lower bound is left out and the upper one is included, so 5 to 7 selects patches 6 and
    // 7. They come back in ascending order although the input is unsorted, and as pointers into
    // the given vector, which must therefore stay alive and unchanged while the result is used.
    const auto between = sections_between(range, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(between.size(), 2u);
    EXPECT_EQ(between[0], &range[3]);
    EXPECT_EQ(between[1], &range[2]);
}

TEST(ChangelogReminderTest, BlockTexts) {
    const std::string resolved = build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
    EXPECT_TRUE(resolved.starts_with(
        "<qel-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n  <old_date>2026-05-15</old_date>\n"
        "  <new_date>2026-05-16</new_date>\n  <step_count>1</step_count>\n"
        "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n  <instructions>\n"
        "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QEL plugin "
        "update.\n\n"));
    EXPECT_TRUE(resolved.ends_with(
        "return control to whatever the user was working on before this prompt.\n  </instructions>\n"
        "</qel-version-changelog>"));
    EXPECT_NE(resolved.find("e.g. \"QEL plugin updated v1.10.9 → v1.10.10. Print changelog?\" (released 2026-05-15 → "
                            "released 2026-05-16).\n\n"),
              std::string::npos);
    EXPECT_NE(resolved.find("where 1.10.9 < version <= 1.10.10, verbatim"), std::string::npos);
    EXPECT_NE(resolved.find("H2 sections where 1.10.9 < version <= 1.10.10. Draw ONLY"), std::string::npos);
    for (const auto* part : {"read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md", "Do NOT draw from", "### BTS"})
        EXPECT_NE(resolved.find(part), std::string::npos) << part;

    // Without a changelog the block must still offer the three answers, but it leaves the date
    // tags empty and tells the reader not to open a file.
    const std::string degraded = build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 0, false);
    for (const auto* part : {"<changelog_path>NOT_RESOLVED</changelog_path>", "<old_date></old_date>",
                             "<new_date></new_date>", "<step_count>0</step_count>", "not available",
                             "Do NOT attempt to read", "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"",
                             "such as: \"QEL plugin updated v1.10.9 → v1.10.10. Detailed changelog not available"})
        EXPECT_NE(degraded.find(part), std::string::npos) << part;
    EXPECT_EQ(degraded.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);

    // With several steps the question names their number, which the one-step text above leaves
    // out. One missing date is enough to drop the whole release date suffix: the closing quote
    // follows the question directly.
    const std::string five = build_block_reason("1.5.2", "1.10.0", "2026-01-01", std::nullopt, 5, true);
    EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
    EXPECT_NE(five.find("v1.5.2 → v1.10.0 (5 versions). Print changelog?\"."), std::string::npos);
    for (const auto& text : {resolved, degraded, five}) {
        // A brace left in the text would be a placeholder that was never filled in.
        EXPECT_EQ(text.find("{"), std::string::npos);
        // Each tag must lie strictly behind the one before it. Starting at 0 works because the
        // block opens with its outer tag, so even the first inner tag has a position above 0.
        std::size_t at = 0;
        for (const auto* tag : {"<old>", "<new>", "<old_date>", "<new_date>", "<step_count>", "<changelog_path>",
                                "<instructions>"}) {
            const auto next = text.find(tag);
            ASSERT_NE(next, std::string::npos) << tag;
            EXPECT_GT(next, at) << tag;
            at = next;
        }
    }
}

// Gives each test a home of its own and an environment with neither a plugin root nor a version
// override. Members are initialized in the order of declaration, so the sentinel path is computed
// after the temporary home exists; moving it up would change that.
class ReminderHomeTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir plugin;
    test::ScopedEnv root{"CLAUDE_PLUGIN_ROOT", std::nullopt};
    test::ScopedEnv version{"QEL_OVERRIDE_PKG_VERSION", std::nullopt};
    fs::path sentinel = last_seen_version_path();

    // The bodies waiting in the perch's spool.
    static std::vector<std::string> spooled(const std::string& id) {
        std::vector<std::string> bodies;
        // A spool that cannot be read gives an empty list, so a perch that was never created
        // counts as having no messages.
        if (auto rows = peek_all(id, talvery_dir()))
            for (const auto& row : *rows) bodies.push_back(row.body);
        return bodies;
    }
    // Runs one announcement from a stored version to a running one and returns its block. The
    // perch is removed first, so blocks from earlier calls in the same test do not count. A false
    // result from version_prompt means that something was announced. The checks are EXPECT ones
    // because ASSERT cannot be used in a function that returns a value.
    std::string reminder_after(const std::string& stored, const std::string& running) {
        test::ScopedEnv over("QEL_OVERRIDE_PKG_VERSION", running);
        EXPECT_TRUE(write_sentinel(stored));
        fs::remove_all(perch_dir("alpha"));
        EXPECT_FALSE(version_prompt("alpha"));
        const auto bodies = spooled("alpha");
        EXPECT_EQ(bodies.size(), 1u);
        return bodies.empty() ? std::string() : bodies[0];
    }
};

TEST_F(ReminderHomeTest, SentinelReadsOnlyPlainVersions) {
    EXPECT_EQ(read_sentinel(), std::nullopt);
    // Broken JSON, a missing key, a version that is not three plain numbers, a wrong outer type
    // and a number in place of the string all read as if no sentinel existed.
    for (const auto* text : {"not json", "{\"other\":\"x\"}", "{\"version\":\"1.10\"}", "{\"version\":\"abc\"}",
                             "{\"version\":\"1.10.10-rc1\"}", "[\"1.10.10\"]", "{\"version\":11010}"}) {
        test::write_text(sentinel, text);
        EXPECT_EQ(read_sentinel(), std::nullopt) << text;
    }
    test::write_text(sentinel, "{\"version\":\"1.10.10\"}");
    EXPECT_EQ(read_sentinel(), "1.10.10");

    ASSERT_TRUE(write_sentinel("1.10.9"));
    EXPECT_EQ(test::read_text(sentinel), "{\"version\":\"1.10.9\"}");
    EXPECT_EQ(read_sentinel(), "1.10.9");
    // The quotes in this text would close the JSON string and add a second key. The write is
    // refused, and the sentinel written before must stay as it was.
    EXPECT_FALSE(write_sentinel("1.0.0\",\"x\":\"y"));
    EXPECT_EQ(read_sentinel(), "1.10.9");
    for (const auto& entry : fs::directory_iterator(sentinel.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(ReminderHomeTest, VersionRemindSetsTheSentinelBack) {
    // A refused version must not create the sentinel, which is why the file is looked for before
    // the valid call.
    EXPECT_EQ(run_version_remind("not-a-version"), 1);
    EXPECT_FALSE(fs::exists(sentinel));
    EXPECT_EQ(run_version_remind("1.10.9"), 0);
    EXPECT_EQ(read_sentinel(), "1.10.9");
}

TEST_F(ReminderHomeTest, TheFirstRunRecordsSilentlyAndAnUnchangedVersionIsIdle) {
    // With no sentinel there is nothing to compare with, so the running version is stored and true
    // is returned. The second call finds equal versions and returns true as well.
    EXPECT_TRUE(version_prompt("alpha"));
    EXPECT_EQ(read_sentinel(), "1.11.8");
    EXPECT_TRUE(version_prompt("alpha"));
    EXPECT_TRUE(spooled("alpha").empty());

    // An override that is not plain is never written, nor announced.
    fs::remove(sentinel);
    test::ScopedEnv over("QEL_OVERRIDE_PKG_VERSION", "2.0.0\"}");
    EXPECT_TRUE(version_prompt("alpha"));
    EXPECT_FALSE(fs::exists(sentinel));
    ASSERT_TRUE(write_sentinel("1.11.8"));
    EXPECT_TRUE(version_prompt("alpha"));
    EXPECT_EQ(read_sentinel(), "1.11.8");
}

TEST_F(ReminderHomeTest, StepCountsWithoutAChangelog) {
    struct Case {
        const char* stored;
        const char* running;
        const char* step;
    };
    // With no changelog the count comes from the version numbers: 1.5.2 to 1.10.0 gives 10 - 5 = 5
    // for the minor part. The change of major version and the step back to an older version give 1
    // each.
    for (const auto& c : std::vector<Case>{{"1.10.9", "1.10.10", "<step_count>1</step_count>"},
                                           {"1.5.2", "1.10.0", "<step_count>5</step_count>"},
                                           {"1.11.8", "2.0.0", "<step_count>1</step_count>"},
                                           {"1.12.0", "1.11.8", "<step_count>1</step_count>"}}) {
        SCOPED_TRACE(c.stored);
        const std::string body = reminder_after(c.stored, c.running);
        EXPECT_NE(body.find(c.step), std::string::npos);
        EXPECT_NE(body.find("NOT_RESOLVED"), std::string::npos);
        // Announcing also stores the running version, even when it is the older one, so the same
        // change is not announced again.
        EXPECT_EQ(read_sentinel(), c.running);
    }
}

TEST_F(ReminderHomeTest, StepCountsAndDatesFromTheChangelog) {
    test::write_text(plugin.path() / "CHANGELOG.md",
                     "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Ten\n\n## [1.10.9] - 2026-05-15\n\n- Nine\n\n"
                     "## [1.10.5] - 2026-05-11\n\n- Five\n");
    test::ScopedEnv set_root("CLAUDE_PLUGIN_ROOT", plugin.path().string());
    std::string body = reminder_after("1.10.9", "1.10.10");
    // The cut-off tag end after the 1 makes sure that the count is 1 and not a longer number that
    // begins with 1.
    EXPECT_NE(body.find("<old_date>2026-05-15</old_date>\n  <new_date>2026-05-16</new_date>\n  <step_count>1<"),
              std::string::npos);
    EXPECT_NE(body.find("$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"), std::string::npos);

    body = reminder_after("1.10.4", "1.10.10");
    // 1.10.4 has no heading and so no date, yet it still serves as the lower bound: 1.10.5, 1.10.9
    // and 1.10.10 lie above it, which makes three steps.
    EXPECT_NE(body.find("<old_date></old_date>"), std::string::npos);
    EXPECT_NE(body.find("<step_count>3</step_count>"), std::string::npos);

    // Neither version has a heading: no dates, no date suffix, at least one step.
    body = reminder_after("2.0.0", "2.1.0");
    EXPECT_NE(body.find("<old_date></old_date>\n  <new_date></new_date>\n  <step_count>1</step_count>"),
              std::string::npos);
    EXPECT_EQ(body.find("(released"), std::string::npos);

    // A newer sentinel is announced once too, then the prompt is idle.
    body = reminder_after("1.10.10", "1.10.9");
    EXPECT_NE(body.find("<old>1.10.10</old>"), std::string::npos);
    // The override inside reminder_after ended when that call returned, so it is set again before
    // the prompt is asked a second time.
    test::ScopedEnv over("QEL_OVERRIDE_PKG_VERSION", "1.10.9");
    EXPECT_TRUE(version_prompt("alpha"));
}

}  // namespace
}  // namespace talvo
