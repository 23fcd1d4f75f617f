/*
 * Each test lays out a home on disk in a known good or broken state, runs one of the doctor's
 * checks on it and compares the returned rows, mostly word for word, so a reworded message fails
 * here. The fixture supplies the home, and the helpers write perch folders and pick rows by label.
 * Where a check can repair, it is usually run with DoctorFix::no first, to show the report and
 * that the disk is untouched, then with DoctorFix::yes, which changes the disk. That order
 * matters, because a later run sees what an earlier one left.
 */
#include "commands/doctor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/base/clock.hpp"
#include "common/context/git_runner.hpp"
#include "common/context/tracked.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"
#include "platform/files.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A process id that no process holds any more.
std::uint32_t ended_pid() { return static_cast<std::uint32_t>(test::ended_pid()); }

enum class Online { yes, no };

// A perch folder whose record names this process (online, with `ready`) or an ended one.
void make_perch(const fs::path& folder, PerchState state, Online online) {
    // Missing parents are created too, but without any record, so a nested perch can be made on
    // its own under a parent that has none.
    fs::create_directories(folder);
    // This process is certain to be running for the whole test, so its id serves for every online
    // perch.
    const std::uint32_t pid = online == Online::yes ? static_cast<std::uint32_t>(current_pid()) : ended_pid();
    // The name in the record is the last component of the path, so the record agrees with its
    // folder. A path ending in a slash would give an empty name.
    PerchRecord info = PerchRecord::create(folder.filename().string(), "listen", pid, "sess", state, std::nullopt, std::nullopt);
    test::write_text(info_file_at(folder), perch_record_text(info));
    if (online == Online::yes) test::write_text(ready_file_at(folder), "");
}

// Keeps the input order and matches on the start of the label. The prefix "tracked" therefore
// takes the seed's own rows as well as the "tracked:agent:..." ones, while "tracked:" leaves the
// seed's rows out.
std::vector<DiagRow> rows_labelled(const std::vector<DiagRow>& rows, std::string_view prefix) {
    std::vector<DiagRow> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                 [prefix](const DiagRow& row) { return row.label.starts_with(prefix); });
    return out;
}

class DoctorTest : public ::testing::Test {
protected:
    test::GitHome home;
    // Declared after home, so it is initialized after it: prepare_home() runs when the GitHome
    // already exists. Swapping the two members would reverse that.
    fs::path root = test::prepare_home();
};

TEST_F(DoctorTest, AFreshHomePassesEveryCheck) {
    SKIP_WITHOUT_GIT();
    const std::vector<DiagRow> expected = {
        {"tracked", DiagStatus::Pass, "not yet initialized (will auto-init on first commune/signoff)"},
        {"duplicate perches", DiagStatus::Pass, "no flat+nested duplicates detected"},
        {"orphan psyches", DiagStatus::Pass, "all psyche perches have a present parent Self"},
        {"orphan workers", DiagStatus::Pass, "no orphan worker perches detected"},
        {"registry", DiagStatus::Pass, "no stale registry rows"},
    };
    // The comparison covers the order of the rows too. The same vector then feeds the summary,
    // where five Pass rows give "5 pass, 0 warn, 0 fail".
    EXPECT_EQ(run_doctor_checks(DoctorFix::no), expected);
    EXPECT_EQ(doctor_summary(expected), "doctor: 5 pass, 0 warn, 0 fail");
    EXPECT_EQ(format_diag_row(expected[4]), "[Pass] registry: no stale registry rows");
    // Looking for stale rows must not create the registry as a side effect.
    EXPECT_FALSE(fs::exists(root / ".registry"));
}

