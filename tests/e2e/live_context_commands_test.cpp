// `live psyche-download`, `live amend-signoff` and `live suppress-drift` run as the built program
// in a temporary home, from inside a repository (a plain folder where git cannot run).
#include <gtest/gtest.h>

#include <list>
#include <set>

#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// Expected stderr is compared byte for byte, so the escape codes around a status line have to be
// part of it.
const std::string CYAN = "\x1b[36m";
const std::string RESET = "\x1b[0m";

// Every test starts with a stored context for alpha and none for nobody, so those two ids stand
// for the found and the missing case.
class LiveContextCommandsTest : public ::testing::Test {
protected:
    // Stays ahead of repo, whose initialiser calls home.root(): members are initialised in the
    // order they are declared.
    GitHome home;
    fs::path repo = home.root() / "webapp";
    fs::path live = agent_worktree_path("alpha") / "live_context.md";

    // The context is put on disk directly, not through a command. Tests match this exact text at
    // the end of a download and at the start of an amended file, so changing it means changing
    // them.
    void SetUp() override {
        make_repo_if_git(repo);
        write_text(live, "## Status\nrunning\n");
    }
    // Leaves stderr as the program wrote it, for the test that checks the git warnings themselves.
    RunResult run_as_is(const std::vector<std::string>& args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options = talvo_env(std::move(env));
        options.cwd = repo;
        return run_talvo(args, options);
    }
    // Warnings are dropped only where git cannot run. Where it can, an unexpected git warning
    // stays in err and breaks the exact comparisons.
    RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        RunResult result = run_as_is(args, std::move(env));
        if (!can_run_git()) drop_git_warnings(result.err);
        return result;
    }
    // With git missing a command warns, each warning once, and goes on without it.
    static void drop_git_warnings(std::string& err) {
        std::string kept;
        std::set<std::string> seen;
        // Each line keeps its newline. For "ab\ncd", end is 2 and the line is "ab\n"; then find
        // gives npos, min makes it 5, substr stops at the end with "cd", and at becomes 6, which
        // ends the loop.
        for (std::size_t at = 0; at < err.size();) {
            const std::size_t end = std::min(err.find('\n', at), err.size());
            const std::string line = err.substr(at, end - at + 1);
            at = end + 1;
            if (!line.starts_with("WARNING: git ") &&
                !line.starts_with("WARNING: tracked commit failed for ")) {
                kept += line;
                continue;
            }
            // insert reports false for a line already seen, so a repeated warning fails the test.
            // err is still the full text here, because it is replaced only after the loop.
            EXPECT_TRUE(seen.insert(line).second) << "warned twice: " << err;
        }
        err = kept;
    }
    // A ready perch whose record carries the session id, flat or nested under its agent.
    void make_perch(const fs::path& folder, const std::string& id, PerchState state, const std::string& session) {
        fs::create_directories(folder);
        write_text(folder / "info.json", perch_record_text(PerchRecord::create(id, "listen", 1, session, state, {}, {})));
        write_text(folder / "ready", "");
    }
};

