/*
 * Checks how text is added to an agent's stored live_context.md after the fact, and how drift
 * markers and one-time warnings behave. Pending commune and signoff drops under .claude are laid
 * into both the stored file and a payload string, while a signoff amendment goes onto the stored
 * file with a stamp and, where git runs, a commit. The fixtures build their home first and derive
 * their paths after it, so member order matters. Times are either set on the drop files or
 * replaced by T before texts are compared. Where a test needs a process of its own, it runs a
 * child and judges it by its stderr.
 */
#include "common/context/context_pending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::count_of;
using test::git_in;
using test::read_text;
using test::write_text;

// Matches a local time with a numeric offset, such as 2026-05-15T08:00:00+00:00. A time ending in
// Z does not match, so it would still show up in a comparison.
const std::regex LOCAL_TIME("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");

std::string without_times(const std::string& text) {
    return std::regex_replace(text, LOCAL_TIME, "T");
}

class PendingSectionsTest : public ::testing::Test {
protected:
    test::GitHome home;
    fs::path work = home.root() / "work";
    fs::path live = agent_worktree_path("alpha") / "live_context.md";

    // A drop file with a known modification time, so its heading's time is known.
    fs::path drop(const std::string& kind, const std::string& text, std::int64_t mtime = 1778832000) {
        const fs::path path = work / ".claude" / ("alpha-" + kind + ".md");
        write_text(path, text);
        // The time has to be set after the write, which would otherwise replace it. The file clock
        // may count from another epoch than the system clock, hence the conversion.
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
        return path;
    }
    // Formats the time instead of spelling it out, so the expected text holds in whatever zone the
    // test runs. The default time must stay equal to the one in drop. The leading line end belongs
    // to the section and makes the blank line above the heading.
    std::string heading(const std::string& label, std::int64_t mtime = 1778832000) {
        return "\n## " + label + " (written " + format_local_iso(mtime) + ")\n";
    }
};

TEST_F(PendingSectionsTest, WithoutDropsNothingIsWritten) {
    fs::create_directories(work);
    std::string payload = "unchanged";
    EXPECT_FALSE(append_pending_sections(payload, work, "alpha"));
    EXPECT_EQ(payload, "unchanged");
    // Looking for drops must not leave traces: with none found, not even the agent's folder is
    // made.
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha")));
}

TEST_F(PendingSectionsTest, DropsAreCopiedIntoFileAndPayloadAndKept) {
    const std::string section = heading("Pending Commune") + "hello world\n";
    // A payload that ends in a line end, or is empty, gets the section as it is. "no line end" is
    // first given one, so a blank line still parts it from the heading. A drop with or without a
    // final line end comes out with exactly one.
    const struct {
        std::string payload;
        std::string commune;
        std::string expected;
    } cases[] = {
        {"", "hello world", section},
        {"", "hello world\n", section},
        {"<memformat>\nbody\n</memformat>\n\n", "hello world",
         "<memformat>\nbody\n</memformat>\n\n" + section},
        {"no line end", "hello world", "no line end\n" + section},
    };
    for (const auto& c : cases) {
        // Without this the section of the case before, with the same time and text, would already
        // be stored, and the write to the file would go untested.
        fs::remove_all(live);
        const fs::path commune = drop("commune", c.commune);
        std::string payload = c.payload;
        EXPECT_TRUE(append_pending_sections(payload, work, "alpha"));
        EXPECT_EQ(payload, c.expected);
        EXPECT_EQ(read_text(live), section);
        EXPECT_TRUE(fs::exists(commune));
    }
    // The payload ends in two line ends and the section brings a third, so two blank lines stand
    // before the heading and none is swallowed.
    EXPECT_EQ(count_of(cases[2].expected, "</memformat>\n\n\n## Pending Commune (written "), 1u);
}

TEST_F(PendingSectionsTest, AnUnchangedDropIsAppendedOnce) {
    drop("commune", "hello");
    const std::string section = heading("Pending Commune") + "hello\n";
    std::string first;
    EXPECT_TRUE(append_pending_sections(first, work, "alpha"));
    // A payload made from the file holds it already; a bare one gets it, and the file stays.
    std::string from_file = read_text(live);
    EXPECT_FALSE(append_pending_sections(from_file, work, "alpha"));
    EXPECT_EQ(from_file, section);
    std::string bare = "head\n";
    // The return value tells whether the payload changed, not the file: it is true here although
    // the file keeps its single section.
    EXPECT_TRUE(append_pending_sections(bare, work, "alpha"));
    EXPECT_EQ(bare, "head\n" + section);
    EXPECT_EQ(read_text(live), section);

    // A drop written again is another section.
    drop("commune", "hello again", 1778832060);
    std::string later;
    EXPECT_TRUE(append_pending_sections(later, work, "alpha"));
    // The new time and text make a section the file does not hold yet, so it goes after the old
    // one, which stays although its drop was overwritten.
    EXPECT_EQ(read_text(live), section + heading("Pending Commune", 1778832060) + "hello again\n");
}