TEST_F(DoctorTest, TrackedRowsFollowTheWorktrees) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(ensure_agent_worktree("bare-agent"));
    ASSERT_TRUE(ensure_project_worktree("myproj"));
    make_perch(perch_dir("alpha"), PerchState::Live, Online::yes);
    // With both tracked records removed, alpha still has its perch record to draw a summary from,
    // while bare-agent has nothing at all.
    fs::remove(tracked_agent_info_path("alpha"));
    fs::remove(tracked_agent_info_path("bare-agent"));

    auto rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(rows.front(), (DiagRow{"tracked", DiagStatus::Pass, "seed initialized at " + seed_path().string()}));
    // This iterator points into rows, which is assigned again further down, so everything read
    // through it has to come before that assignment.
    const auto alpha = std::find_if(rows.begin(), rows.end(), [](const DiagRow& r) { return r.label == "tracked:agent:alpha"; });
    ASSERT_NE(alpha, rows.end());
    EXPECT_EQ(*alpha, (DiagRow{"tracked:agent:alpha", DiagStatus::Pass, "alpha → a-alpha → clean"}));
    // Built from the perch's record, the summary still names the tracked record's path.
    ASSERT_GE(rows.end() - alpha, 3);
    // Indexing the iterator reaches the rows that directly follow alpha's own; the length check
    // before it keeps both in range. The sub-lines have a fixed order, the last_ values first and
    // then the path.
    EXPECT_TRUE(alpha[1].detail.starts_with("  last_started="));
    EXPECT_NE(alpha[1].detail.find(", last_machine="), std::string::npos);
    EXPECT_NE(alpha[1].detail.find(", last_project="), std::string::npos);
    EXPECT_EQ(alpha[2].detail, "  path=" + tracked_agent_info_path("alpha").string());

    // Neither a tracked record nor a perch: no sub-lines. Projects never get them.
    for (const auto* label : {"tracked:agent:bare-agent", "tracked:project:myproj"}) {
        const auto it = std::find_if(rows.begin(), rows.end(), [label](const DiagRow& r) { return r.label == label; });
        ASSERT_NE(it, rows.end()) << label;
        // A row at the very end has no successor to look at. Otherwise the next row must not start
        // with two spaces, which is how a sub-line's detail begins.
        if (it + 1 != rows.end()) {
            EXPECT_FALSE((it + 1)->detail.starts_with("  ")) << label;
        }
    }

    // One changed file is enough to turn alpha's row from Pass to Warn, with a count of 1.
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "new\n");
    rows = check_tracked_layout(DoctorFix::no);
    const auto dirty = rows_labelled(rows, "tracked:agent:alpha");
    ASSERT_EQ(dirty.size(), 1u);
    EXPECT_EQ(dirty[0], (DiagRow{"tracked:agent:alpha", DiagStatus::Warn, "alpha → a-alpha → dirty (1 modified)"}));
}

TEST_F(DoctorTest, FixPrunesAnOrphanWorktreeAndASecondRunIsClean) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    // Deleting the folder by hand leaves git's record of it under seed/worktrees, and that
    // leftover record is what the check calls an orphan.
    fs::remove_all(agent_worktree_path("alpha"));
    const DiagRow orphan{"tracked", DiagStatus::Warn, "orphan worktree at seed/worktrees/alpha (run --fix to prune)"};

    auto rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), orphan), 1);
    EXPECT_TRUE(fs::exists(seed_path() / "worktrees" / "alpha"));

    // The fixing run still lists the orphan as a warning, in the same words, and adds a Pass row
    // at the end that says how many were pruned.
    rows = check_tracked_layout(DoctorFix::yes);
    const auto it = std::find(rows.begin(), rows.end(), orphan);
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(rows.back(), (DiagRow{"tracked", DiagStatus::Pass, "pruned 1 orphan worktree(s)"}));

    rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), orphan), 0);
}