TEST_F(LiveContextCommandsTest, DownloadPrintsThePayloadOrTheNoContextToken) {
    const auto found = run({"live", "psyche-download", "alpha"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_TRUE(found.out.starts_with("<current machine=")) << found.out;
    EXPECT_TRUE(found.out.ends_with("commits_unpulled=\"0\"/>\n## Status\nrunning\n")) << found.out;

    const auto none = run({"live", "psyche-download", "nobody"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "NO-CONTEXT:nobody (no stored context)\n");

    // An id that could not name an agent has no stored context either, and nothing is touched.
    const auto tree = [&] {
        // Directory iteration order is unspecified; a sorted set makes two listings comparable,
        // and a path added or removed shows as a difference.
        std::set<fs::path> paths;
        for (const auto& entry : fs::recursive_directory_iterator(home.root())) paths.insert(entry.path());
        return paths;
    };
    // Taken after the two runs above, so whatever they created belongs to the baseline.
    const auto before = tree();
    // The empty id is an argument that was given, so it must yield NO-CONTEXT with nothing after
    // the colon, not fall back to the session's perch as a missing id does.
    for (const std::string& bad : std::vector<std::string>{"../alpha", "", "a b", std::string(65, 'a')}) {
        const auto refused = run({"live", "psyche-download", bad});
        EXPECT_EQ(refused.exit_code, 1) << bad;
        EXPECT_EQ(refused.err, "NO-CONTEXT:" + bad + " (no stored context)\n");
        EXPECT_EQ(refused.out, "") << bad;
    }
    EXPECT_EQ(tree(), before);
}

TEST_F(LiveContextCommandsTest, DownloadWithoutAnIdUsesTheSessionsPerch) {
    // Has to run before any perch is made, since it expects the lookup to find none.
    const auto alone = run({"live", "psyche-download"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(alone.err, "NO_PERCH: no active perch belongs to this session\n");

    make_perch(perch_dir("alpha"), "alpha", PerchState::Live, "session-self");
    const auto self = run({"live", "psyche-download"}, {{"TALVO_SESSION_ID", "session-self"}});
    EXPECT_EQ(self.exit_code, 0) << self.err;
    EXPECT_TRUE(self.out.ends_with("## Status\nrunning\n"));

    // A worker perch under the agent stands for the agent.
    make_perch(nested_perch_dir("alpha", "alpha-w1"), "alpha-w1", PerchState::Working, "session-worker");
    const auto worker = run({"live", "psyche-download"}, {{"TALVO_SESSION_ID", "session-worker"}});
    EXPECT_EQ(worker.exit_code, 0) << worker.err;
    // Equal output, stamp included, shows that alpha's context was served although the perch's own
    // id is alpha-w1.
    EXPECT_EQ(worker.out, self.out);
}

TEST_F(LiveContextCommandsTest, AmendJoinsTheWordsAndCommits) {
    SKIP_WITHOUT_GIT();
    // --verbose comes after the id and must be kept as a word of the note, not read as an option.
    const auto amended = run({"live", "amend-signoff", "alpha", "fixed", "the", "--verbose", "flag"});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    EXPECT_EQ(amended.err, CYAN + "✎ AMENDED:alpha" + RESET + "\n");
    EXPECT_TRUE(read_text(live).ends_with("---\nfixed the --verbose flag\n")) << read_text(live);
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"log", "-1", "--format=%s"}),
              "amend-signoff: alpha live_context — fixed the --verbose flag");
}

TEST_F(LiveContextCommandsTest, WithGitMissingAmendWritesTheContextAndWarnsOnce) {
    fs::create_directories(perch_dir("alpha"));  // where the commune cursor is kept
    // run would strip the warnings on a machine without git; run_as_is together with the altered
    // PATH gives the same result on every machine.
    const auto amended = run_as_is({"live", "amend-signoff", "alpha", "fixed", "the", "--verbose", "flag"},
                                   {{"PATH", path_without_git()}});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    EXPECT_EQ(amended.err,
              "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n"
              "WARNING: tracked commit failed for alpha: git unavailable — tracked-dir not versioned (payload "
              "still on disk; further failures silenced)\n"
              "WARNING: git not found; stamping machine+project only\n" +
                  CYAN + "✎ AMENDED:alpha" + RESET + "\n");
    // The amendment is appended after a blank line and the earlier text stays. The heading is
    // matched only up to its opening parenthesis.
    EXPECT_TRUE(read_text(live).starts_with("## Status\nrunning\n\n## Post-Signoff Amendment (")) << read_text(live);
    EXPECT_TRUE(read_text(live).ends_with("---\nfixed the --verbose flag\n")) << read_text(live);
    EXPECT_TRUE(fs::exists(last_commune_epoch_path("alpha")));
    // Neither the seed nor the agent's folder may be left as a repository when git is missing.
    EXPECT_FALSE(fs::exists(seed_path() / "HEAD"));
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha") / ".git"));
}

TEST_F(LiveContextCommandsTest, AmendReportsErrors) {
    // One row each for a valid id without words, a well-formed id without a context, and a
    // malformed id. Unlike the download, amending reports the malformed id as INVALID_ID.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"live", "amend-signoff", "alpha"}, "empty amendment body\n"},
        {{"live", "amend-signoff", "nobody", "note"}, "NO-CONTEXT:nobody (nothing to amend — no stored context)\n"},
        {{"live", "amend-signoff", "a/b", "note"}, "INVALID_ID:a/b\n"},
    };
    for (const auto& [args, err] : errors) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 1) << err;
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(LiveContextCommandsTest, SuppressDriftWritesTheMarker) {
    const auto done = run({"live", "suppress-drift", "alpha", "webapp"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err, CYAN + "✔ DRIFT_SUPPRESSED:alpha:webapp" + RESET + "\n");
    // The marker's file name joins both ids with two underscores. A slash in either would act as a
    // folder separator there, and the second id is checked for it below.
    EXPECT_TRUE(fs::exists(qel_home() / "suppressions" / "alpha__webapp.marker"));

    const auto refused = run({"live", "suppress-drift", "alpha", "foo/bar"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "INVALID_ID:foo/bar\n");
}

}  // namespace

namespace {

TEST(LiveContextFreshHomeTest, DownloadsStartedAtOnceOnAFreshHomeAllGetTheirWorktrees) {
    SKIP_WITHOUT_GIT();
    // A home of its own rather than the fixture's, which already holds alpha's context. Declared
    // before the processes, it is destroyed after them.
    GitHome home;
    const fs::path cwd = home.root() / "work";
    fs::create_directories(cwd);
    RunOptions options = talvo_env();
    options.cwd = cwd;
    // A list builds each process in place and never relocates it as more are added.
    std::list<BackgroundProcess> downloads;
    for (int k = 0; k < 5; ++k)
        downloads.emplace_back(TALVO_BIN, std::vector<std::string>{"live", "psyche-download", "n" + std::to_string(k)},
                               options);
    // Waiting starts only once all five are launched, so that their runs can overlap, and it must
    // finish before the worktrees are checked.
    for (auto& download : downloads) EXPECT_EQ(download.wait(), 1);  // nothing stored yet: NO-CONTEXT
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(fs::exists(agent_worktree_path("n" + std::to_string(k)) / ".git")) << k;
}

}  // namespace