TEST_F(PendingSectionsTest, CommuneComesBeforeSignoffAndTheBaselineStays) {
    write_text(live, "# baseline\nprior state\n");
    drop("signoff", "bye");
    // This drop is 3600 s newer than the signoff drop, so an order by time would put it last. The
    // order goes by kind.
    drop("commune", "hi", 1778835600);
    std::string payload;
    EXPECT_TRUE(append_pending_sections(payload, work, "alpha"));
    const std::string sections = heading("Pending Commune", 1778835600) + "hi\n" + heading("Pending Signoff") + "bye\n";
    EXPECT_EQ(payload, sections);
    EXPECT_EQ(read_text(live), "# baseline\nprior state\n" + sections);

    // The drops stay until the wrapper takes them; a second download finds them in the file.
    std::string again;
    EXPECT_TRUE(append_pending_sections(again, work, "alpha"));
    EXPECT_EQ(again, sections);
    EXPECT_EQ(read_text(live), "# baseline\nprior state\n" + sections);

    // The commune section is still in the stored file, yet the next payload gets only the signoff:
    // payloads are filled from the drops that are present, not from the file.
    fs::remove(work / ".claude" / "alpha-commune.md");
    std::string signoff_only;
    EXPECT_TRUE(append_pending_sections(signoff_only, work, "alpha"));
    EXPECT_EQ(signoff_only.find("Pending Commune"), std::string::npos);
    EXPECT_NE(signoff_only.find("## Pending Signoff (written "), std::string::npos);
}

// A section that cannot be stored is not handed out either. The call returns false and the drop
// stays, so a later call can try again.
TEST_F(PendingSectionsTest, AFailedAppendWarnsAndLeavesThePayloadAlone) {
    fs::create_directories(live);  // a folder where the file should be
    drop("commune", "hello");
    std::string payload = "p\n";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(append_pending_sections(payload, work, "alpha"));
    // Where git is missing, the store's one-time warning may come first; it is no part of this.
    std::string err = testing::internal::GetCapturedStderr();
    const std::string git_warning =
        "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n";
    // Cuts the warning only from the very front, so any other stray output still fails the exact
    // comparison below.
    if (err.starts_with(git_warning)) err.erase(0, git_warning.size());
    EXPECT_EQ(err,
              "\x1b[31m⚠ psyche-download: failed to append pending commune for alpha to " + path_to_utf8(live) +
                  ": " + test::folder_write_error_text() + " (drop file retained for retry)\x1b[0m\n");
    EXPECT_EQ(payload, "p\n");
    EXPECT_TRUE(fs::exists(work / ".claude" / "alpha-commune.md"));
}

TEST_F(PendingSectionsTest, RefusedIdsAppendNothing) {
    fs::create_directories(work / ".claude");
    // This is the name a drop for the id ".." would have. With the file in place, a refusal must
    // come from the id itself and not from a missing drop.
    write_text(work / ".claude" / "..-commune.md", "x");
    std::string payload;
    for (const std::string id : {"..", "a/b", ""}) EXPECT_FALSE(append_pending_sections(payload, work, id)) << id;
    EXPECT_EQ(payload, "");
}

class AmendSignoffTest : public ::testing::Test {
protected:
    // The project `webapp` is the current folder: a repository where git can run, else a folder.
    static fs::path project(const test::GitHome& home) {
        const fs::path dir = home.root() / "webapp";
        test::make_repo_if_git(dir, "feat: stuff");
        return dir;
    }
    test::GitHome home;
    // Built from home and then handed to in_repo, so these three members must keep their order.
    fs::path repo = project(home);
    test::InFolder in_repo{repo};
    fs::path live = agent_worktree_path("alpha") / "live_context.md";

    void SetUp() override {
        fs::create_directories(perch_dir("alpha"));  // the commune cursor lives there
    }
};