// Every git lock left in the seed is a row with its path, age and size; the fix removes the
// stale ones and leaves the others, saying both.
TEST_F(DoctorTest, EveryGitLockIsNamedAndTheFixRemovesOnlyTheStaleOnes) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    // Time is held at one instant, so the ages come out as exactly 0s and 3600s however long the
    // test takes.
    ScopedClock clock(now());
    // Writes the lock first and sets its age afterwards, since writing would reset the
    // modification time. It returns the path with forward slashes, the form the rows print.
    const auto place = [](const fs::path& path, std::chrono::seconds age, const std::string& content) {
        test::write_text(path, content);
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(now() - age));
        return to_forward_slash(path);
    };
    const fs::path admin = seed_path() / "worktrees" / "alpha";
    const fs::path stale_path = admin / "HEAD.lock";
    // Eight characters and a newline make the 9 bytes, and one hour makes the 3600s, that the
    // expected row names.
    const std::string stale = place(stale_path, std::chrono::hours(1), "0123abcd\n");
    const std::string young = place(seed_path() / "refs" / "heads" / "a-alpha.lock", std::chrono::seconds(0), "0123abcd\n");
    // As old as the stale lock, yet kept: an index lock is judged by being empty and over 60s old,
    // and these 4 bytes make it not empty.
    const std::string editing = place(admin / "index.lock", std::chrono::hours(1), "DIRC");
    // Rounded up to whole seconds, so 1500 ms would read as 2. The limit comes from the program
    // instead of being written out here, and the one-hour lock counts as stale only while that
    // limit stays below 3600s.
    const std::string hold =
        std::to_string(std::chrono::ceil<std::chrono::seconds>(longest_git_run()).count());
    // Accepts both openings, so the same filter finds a lock's row before the fix and after it has
    // been removed.
    const auto lock_rows = [](const std::vector<DiagRow>& rows) {
        std::vector<DiagRow> out;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), [](const DiagRow& row) {
            return row.detail.starts_with("git lock ") || row.detail.starts_with("removed git lock ");
        });
        return out;
    };
    const DiagRow young_row{"tracked", DiagStatus::Warn,
                            "git lock " + young + " (0s old, 9 bytes): a git may be at work with it; left as it is "
                                                  "(stale once over " + hold + "s old)"};
    const DiagRow editing_row{"tracked", DiagStatus::Warn,
                              "git lock " + editing +
                                  " (3600s old, 4 bytes): a git may hold it as long as it runs (a commit waiting in its "
                                  "editor, for one); left as it is (stale only once empty and over 60s old)"};
    const std::string stale_what = "git lock " + stale + " (3600s old, 9 bytes)";
    const std::string why = "stale (>" + hold + "s old, longer than any git of this program runs)";

    // The order is part of the expectation and follows the paths: refs before worktrees, then
    // HEAD.lock before index.lock.
    const std::vector<DiagRow> seen = {
        young_row,
        {"tracked", DiagStatus::Warn, stale_what + ": " + why + ", left by a git that has ended (run --fix to remove)"},
        editing_row,
    };
    EXPECT_EQ(lock_rows(check_tracked_layout(DoctorFix::no)), seen);
    EXPECT_TRUE(fs::exists(stale_path));

    // Only the middle row differs from the report: its status becomes Pass and the hint to run
    // --fix is gone. The two kept locks are described exactly as before.
    const std::vector<DiagRow> fixed = {
        young_row,
        {"tracked", DiagStatus::Pass, "removed " + stale_what + ": " + why},
        editing_row,
    };
    EXPECT_EQ(lock_rows(check_tracked_layout(DoctorFix::yes)), fixed);
    EXPECT_FALSE(fs::exists(stale_path));
    EXPECT_TRUE(fs::exists(seed_path() / "refs" / "heads" / "a-alpha.lock"));
    EXPECT_TRUE(fs::exists(admin / "index.lock"));
}

