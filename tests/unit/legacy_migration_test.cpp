/*
 * Drives the move of flat per-agent files into one git worktree per agent, and the building of an
 * agent's tracked record. Most tests lay files under the shared root, run `ensure_seed` or
 * `migrate_legacy`, then check the worktree, its last commit and what was printed. The first
 * seeding imports what it finds, and a later one takes in newcomers as orphans under a different
 * commit subject. The record tests create the worktree before asking for the record, and a second
 * request must leave the first result alone.
 */
#include "common/context/legacy_migration.hpp"

#include <gtest/gtest.h>

#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::git_in;
using test::read_text;
using test::write_text;

// Members are initialised in declaration order, so `home` is in place before `root` asks for its
// directory; swapping them would resolve the directory without the test home.
class LegacyMigrationTest : public ::testing::Test {
protected:
    test::GitHome home;
    fs::path root = ensure_psyche_dir().value();

    std::string last_subject(const std::string& id) {
        return git_in(agent_worktree_path(id), {"log", "-1", "--format=%s"});
    }
    // The empty format drops the commit header, leaving just the file names.
    std::string last_files(const std::string& id) {
        return git_in(agent_worktree_path(id), {"show", "--name-only", "--format=", "HEAD"});
    }
};

TEST_F(LegacyMigrationTest, TheFlatLayoutMovesIntoTheWorktree) {
    write_text(root / "alpha.log", "daemon log line\n");
    write_text(root / "alpha.md", "# live context\n");
    write_text(root / "alpha-memformat.xml", "<memformat/>\n");
    // Capturing has to start before the seeding, since the summary line is printed during it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed());
    const std::string err = testing::internal::GetCapturedStderr();

    const fs::path worktree = agent_worktree_path("alpha");
    EXPECT_EQ(read_text(worktree / "daemon.log"), "daemon log line\n");
    EXPECT_EQ(read_text(worktree / "live_context.md"), "# live context\n");
    EXPECT_EQ(read_text(worktree / "memformat.xml"), "<memformat/>\n");
    for (const char* flat : {"alpha.log", "alpha.md", "alpha-memformat.xml"}) EXPECT_FALSE(fs::exists(root / flat));
    EXPECT_EQ(last_subject("alpha"), "migrate: alpha — import legacy flat layout");
    // `info.json` had no flat counterpart: the import adds the record in the same commit as the
    // moved files.
    EXPECT_EQ(last_files("alpha"), "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
    // The count is of agents, not files: three files of `alpha` make 1.
    EXPECT_NE(err.find("migrated 1 agents to forked layout\n"), std::string::npos) << err;
    // A later seed call finds nothing more to do.
    EXPECT_EQ(migrate_legacy(OrphanRecovery::on), 0u);
}

TEST_F(LegacyMigrationTest, FilesWrittenAfterTheSeedAreTakenInAsOrphans) {
    // Seeding the empty root first is what makes the files below orphans; without it they would be
    // imported under the ordinary subject.
    ASSERT_TRUE(ensure_seed());
    write_text(root / "beta.log", "old wrapper\n");
    write_text(root / "gamma.md", "# gamma\n");
    ASSERT_TRUE(ensure_seed());
    EXPECT_FALSE(fs::exists(root / "beta.log"));
    EXPECT_EQ(read_text(agent_worktree_path("beta") / "daemon.log"), "old wrapper\n");
    EXPECT_EQ(last_subject("beta"), "migrate: beta — import legacy flat layout (orphan recovery)");
    EXPECT_EQ(last_subject("gamma"), "migrate: gamma — import legacy flat layout (orphan recovery)");
    // Files an agent lacks are not created.
    EXPECT_FALSE(fs::exists(agent_worktree_path("beta") / "live_context.md"));
    EXPECT_FALSE(fs::exists(agent_worktree_path("gamma") / "daemon.log"));
    EXPECT_FALSE(fs::exists(agent_worktree_path("gamma") / "memformat.xml"));
}

TEST_F(LegacyMigrationTest, NamesThatAreNoAgentStayWhereTheyAre) {
    write_text(root / "foo bar.log", "x\n");
    write_text(root / "seed.md", "x\n");
    write_text(root / "notes.txt", "x\n");
    write_text(root / "echo-input-1.jsonl", "x\n");
    fs::create_directories(root / "folder.md");
    fs::create_symlink(root / "nowhere", root / "dangling.md");
    // Nothing here may count as an agent: one name holds a blank, `seed` is refused as an id, two
    // have other endings or forms, one is a directory and one a link to nothing.
    EXPECT_EQ(migrate_legacy(OrphanRecovery::off), 0u);
    // `dangling.md` is left out because `fs::exists` follows links and would report it missing
    // even while the link is there.
    for (const char* kept : {"foo bar.log", "seed.md", "notes.txt", "echo-input-1.jsonl", "folder.md"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    // A run that finds no agent must not leave empty structure behind either, neither the agents
    // directory nor the seed.
    EXPECT_FALSE(fs::exists(root / "agents"));
    EXPECT_FALSE(fs::exists(seed_path()));
}

TEST_F(LegacyMigrationTest, ALinkedLegacyFileIsSkippedWithAWarning) {
    write_text(home.root() / "elsewhere.md", "outside\n");
    fs::create_symlink(home.root() / "elsewhere.md", root / "alpha.md");
    testing::internal::CaptureStderr();
    EXPECT_EQ(migrate_legacy(OrphanRecovery::off), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: skipping symlinked legacy file " + (root / "alpha.md").string() + "\n"),
              std::string::npos)
        << err;
    // The link itself must survive, which `is_symlink` checks without following it.
    EXPECT_TRUE(fs::is_symlink(root / "alpha.md"));
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha")));
}

TEST_F(LegacyMigrationTest, AGhostGitGoesAndALinkedOneLeavesItsTarget) {
    // A `.git` holding just `objects` has no `HEAD`, so git would not take it for a repository.
    fs::create_directories(root / ".git" / "objects");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tracked: removed Phase 23-era ghost .git/ at " +
                                                          to_forward_slash(root / ".git") + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / ".git"));
    ASSERT_TRUE(ensure_seed());
    EXPECT_FALSE(fs::exists(root / ".git"));

    const fs::path target = home.root() / "real-repo";
    write_text(target / "HEAD", "ref: refs/heads/main\n");
    fs::create_directory_symlink(target, root / ".git");
    ASSERT_TRUE(ensure_seed());
    // `symlink_status` looks at the link itself, so a link left behind would be noticed whatever
    // became of its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".git")));
    // Removal that followed the link would have emptied the target directory.
    EXPECT_EQ(read_text(target / "HEAD"), "ref: refs/heads/main\n");
}

TEST_F(LegacyMigrationTest, SynthesizedRecordComesFromThePerch) {
    const fs::path perch = perch_dir("alpha");
    fs::create_directories(perch);
    write_text(info_file("alpha"), R"({"talvo_id":"alpha","project_history":["webapp","tools",7]})");
    // Has to come after the write, which would set the time back to now.
    fs::last_write_time(info_file("alpha"), fs::file_time_type::clock::now() - std::chrono::hours(24));
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(synthesize_tracked_info("alpha"));

    const std::string text = read_text(tracked_agent_info_path("alpha"));
    const auto info = read_tracked_agent_info(text);
    ASSERT_TRUE(info) << text;
    EXPECT_EQ(info->agent_id, "alpha");
    EXPECT_EQ(info->last_machine_name, hostname());
    EXPECT_EQ(info->last_project_name, "webapp");
    // The 7 is no text and is skipped, leaving two of the three entries; the first one supplies
    // `last_project_name`.
    ASSERT_EQ(info->project_history.size(), 2u);
    // The old history holds bare names, so one time T serves as both first and last use, and the
    // second field stays empty.
    EXPECT_EQ(info->project_history[0], (ProjectHistoryEntry{"webapp", "", info->last_started, info->last_started}));
    EXPECT_EQ(info->project_history[1].name, "tools");
    ASSERT_EQ(info->machine_history.size(), 1u);
    EXPECT_EQ(info->machine_history[0], (MachineHistoryEntry{hostname(), info->last_started, info->last_started}));
    // The typed writer's member order, compact.
    EXPECT_TRUE(text.starts_with(R"({"agent_id":"alpha","last_started":")")) << text;
    EXPECT_NE(text.find(R"(","last_project_name":"webapp","machine_history":[)"), std::string::npos) << text;
    // T is the perch record's time, a day ago, not now.
    EXPECT_NEAR(static_cast<double>(iso_to_epoch(info->last_started)), static_cast<double>(unix_now().value_or(0) - 86400),
                600.0);

    // Content alone would not reveal a rewrite with the same bytes, so the file time is compared
    // as well.
    const auto before = fs::last_write_time(tracked_agent_info_path("alpha"));
    EXPECT_FALSE(synthesize_tracked_info("alpha"));
    EXPECT_EQ(read_text(tracked_agent_info_path("alpha")), text);
    EXPECT_EQ(fs::last_write_time(tracked_agent_info_path("alpha")), before);
}

TEST_F(LegacyMigrationTest, WithoutAPerchOrHistoryTheRecordHasNoProject) {
    ASSERT_TRUE(ensure_agent_worktree("solo"));
    ASSERT_TRUE(synthesize_tracked_info("solo"));
    const std::string text = read_text(tracked_agent_info_path("solo"));
    EXPECT_EQ(text.find("last_project_name"), std::string::npos);
    const auto info = read_tracked_agent_info(text);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->project_history.empty());
    // A start time is still filled in without a perch; a text such as 2001-02-03T04:05:06Z has 20
    // characters.
    EXPECT_EQ(info->last_started.size(), 20u);

    fs::create_directories(perch_dir("empty"));
    // An empty history counts like a missing one: the member is left out, not written as an empty
    // text.
    write_text(info_file("empty"), R"({"project_history":[]})");
    ASSERT_TRUE(ensure_agent_worktree("empty"));
    ASSERT_TRUE(synthesize_tracked_info("empty"));
    EXPECT_EQ(read_text(tracked_agent_info_path("empty")).find("last_project_name"), std::string::npos);

    // An id that would climb out of the agents' directory gets no record.
    EXPECT_FALSE(synthesize_tracked_info("../x"));
}

}  // namespace
}  // namespace talvo