TEST_F(AmendSignoffTest, RefusalsTouchNothing) {
    // The last case passes the checks on id and body and fails only because the fixture stores no
    // live_context.md.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"alpha", "  \n\t "}, "empty amendment body"},
        {{"alpha", ""}, "empty amendment body"},
        {{"../etc", "note"}, "INVALID_ID:../etc"},
        {{std::string(65, 'a'), "note"}, "INVALID_ID:" + std::string(65, 'a')},
        {{"alpha", "note"}, "NO-CONTEXT:alpha (nothing to amend — no stored context)"},
    };
    for (const auto& [args, text] : cases) {
        const auto result = amend_signoff_result(args.first, args.second);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message, text);
    }
    EXPECT_FALSE(fs::exists(live));
    // SetUp has made the perch folder, so a missing file here means that nothing was recorded, not
    // that there was no place for it.
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("alpha")));
}

TEST_F(AmendSignoffTest, TheAmendmentIsStampedCommittedAndRecorded) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    const std::string head = "---\nmachine: old\nproject: webapp\n---\n<!-- qel:source=direct qel:routed_at=x -->\n# body\n";
    // The blank lines at the end are trimmed before the amendment goes on. The expected text drops
    // them and head's own line end, then adds two line ends, which leaves one blank line before
    // the heading.
    write_text(live, head + "\n \n");
    testing::internal::CaptureStderr();
    const auto result = amend_signoff_result("alpha", "  fixed the flag \n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, AmendSignoffOutcome{true});
    EXPECT_EQ(err, "");

    // The stamp names the commit of the project webapp, not the one the amendment makes in the
    // agent's own worktree.
    const std::string sha = git_in(repo, {"rev-parse", "HEAD"});
    const std::string expected = head.substr(0, head.size() - 1) + "\n\n## Post-Signoff Amendment (T)\n---\nmachine: " + hostname() +
                                 "\nproject: webapp\nbranch: main\nhead_sha: " + sha +
                                 "\nhead_subject: \"feat: stuff\"\n---\nfixed the flag\n";
    EXPECT_EQ(without_times(read_text(live)), expected);

    const fs::path worktree = agent_worktree_path("alpha");
    EXPECT_EQ(git_in(worktree, {"log", "-1", "--format=%B"}),
              "amend-signoff: alpha live_context — fixed the flag\n\nMachine: " + hostname() +
                  "\nProject: webapp\nBranch: main\nHead-SHA: " + sha + "\nHead-Subject: feat: stuff\n");
    EXPECT_EQ(git_in(worktree, {"show", "--name-only", "--format=", "HEAD"}), "info.json\nlive_context.md");
    EXPECT_NE(read_text(worktree / "info.json").find("\"webapp\""), std::string::npos);
    EXPECT_GT(std::stoll(read_text(last_commune_epoch_path("alpha"))), 0);

    // Each call adds its own heading and stamp.
    ASSERT_TRUE(amend_signoff_result("alpha", "second"));
    const std::string twice = read_text(live);
    EXPECT_EQ(count_of(twice, "## Post-Signoff Amendment ("), 2u);
    EXPECT_TRUE(twice.starts_with(head));
    EXPECT_TRUE(without_times(twice).ends_with("fixed the flag\n\n## Post-Signoff Amendment (T)\n---\nmachine: " +
                                               hostname() + "\nproject: webapp\nbranch: main\nhead_sha: " + sha +
                                               "\nhead_subject: \"feat: stuff\"\n---\nsecond\n"));
}