// A home moved to another path: every record of its store names a worktree at the old path, which
// is gone. They are its worktrees' records still, no orphans; a worktree deleted by hand is one.
TEST_F(DoctorTest, AMovedHomesRecordsAreNoOrphansAndTheFixKeepsThem) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(ensure_project_worktree("webapp"));
    ASSERT_TRUE(ensure_agent_worktree("gone"));
    const fs::path moved = home.root() / "moved";
    fs::rename(home.root() / "home", moved);
    // Set before any further path is asked for, so that the paths below resolve inside the moved
    // folder. It has to live until the end of the test for the same reason.
    test::ScopedEnv in_home("QEL_HOME", moved.string());
    // Deleted after the move, so all three records name a vanished path, but only this one has no
    // worktree left in the home either.
    fs::remove_all(agent_worktree_path("gone"));
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "new\n");
    const fs::path record = seed_path() / "worktrees" / "alpha";
    // Git ties a worktree to its record from both ends: the worktree's .git file names the record,
    // and the record's gitdir names the worktree. Joining the two texts lets one comparison notice
    // a change at either end.
    const auto links = [&] {
        return test::read_text(agent_worktree_path("alpha") / ".git") + "|" + test::read_text(record / "gitdir");
    };
    const std::string before = links();
    const DiagRow alpha{"tracked:agent:alpha", DiagStatus::Warn, "alpha → a-alpha → dirty (1 modified)"};
    const DiagRow webapp{"tracked:project:webapp", DiagStatus::Pass, "webapp → p-webapp → clean"};
    const std::vector<DiagRow> orphan{
        {"tracked", DiagStatus::Warn, "orphan worktree at seed/worktrees/gone (run --fix to prune)"}};

    // The report reads the worktrees in this home and writes nothing.
    auto rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(rows_labelled(rows, "tracked:agent:alpha"), std::vector<DiagRow>{alpha});
    EXPECT_EQ(rows_labelled(rows, "tracked:project:"), std::vector<DiagRow>{webapp});
    // A worktree whose folder is gone gets no row of its own; it shows up only as the orphan under
    // the plain "tracked" label.
    EXPECT_EQ(rows_labelled(rows, "tracked:agent:gone"), std::vector<DiagRow>{});
    // Matches the label exactly, which leaves out alpha's own warning about being dirty and keeps
    // the orphan rows.
    const auto warned = [](const std::vector<DiagRow>& all) {
        std::vector<DiagRow> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                     [](const DiagRow& r) { return r.label == "tracked" && r.status != DiagStatus::Pass; });
        return out;
    };
    EXPECT_EQ(warned(rows), orphan);
    EXPECT_EQ(links(), before);

    // The fix links them back and prunes the one orphan only.
    rows = check_tracked_layout(DoctorFix::yes);
    EXPECT_EQ(warned(rows), orphan);
    EXPECT_EQ(rows.back(), (DiagRow{"tracked", DiagStatus::Pass, "pruned 1 orphan worktree(s)"}));
    // Proof that the fix rewrote at least one end of alpha's link; the report before it left both
    // alone.
    EXPECT_NE(links(), before);
    const std::vector<std::string> common_dir{"rev-parse", "--path-format=absolute", "--git-common-dir"};
    // Both sides are made canonical because git may spell the same folder differently, for example
    // with symbolic links resolved.
    EXPECT_EQ(fs::canonical(test::git_in(agent_worktree_path("alpha"), common_dir)), fs::canonical(seed_path()));
    EXPECT_TRUE(fs::exists(seed_path() / "worktrees" / "webapp" / "HEAD"));
    EXPECT_FALSE(fs::exists(seed_path() / "worktrees" / "gone"));
    rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(warned(rows), std::vector<DiagRow>{});
    EXPECT_EQ(rows_labelled(rows, "tracked:agent:alpha"), std::vector<DiagRow>{alpha});
}

// Where a worktree of this home cannot be linked back to its record, the fix prunes nothing.
TEST_F(DoctorTest, TheFixKeepsARecordThatCouldNotBeLinkedBack) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(ensure_agent_worktree("gone"));
    fs::remove_all(agent_worktree_path("gone"));
    // A `gitdir` that can be neither read nor replaced: git's prune would drop the record.
    const fs::path record = seed_path() / "worktrees" / "alpha";
    fs::remove(record / "gitdir");
    fs::create_directories(record / "gitdir");
    const auto rows = check_tracked_layout(DoctorFix::yes);
    EXPECT_EQ(rows.back(), (DiagRow{"tracked", DiagStatus::Warn,
                                    "prune skipped: a worktree of this home could not be linked back to its record"}));
    // The record's own HEAD is still there, so alpha's branch and state were not lost with the
    // broken link.
    EXPECT_TRUE(fs::exists(record / "HEAD"));
    // Even the true orphan stays. Git's prune goes over the whole seed at once, so removing this
    // one would have taken alpha's record too.
    EXPECT_TRUE(fs::exists(seed_path() / "worktrees" / "gone"));
}

// The rows of the worktrees, by label, as `doctor` prints them.
std::vector<std::string> worktree_rows(const std::vector<DiagRow>& rows) {
    std::vector<std::string> out;
    for (const DiagRow& row : rows_labelled(rows, "tracked:")) out.push_back(format_diag_row(row));
    // Compares from the closing bracket on, so rows are ordered by label and not by status.
    // Sorting whole strings would put every "[Fail]" before every "[Pass]", and beta's failure
    // would no longer stand between the two alphas.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find(']')) < b.substr(b.find(']'));
    });
    return out;
}

// A moved home whose seed was pruned by hand (`git worktree prune` drops every record that names a
// folder at the old place): the store refuses every commit of its worktrees. The doctor fails each
// by name and writes nothing; the fix gives a record back where the worktree's branch is in the
// seed, every file of the folder as it was, and leaves the one whose branch is gone as it is.
TEST_F(DoctorTest, AWorktreeWhoseRecordWasPrunedFailsAndTheFixGivesItsRecordBack) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    ASSERT_TRUE(ensure_agent_worktree("beta"));
    // An agent and a project share the name alpha, so their records cannot both use it as a folder
    // name in the seed. The branches a-alpha and p-alpha are what tell the two apart.
    ASSERT_TRUE(ensure_project_worktree("alpha"));
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "committed\n");
    test::git_in(agent_worktree_path("alpha"), {"add", "live_context.md"});
    test::git_in(agent_worktree_path("alpha"), {"commit", "-q", "-m", "words"});
    // Together with the next line this leaves one committed file that was edited since and one
    // that git has never seen, the two kinds of work that a careless repair would lose.
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "changed, not committed\n");
    test::write_text(agent_worktree_path("alpha") / "notes.md", "new, not committed\n");
    test::write_text(project_worktree_path("alpha") / "alpha.md", "a slice\n");

    const fs::path moved = home.root() / "moved";
    fs::rename(home.root() / "home", moved);
    test::ScopedEnv in_home("QEL_HOME", moved.string());
    const fs::path alpha = agent_worktree_path("alpha");
    const fs::path project = project_worktree_path("alpha");
    test::git_in(seed_path(), {"worktree", "prune"});
    // Works only after the prune, because git refuses to delete a branch that a worktree record
    // still has checked out.
    test::git_in(seed_path(), {"branch", "-D", "a-beta"});
    // Confirms that the setup really broke the worktree; without this the later success would
    // prove nothing.
    const auto refused = ensure_agent_worktree("alpha");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ContextError::Kind::ForeignWorktree);
    const std::string head = test::git_in(seed_path(), {"rev-parse", "a-alpha"});
    // A snapshot of everything under the tracked root, compared after the report to show that it
    // wrote nothing.
    const auto store = test::file_contents(tracked_root());
    // Leaves out the .git link, which the fix may rewrite to attach the folder to its new record.
    // Beta's snapshot is taken whole, since nothing in that folder may change.
    const auto files_of = [](const fs::path& worktree) { return test::file_contents(worktree, ".git"); };
    const auto alpha_files = files_of(alpha);
    const auto project_files = files_of(project);
    const auto beta_folder = test::file_contents(agent_worktree_path("beta"));

    const std::string no_record = "no record in this home's seed, so its commits are refused";
    const std::string beta_refused =
        "[Fail] tracked:agent:beta: beta → a-beta → " + no_record + " (--fix cannot give it one: a-beta is not in this seed)";
    EXPECT_EQ(worktree_rows(check_tracked_layout(DoctorFix::no)),
              (std::vector<std::string>{
                  "[Fail] tracked:agent:alpha: alpha → a-alpha → " + no_record + " (run --fix to give it its record back)",
                  beta_refused,
                  "[Fail] tracked:project:alpha: alpha → p-alpha → " + no_record + " (run --fix to give it its record back)",
              }));
    EXPECT_EQ(test::file_contents(tracked_root()), store);

    const std::string given_back = "record given back in this home's seed, its files kept as they are";
    // Both alphas pass here although they hold uncommitted work: this row tells of the repair. The
    // next report is the one that counts the changes, 2 for the agent and 1 for the project.
    EXPECT_EQ(worktree_rows(check_tracked_layout(DoctorFix::yes)),
              (std::vector<std::string>{
                  "[Pass] tracked:agent:alpha: alpha → a-alpha → " + given_back,
                  "[Fail] tracked:agent:beta: beta → a-beta → " + no_record + "; left as it is: a-beta is not in this seed",
                  "[Pass] tracked:project:alpha: alpha → p-alpha → " + given_back,
              }));
    EXPECT_EQ(files_of(alpha), alpha_files);
    EXPECT_EQ(files_of(project), project_files);
    EXPECT_EQ(test::file_contents(agent_worktree_path("beta")), beta_folder);
    // What no commit holds shows as changed, against the branch's last commit.
    EXPECT_EQ(test::git_in(alpha, {"status", "--porcelain"}), " M live_context.md\n?? notes.md");
    // The branch still ends at the same commit, so the record was given back without committing or
    // resetting anything.
    EXPECT_EQ(test::git_in(seed_path(), {"rev-parse", "a-alpha"}), head);
    EXPECT_TRUE(ensure_agent_worktree("alpha"));
    EXPECT_TRUE(ensure_project_worktree("alpha"));

    const auto rows = check_tracked_layout(DoctorFix::no);
    EXPECT_EQ(worktree_rows(rows), (std::vector<std::string>{
                                       "[Warn] tracked:agent:alpha: alpha → a-alpha → dirty (2 modified)",
                                       beta_refused,
                                       "[Warn] tracked:project:alpha: alpha → p-alpha → dirty (1 modified)",
                                   }));
    // Three worktree rows and the seed's one make four. A leftover orphan or lock row, which also
    // carries the "tracked" label, would break the sum.
    EXPECT_EQ(rows_labelled(rows, "tracked").size(), worktree_rows(rows).size() + 1);  // the seed's own row
}