TEST_F(AmendSignoffTest, WithoutGitThePlainFolderIsAmendedAndLaterCommitted) {
    SKIP_WITHOUT_FORK();
    SKIP_WITHOUT_GIT();  // git comes back for the second amendment
    const fs::path folder = agent_worktree_path("alpha");
    write_text(folder / "live_context.md", "# written without git\n");
    const fs::path empty = home.root() / "empty-bin";
    fs::create_directories(empty);
    // PATH changes only in the child, so the parent can still run git afterwards, and a one-time
    // warning used up there is not used up here. A failed assertion in the child would not reach
    // the parent, so the result is printed and read back.
    const std::string err = test::stderr_of_child([&] {
        test::ScopedEnv path("PATH", empty.string());
        const auto result = amend_signoff_result("alpha", "offline note");
        std::fprintf(stderr, "RESULT:%s\n", result ? "amended" : result.error().message.c_str());
    });
    EXPECT_EQ(count_of(err, "RESULT:amended\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "WARNING: git unavailable — tracked-dir not versioned"), 1u) << err;
    EXPECT_EQ(count_of(err, "WARNING: tracked commit failed for alpha: git unavailable — tracked-dir not versioned "
                            "(payload still on disk; further failures silenced)\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "WARNING: git not found; stamping machine+project only\n"), 1u);
    const std::string offline = read_text(folder / "live_context.md");
    // Without git the stamp ends after the project; branch, head_sha and head_subject are left out
    // rather than written empty.
    EXPECT_TRUE(without_times(offline).starts_with("# written without git\n\n## Post-Signoff Amendment (T)\n---\n"
                                                   "machine: " + hostname() + "\nproject: webapp\n---\noffline note\n"))
        << offline;
    EXPECT_FALSE(fs::exists(folder / ".git"));

    // With git back, the next amendment finds a real worktree and commits the lot.
    ASSERT_TRUE(amend_signoff_result("alpha", "online note"));
    EXPECT_TRUE(fs::exists(folder / ".git"));
    const std::string text = read_text(folder / "live_context.md");
    // The last line end is left out of the comparison because an amendment trims the end of the
    // stored text. What stands before it must be unchanged.
    EXPECT_TRUE(text.starts_with(offline.substr(0, offline.size() - 1)));
    EXPECT_TRUE(text.ends_with("---\nonline note\n"));
    EXPECT_EQ(git_in(folder, {"log", "-1", "--format=%s"}), "amend-signoff: alpha live_context — online note");
    EXPECT_EQ(git_in(folder, {"status", "--porcelain", "--", "live_context.md"}), "");
}

TEST(AmendSignoffOutcomeTest, DebugText) {
    EXPECT_EQ(debug_string(AmendSignoffOutcome{true}), "AmendSignoffOutcome { amended: true }");
}

class DriftSuppressionTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path dir = qel_home() / "suppressions";
};

TEST_F(DriftSuppressionTest, RefusedNamesWriteNoMarker) {
    // The pair "a.b" and "c d" is wrong twice and reports "a.b", so the agent's name is checked
    // before the project's.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"", "webapp"}, "INVALID_ID:"},
        {{"../etc", "webapp"}, "INVALID_ID:../etc"},
        {{"alpha", "foo/bar"}, "INVALID_ID:foo/bar"},
        {{"alpha", "a b"}, "INVALID_ID:a b"},
        {{"a.b", "c d"}, "INVALID_ID:a.b"},
        {{"alpha", ""}, "INVALID_ID:"},
    };
    for (const auto& [args, text] : cases) {
        const auto result = suppress_drift_result(args.first, args.second);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message, text);
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DriftSuppressionTest, AMarkerSilencesExactlyItsPair) {
    EXPECT_FALSE(is_suppressed("alpha", "webapp"));
    ASSERT_TRUE(suppress_drift_result("alpha", "webapp"));
    const fs::path marker = dir / "alpha__webapp.marker";
    EXPECT_EQ(read_text(marker), "");
    EXPECT_TRUE(is_suppressed("alpha", "webapp"));
    EXPECT_FALSE(is_suppressed("alpha", "other"));
    EXPECT_FALSE(is_suppressed("beta", "webapp"));

    // A repeated call is no error and empties the marker again. What counts is that the file
    // exists, not what it holds.
    write_text(marker, "stray");
    ASSERT_TRUE(suppress_drift_result("alpha", "webapp"));
    EXPECT_EQ(read_text(marker), "");

    // Names the marker rule refuses have no marker and are never suppressed.
    for (const std::string name : {"my.app", "a/b", "..", "", "a b"}) {
        EXPECT_FALSE(is_suppressed("alpha", name)) << name;
    }
}

// The limit holds for the process, not for an agent: beta's failure is dropped although both agent
// and error differ. The child keeps the used-up warning away from other tests in this process.
TEST(WarnOnceTest, TrackedCommitFailureIsReportedOnce) {
    SKIP_WITHOUT_FORK();
    const std::string err = test::stderr_of_child([] {
        warn_tracked_commit_failed_once("alpha", ContextError::git_failed("boom"));
        warn_tracked_commit_failed_once("beta", ContextError::git_failed("again"));
    });
    EXPECT_EQ(err, "WARNING: tracked commit failed for alpha: git failed: boom (payload still on disk; further "
                   "failures silenced)\n");
}

}  // namespace
}  // namespace talvo