// A relink that ended half-way, after the worktree's `.git` was turned to the record git added for
// the staging folder and before that record named the worktree back: the store refuses the
// worktree meanwhile. The next fix removes what was left and gives the worktree its record.
TEST_F(DoctorTest, TheFixFinishesARelinkThatEndedHalfWay) {
    SKIP_WITHOUT_GIT();
    ASSERT_TRUE(ensure_agent_worktree("alpha"));
    const fs::path alpha = agent_worktree_path("alpha");
    test::write_text(alpha / "kept.md", "committed\n");
    test::git_in(alpha, {"add", "kept.md"});
    test::git_in(alpha, {"commit", "-q", "-m", "words"});
    // Clears the old record so that git lets the staging folder check out a-alpha, a branch it
    // allows in one worktree at a time.
    fs::remove_all(seed_path() / "worktrees" / "alpha");
    const fs::path staging = tracked_root() / ".relink-1" / "alpha";
    test::git_in(seed_path(), {"worktree", "add", "--no-checkout", staging.string(), "a-alpha"});
    // Fills the new record's index from the last commit without touching any file, as
    // --no-checkout leaves the index unfilled.
    test::git_in(staging, {"read-tree", "HEAD"});
    // This is the half-way point: alpha's .git now names the staging record, while that record
    // still names the staging folder.
    test::write_text(alpha / ".git", test::read_text(staging / ".git"));
    ASSERT_FALSE(ensure_agent_worktree("alpha"));
    const auto files = test::file_contents(alpha, ".git");

    EXPECT_EQ(worktree_rows(check_tracked_layout(DoctorFix::yes)),
              (std::vector<std::string>{"[Pass] tracked:agent:alpha: alpha → a-alpha → record given back in this "
                                        "home's seed, its files kept as they are"}));
    // The whole .relink-1 folder has to go, not just the worktree inside it.
    EXPECT_FALSE(fs::exists(staging.parent_path()));
    EXPECT_EQ(test::file_contents(alpha, ".git"), files);
    // An empty status means that index, commit and files agree. A record given back with an
    // unfilled index would list kept.md as deleted and untracked.
    EXPECT_EQ(test::git_in(alpha, {"status", "--porcelain"}), "");
    EXPECT_TRUE(ensure_agent_worktree("alpha"));
    // Git's own list must not mention the staging place either, so no record naming it was left
    // behind.
    EXPECT_EQ(test::git_in(seed_path(), {"worktree", "list", "--porcelain"}).find(".relink-"), std::string::npos);
}

TEST_F(DoctorTest, GitMissingFailsTheRun) {
    // Declared before the changed PATH, so on the way out PATH is restored before the directory is
    // removed. With only an empty directory to search, git cannot be found.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    // Asking for the fix makes no difference without git: the check returns this one failure and
    // nothing about worktrees.
    const auto rows = check_tracked_layout(DoctorFix::yes);
    EXPECT_EQ(rows, (std::vector<DiagRow>{{"tracked", DiagStatus::Fail,
                                            "git missing -- tracked-dir not versioned (commune/signoff still functional)"}}));
    ::testing::internal::CaptureStdout();
    // A single failed row makes the whole run return 1. The other four checks do not depend on git
    // and still pass, hence "4 pass, 0 warn, 1 fail".
    EXPECT_EQ(run_doctor(DoctorFix::no), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Fail] tracked: git missing"), std::string::npos);
    EXPECT_NE(out.find("doctor: 4 pass, 0 warn, 1 fail\n"), std::string::npos);
}

TEST_F(DoctorTest, OfflineSelvesAndPsychesAreReported) {
    make_perch(perch_dir("alpha"), PerchState::Listener, Online::no);
    make_perch(perch_dir("beta"), PerchState::Live, Online::yes);
    make_perch(nested_perch_dir("beta", "beta-psyche"), PerchState::Psyche, Online::no);
    make_perch(nested_perch_dir("beta", "beta-w2"), PerchState::Working, Online::no);
    // These four states are not reported when offline. The state's text goes into the name, so
    // each perch gets a folder of its own.
    for (const auto state : {PerchState::Working, PerchState::Capsule, PerchState::Spine, PerchState::Touch})
        make_perch(perch_dir(std::string("x-") + std::string(perch_state_text(state))), state, Online::no);

    auto rows = check_offline_perches();
    // Sorted by label, so the test does not depend on the order in which the perches are found.
    std::sort(rows.begin(), rows.end(), [](const DiagRow& a, const DiagRow& b) { return a.label < b.label; });
    EXPECT_EQ(rows, (std::vector<DiagRow>{
                        {"perch:alpha", DiagStatus::Warn, "OFFLINE self perch (persists per D-05)"},
                        {"perch:beta-psyche", DiagStatus::Warn, "OFFLINE psyche perch (persists per D-05)"},
                    }));
}

TEST_F(DoctorTest, FlatDuplicatesAreCleanedOnlyWhenDeadAndEmpty) {
    make_perch(perch_dir("alice"), PerchState::Live, Online::yes);
    make_perch(nested_perch_dir("alice", "alice-psyche"), PerchState::Psyche, Online::yes);
    const std::string stale = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    // One condition of the flat copy: whether its process runs, what it holds, and the message
    // endings expected from the report and from the fix.
    struct Case {
        const char* name;
        Online online;
        const char* holds;  // "spool", "state" or ""
        const char* plain_suffix;
        const char* fix_suffix;
        bool removed_by_fix;
    };
    // The dead copy is the only one the fix removes. The spool and state copies are dead as well,
    // but what they hold outweighs that, and their message is the same in both modes.
    const std::vector<Case> cases = {
        {"dead", Online::no, "", " (pid dead — pass --fix to auto-clean)", " (auto-cleaned)", true},
        {"alive", Online::yes, "", " (pid alive — manual cleanup pending death)", "", false},
        {"spool", Online::no, "spool", " (kept: holds pending messages or hand-off state)",
         " (kept: holds pending messages or hand-off state)", false},
        {"state", Online::no, "state", " (kept: holds pending messages or hand-off state)",
         " (kept: holds pending messages or hand-off state)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path flat = perch_dir("alice-psyche");
        // All cases use the same folder, and three of them leave it standing, so it is cleared to
        // keep one case's contents out of the next.
        fs::remove_all(flat);
        make_perch(flat, PerchState::Psyche, c.online);
        // Wrapped in a string_view because comparing a const char* with a literal would compare
        // addresses, not text.
        if (std::string_view(c.holds) == "spool") {
            ASSERT_TRUE(spool_message("alice-psyche", "bob", "hi", root));
        }
        if (std::string_view(c.holds) == "state") test::write_text(flat / "wrapper-state.json", "{}");

        EXPECT_EQ(check_duplicate_perches(DoctorFix::no),
                  (std::vector<DiagRow>{{"perch:alice-psyche", DiagStatus::Warn, stale + c.plain_suffix}}));
        // Run after the report, since it may delete the folder. The row remains a warning even
        // when the copy has been cleaned up.
        EXPECT_EQ(check_duplicate_perches(DoctorFix::yes),
                  (std::vector<DiagRow>{{"perch:alice-psyche", DiagStatus::Warn, stale + c.fix_suffix}}));
        EXPECT_EQ(fs::exists(flat), !c.removed_by_fix);
        EXPECT_TRUE(fs::exists(info_file_at(nested_perch_dir("alice", "alice-psyche"))));
    }
}

TEST_F(DoctorTest, AFlatSelfWithItsNestedPsycheIsNoDuplicate) {
    // Both perches are dead, so nothing would protect them if the check took them for duplicates.
    // They are not, because a duplicate is the same name in both places, and alice and
    // alice-psyche differ.
    make_perch(perch_dir("alice"), PerchState::Live, Online::no);
    make_perch(nested_perch_dir("alice", "alice-psyche"), PerchState::Psyche, Online::no);
    EXPECT_EQ(check_duplicate_perches(DoctorFix::yes),
              (std::vector<DiagRow>{{"duplicate perches", DiagStatus::Pass, "no flat+nested duplicates detected"}}));
}

TEST_F(DoctorTest, APsycheUnderAMissingParentIsAnOrphan) {
    make_perch(nested_perch_dir("ghost", "ghost-psyche"), PerchState::Psyche, Online::no);
    // This parent is offline but has a record, so its psyche is no orphan: the parent has to be
    // present, not running.
    make_perch(perch_dir("alice"), PerchState::Live, Online::no);
    make_perch(nested_perch_dir("alice", "alice-psyche"), PerchState::Psyche, Online::no);
    EXPECT_EQ(check_orphan_psyches(), (std::vector<DiagRow>{{"perch:ghost-psyche", DiagStatus::Warn,
                                                             "orphan psyche ghost-psyche under missing parent ghost"}}));
}

TEST_F(DoctorTest, OrphanWorkersCountOnlyWorkers) {
    make_perch(perch_dir("alpha"), PerchState::Live, Online::yes);
    make_perch(nested_perch_dir("alpha", "alpha-w1"), PerchState::Working, Online::yes);
    make_perch(nested_perch_dir("alpha", "alpha-w2"), PerchState::Working, Online::no);
    // An agent of its own that happens to be named like a worker is no orphan.
    make_perch(perch_dir("api-w3"), PerchState::Listener, Online::no);
    make_perch(perch_dir("api-w4"), PerchState::Working, Online::no);
    fs::create_directories(perch_dir("api-w5"));  // no record: a leftover worker folder
    // The three are alpha-w2, api-w4 and the folder without a record, api-w5. alpha-w1 is running
    // and api-w3 is a Listener, so neither counts.
    EXPECT_EQ(check_orphan_workers(),
              (std::vector<DiagRow>{{"orphan workers", DiagStatus::Warn,
                                     "3 orphan worker perches detected (cleaned at next $LIVE start or signoff)"}}));

    // Taking away exactly those three brings the row back to Pass while alpha-w1 and api-w3 are
    // still there.
    fs::remove_all(nested_perch_dir("alpha", "alpha-w2"));
    fs::remove_all(perch_dir("api-w4"));
    fs::remove_all(perch_dir("api-w5"));
    EXPECT_EQ(check_orphan_workers(),
              (std::vector<DiagRow>{{"orphan workers", DiagStatus::Pass, "no orphan worker perches detected"}}));
}

TEST_F(DoctorTest, DeadRegistryRowsAreRemovedOnlyUnderFix) {
    ASSERT_TRUE(register_agent("alive", "127.0.0.1:4000", root));  // this process
    ASSERT_TRUE(register_agent("gone", "127.0.0.1:4001", root));
    const std::int64_t dead = ended_pid();
    // Registering put this process's id into the row, so the row is written again with an ended
    // one to make it stale.
    ASSERT_TRUE(restore_row("gone", RegistryRow{"127.0.0.1:4001", dead, "then"}, current_pid(), root));
    const std::string pid = std::to_string(dead);

    EXPECT_EQ(check_registry(DoctorFix::no),
              (std::vector<DiagRow>{{"registry:gone", DiagStatus::Warn,
                                     "stale registry row (pid " + pid + " dead; pass --fix to remove)"}}));
    // The report alone leaves the row in place; the fixing run that follows removes it and turns
    // the warning into a Pass.
    EXPECT_TRUE(lookup_row("gone", root));
    EXPECT_EQ(check_registry(DoctorFix::yes),
              (std::vector<DiagRow>{{"registry:gone", DiagStatus::Pass, "stale registry row removed (pid " + pid + " dead)"}}));
    EXPECT_FALSE(lookup_row("gone", root));
    EXPECT_TRUE(lookup_row("alive", root));
    // A second fix finds nothing left to do and falls back to the row for a healthy registry.
    EXPECT_EQ(check_registry(DoctorFix::yes), (std::vector<DiagRow>{{"registry", DiagStatus::Pass, "no stale registry rows"}}));
}

}  // namespace
}  // namespace talvo
