// `live start`, `revive`, `commune`, `signoff`, `fork` and `boot-spine` run as the built program in
// a temporary home with the fake `claude` on PATH, from inside a repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <thread>

#include "common/fabric/spool.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perches.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/spine_notice.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "prepared_home.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

std::vector<SpooledMessage> spooled(const std::string& id) {
    auto rows = peek_all(id, talvery_dir());
    return rows ? *rows : std::vector<SpooledMessage>{};
}

// A real git that holds a worktree's index lock until release(): a `commit -a` whose editor is
// open, as a user's commit in that folder holds it, with an editor that waits for a file.
class IndexLockHolder {
public:
    IndexLockHolder(const fs::path& worktree, const fs::path& scratch)
        : m_started(scratch / "editor-started"), m_release(scratch / "editor-release") {
        fs::remove(m_started);
        fs::remove(m_release);
        write_script(scratch / "editor",
                     "touch '" + m_started.string() + "'\nwhile [ ! -e '" + m_release.string() +
                         "' ]; do sleep 0.01; done\n");
        RunOptions options;
        options.env["GIT_EDITOR"] = (scratch / "editor").string();
        m_git.emplace(find_program("git")->string(),
                      std::vector<std::string>{"-C", worktree.string(), "commit", "-a", "--allow-empty", "-e", "-m",
                                               "held by another git"},
                      options);
        // The editor runs once git holds the lock.
        EXPECT_TRUE(wait_until([&] { return fs::exists(m_started) || !process_alive(m_git->pid()); }));
        EXPECT_TRUE(fs::exists(m_started)) << m_git->err();
    }
    ~IndexLockHolder() {
        if (!m_released) (void)release();
    }
    IndexLockHolder(const IndexLockHolder&) = delete;
    IndexLockHolder& operator=(const IndexLockHolder&) = delete;
    // Lets the editor end, and with it git's commit and its hold of the lock: git's exit status.
    int release() {
        m_released = true;
        write_text(m_release, "");
        return m_git->wait();
    }
    std::string err() { return m_git->err(); }

private:
    fs::path m_started;
    fs::path m_release;
    std::optional<BackgroundProcess> m_git;
    bool m_released = false;
};

class LiveCommandsTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    fs::path repo = home.root() / "webapp";

    void SetUp() override { make_repo_if_git(repo); }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  std::map<std::string, std::optional<std::string>> env = {}) {
        for (auto& [k, v] : fake.env()) env.emplace(k, v);
        RunOptions options = talvo_env(std::move(env));
        options.cwd = repo;
        options.stdin_text = input;
        RunResult result = run_talvo(args, options);
        if (!can_run_git()) drop_git_warning(result.err);
        return result;
    }
    // With git missing a command warns once, on its first line, and goes on without it.
    static void drop_git_warning(std::string& err) {
        if (!err.starts_with("WARNING: git ")) return;
        err.erase(0, err.find('\n') == std::string::npos ? err.size() : err.find('\n') + 1);
        EXPECT_EQ(err.find("WARNING: git "), std::string::npos) << "warned twice: " << err;
    }
    // Every file under the home, to show that a refused command made nothing.
    std::set<std::string> home_files() const {
        std::set<std::string> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home.root() / "home", ec); !ec && it != fs::end(it); it.increment(ec))
            files.insert(it->path().string());
        for (auto it = fs::recursive_directory_iterator(repo / ".claude", ec); !ec && it != fs::end(it); it.increment(ec))
            files.insert(it->path().string());
        return files;
    }
};

TEST_F(LiveCommandsTest, RefusedIdsMakeNothing) {
    // The home and its perch directory are made before any command runs; nothing else may appear.
    test::prepare_home();
    const auto before = home_files();
    const std::vector<std::vector<std::string>> cases{
        {"live", "start", "../x"},        {"live", "revive", "a/b"},      {"live", "commune", "../x"},
        {"live", "signoff", "../x"},      {"live", "signoff", "..", "false"}, {"live", "boot-spine", "../x"},
        {"live", "start", std::string(65, 'a')}, {"_spine-wrapper", "../x-spine", "../x-touch"},
        {"_spine-wrapper", "a-spine", "b-touch"}, {"_touch-wrapper", "a", "a-touch"}};
    for (const auto& args : cases) {
        const auto refused = run(args, "body");
        EXPECT_EQ(refused.exit_code, 1) << args.back();
        EXPECT_TRUE(refused.err.starts_with("INVALID_ID: ")) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(home_files(), before);
}

TEST_F(LiveCommandsTest, CommuneErrorsAndTheOfflinePath) {
    const auto none = run({"live", "commune", "beta"}, "hello");
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "NO_PERCH:beta-psyche has no perch (start a live session first)\n");
    const auto orphan = run({"live", "commune"}, "hello");
    EXPECT_EQ(orphan.exit_code, 1);
    EXPECT_EQ(orphan.err, "NO_PERCH: no active perch belongs to this session\n");

    // A stopped agent: its Psyche's nested record (pid 0) and no `ready`.
    const fs::path nested = nested_perch_dir("beta", "beta-psyche");
    fs::create_directories(nested);
    write_text(nested / "info.json",
               perch_record_text(PerchRecord::create("beta-psyche", "listen", 0, "", PerchState::Psyche, 0, {})));
    const auto blank = run({"live", "commune", "beta"}, " \n\n ");
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_EQ(blank.err, "empty commune body\n");
    EXPECT_TRUE(spooled("beta-psyche").empty());

    const auto done = run({"live", "commune", "beta"}, "a<b&c\nd\n");
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.err.find("COMMUNE:beta-psyche (spooled)"), std::string::npos) << done.err;
    const auto rows = spooled("beta-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.ends_with(">a&lt;b&amp;c<br>d</EVENT>")) << rows[0].body;
    EXPECT_GT(std::stoll(read_text(last_commune_epoch_path("beta"))), 0);
    EXPECT_NE(read_text(repo / ".claude" / "LIVE_AGENT_IDS.json").find("\"beta\""), std::string::npos);
}

// A signoff in a copy of a home reaches no Psyche of the home it was copied from: the original's
// listener of the Psyche's perch holds the port and the pid of the copy's registry row, but not the
// copy's listening lock. The INIT_SIGNOFF waits in the copy's spool.
TEST_F(LiveCommandsTest, SignoffInACopiedHomeLeavesTheOriginalHomesPsycheAlone) {
    BackgroundProcess psyche(TALVO_BIN, {"poll", "beta-psyche", "--setup"}, talvo_env(fake.env()));
    ASSERT_TRUE(psyche.wait_for_err("READY:beta-psyche", 30000)) << psyche.err();
    // What a running wrapper publishes, so that the signoff need not wait for it.
    ASSERT_TRUE(write_wrapper_state("beta-psyche", {.session_uuid = "0123abcd-1111-4222-8333-444455556666",
                                                    .gen = 1,
                                                    .last_fresh_launch_epoch = 0,
                                                    .pulse_psyche = false}));
    const fs::path copy = home.root() / "copy";
    copy_home(qel_home(), copy);
    // Its own run: where git is missing the signoff's warnings are more than the one run() drops.
    auto env = fake.env();
    env["QEL_HOME"] = copy.string();
    RunOptions in_copy = talvo_env(env);
    in_copy.cwd = repo;
    const auto done = run_talvo({"live", "signoff", "beta"}, in_copy);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    const auto rows = peek_all("beta-psyche", copy / "talvery");
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_TRUE(is_init_signoff_envelope(rows->front().body)) << rows->front().body;
    // Sent after the signoff was handed over: the first line the original's listener prints.
    EXPECT_EQ(run({"send", "beta-psyche", "alice"}, "still here").exit_code, 0);
    EXPECT_EQ(psyche.read_line(), R"(<EVENT type="msg" from="alice">still here</EVENT>)");
    EXPECT_TRUE(spooled("beta-psyche").empty());
}

// A copy of a home (`cp -a`) holds agent worktrees whose links name the original's store. A signoff
// in the copy commits into the copy's own seed, the worktree linked back to it, and leaves the
// original's branch, index and links as they were; where the copy's seed holds no record of the
// worktree it is refused, and the original is not written either.
TEST_F(LiveCommandsTest, ASignoffInACopiedHomeCommitsIntoTheCopysOwnStore) {
    SKIP_WITHOUT_GIT();
    // A Psyche that takes a signoff: a ready perch whose wrapper published its state (the
    // INIT_SIGNOFF is spooled). The first signoff makes the agent's worktree and commits into it.
    write_text(ready_file("beta-psyche"), "");
    ASSERT_TRUE(write_wrapper_state("beta-psyche", {.session_uuid = "0123abcd-1111-4222-8333-444455556666",
                                                    .gen = 1,
                                                    .last_fresh_launch_epoch = 0,
                                                    .pulse_psyche = false}));
    ASSERT_EQ(run({"live", "signoff", "beta", "-m", "first words"}).exit_code, 0);
    const fs::path tracked = fs::path("psyches") / "tracked";
    const fs::path original = qel_home();
    const auto links_of = [&](const fs::path& home_dir) {
        return read_text(home_dir / tracked / "agents" / "beta" / ".git") + "|" +
               read_text(home_dir / tracked / "seed" / "worktrees" / "beta" / "gitdir");
    };
    const std::string head = git_in(original / tracked / "seed", {"rev-parse", "a-beta"});
    const std::string links = links_of(original);
    const std::string index = read_text(original / tracked / "seed" / "worktrees" / "beta" / "index");
    // A status that refreshes no index, so that the index read after it is the program's.
    const auto status_of = [](const fs::path& worktree) {
        return git_in(worktree, {"--no-optional-locks", "status", "--porcelain"});
    };
    const std::string status = status_of(original / tracked / "agents" / "beta");
    const auto original_untouched = [&](const std::string& when) {
        EXPECT_EQ(git_in(original / tracked / "seed", {"rev-parse", "a-beta"}), head) << when;
        EXPECT_EQ(read_text(original / tracked / "seed" / "worktrees" / "beta" / "index"), index) << when;
        EXPECT_EQ(links_of(original), links) << when;
        EXPECT_EQ(status_of(original / tracked / "agents" / "beta"), status) << when;
    };
    const auto signoff_in = [&](const fs::path& copy) {
        auto env = fake.env();
        env["QEL_HOME"] = copy.string();
        RunOptions in_copy = talvo_env(env);
        in_copy.cwd = repo;
        return run_talvo({"live", "signoff", "beta", "-m", "words from the copy"}, in_copy);
    };

    const fs::path copy = home.root() / "copy";
    copy_home(original, copy);
    const auto done = signoff_in(copy);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    original_untouched("after the copy's signoff");
    const fs::path copied_worktree = copy / tracked / "agents" / "beta";
    EXPECT_NE(git_in(copy / tracked / "seed", {"rev-parse", "a-beta"}), head);
    EXPECT_EQ(git_in(copy / tracked / "seed", {"log", "-1", "--format=%s", "a-beta"}),
              "signoff: beta live_context — words from the copy");
    EXPECT_EQ(status_of(copied_worktree), status);
    EXPECT_EQ(fs::canonical(git_in(copied_worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"})),
              fs::canonical(copy / tracked / "seed"));
    EXPECT_EQ(git_in(copy / tracked / "seed", {"worktree", "list", "--porcelain"}).find(original.string()),
              std::string::npos);

    // A seed copied without the worktree's record: nothing to link the worktree back to.
    const fs::path bare = home.root() / "copy-without-record";
    copy_home(original, bare);
    fs::remove_all(bare / tracked / "seed" / "worktrees" / "beta");
    const auto refused = signoff_in(bare);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("CONTEXT_WRITE_FAILED: beta: ensure_agent_worktree: FOREIGN_WORKTREE: "),
              std::string::npos)
        << refused.err;
    original_untouched("after the refused signoff");
    EXPECT_EQ(git_in(bare / tracked / "seed", {"rev-parse", "a-beta"}), head);
}

TEST_F(LiveCommandsTest, CommuneAndSignoffSayWhenNothingWasStored) {
    // A ready Psyche whose wrapper is gone, and a folder where its spool belongs: no write lands.
    write_text(ready_file("beta-psyche"), "");
    fs::create_directories(perch_dir("beta-psyche") / "spool.db");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"live", "commune", "beta"}, "COMMUNE:"}, {{"live", "signoff", "beta", "yes", "-m", "bye"}, "SIGNOFF:"}};
    for (const auto& [args, success] : cases) {
        const auto failed = run(args, "hello");
        EXPECT_EQ(failed.exit_code, 1) << args[1];
        EXPECT_TRUE(failed.err.starts_with("SPOOL_FAILED: beta-psyche: ")) << failed.err;
        EXPECT_EQ(failed.err.find(success), std::string::npos) << failed.err;
    }
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("beta")));
}

TEST_F(LiveCommandsTest, ForkErrorsComeFirstAndUnchanged) {
    write_text(info_file("taken"), "{}");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"live", "fork", "../etc/passwd", "b"}, "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64})"},
        {{"live", "fork", "a", "x/.."}, "INVALID_NEW_ID:x/.. (invalid agent_id 'x/..': must match [A-Za-z0-9_-]{1,64})"},
        {{"live", "fork", "a", "a"}, "INVALID_FORK:a src and new_id must differ"},
        {{"live", "fork", "ghost", "taken"}, "COLLISION:taken already has a perch (use a different new_id)"},
        {{"live", "fork", "ghost", "b"}, "NO_CONTEXT:ghost (no agents/ghost/live_context.md — nothing to fork)"}};
    for (const auto& [args, want] : cases) {
        const auto refused = run(args);
        EXPECT_EQ(refused.exit_code, 1) << want;
        EXPECT_EQ(refused.err, want + "\n");
    }
    EXPECT_FALSE(fs::exists(wrapper_pid_path("b")));
}

TEST_F(LiveCommandsTest, SignoffWithoutPsycheStopsTheSelfButNeverTheCaller) {
    // The perch `setup` makes records the calling process tree; signing it off must leave it alive.
    const auto setup = run({"setup", "alpha"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    write_text(ready_file("alpha-psyche"), "");
    const auto bad = run({"live", "signoff", "alpha", "maybe"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "INVALID_HAS_PSYCHE: maybe (expected true/false, 1/0 or yes/no)\n");
    EXPECT_TRUE(fs::exists(ready_file("alpha")));

    const auto done = run({"live", "signoff", "alpha", "false", "-m", "bye"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.err.find("SIGNOFF:alpha"), std::string::npos) << done.err;
    EXPECT_TRUE(is_process_alive(current_pid()));
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    EXPECT_TRUE(spooled("alpha-psyche").empty());
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("alpha")));
}

// The user's final words are stored whether or not a Psyche takes the signoff: an agent whose
// wrapper was stopped, one whose Psyche never ran, and one signed off as having none. Each is
// routed into the agent's own context and committed there, and the signoff succeeds.
TEST_F(LiveCommandsTest, ASignoffWithoutAReadyPsycheStillStoresTheFinalWords) {
    ASSERT_EQ(run({"live", "start", "alpha", "--period", "0"}).exit_code, 0);
    const auto stopped = run({"live", "stop", "alpha"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_FALSE(fs::exists(ready_file("alpha-psyche")));
    const std::vector<std::vector<std::string>> cases{
        {"live", "signoff", "alpha"}, {"live", "signoff", "beta"}, {"live", "signoff", "gamma", "false"}};
    for (auto args : cases) {
        const std::string id = args[2];
        SCOPED_TRACE(id);
        const std::string words = "the last words of " + id + "\nand a second line";
        args.insert(args.end(), {"-m", words});
        const auto done = run(args);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_NE(done.err.find("SIGNOFF:" + id), std::string::npos) << done.err;
        EXPECT_NE(read_text(agent_worktree_path(id) / "live_context.md").find(words), std::string::npos);
        if (can_run_git()) {
            EXPECT_EQ(git_in(agent_worktree_path(id), {"log", "-1", "--format=%s"}),
                      "signoff: " + id + " live_context — the last words of " + id);
        }
        EXPECT_TRUE(spooled(id + "-psyche").empty());
    }
}

// Final words that cannot all be stored are refused before the signoff does anything: blank ones,
// or a slice of them with a blank body, which would empty the agent's context file of that slice,
// and a project slice while no project resolves for the agent (it was started in a folder of no
// repository; the folder the signoff runs in does not count). The agent runs on, its Psyche gets
// no INIT_SIGNOFF, and nothing is written. Where the project resolves, a blank project slice is
// refused all the same, and the words are taken and stored in both places.
TEST_F(LiveCommandsTest, FinalWordsThatCannotAllBeStoredAreRefusedBeforeTheSignoff) {
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    RunOptions there = talvo_env(fake.env());
    there.cwd = outside;
    const auto started = run_talvo({"live", "start", "alpha", "--period", "0"}, there);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The agents' wrappers end with the test, whatever becomes of it.
    struct EndedAtExit {
        ~EndedAtExit() {
            for (const char* id : {"alpha", "beta"})
                if (const auto pid = running_wrapper_pid(id)) (void)end_process_tree(*pid, std::chrono::seconds(10));
        }
    } ended;
    const auto wrapper = running_wrapper_pid("alpha");
    ASSERT_TRUE(wrapper) << started.err;
    const fs::path live = agent_worktree_path("alpha") / "live_context.md";

    const std::string blank = "empty final commune body (leave out -m to sign off without final words)";
    const auto blank_slice = [](const std::string& tag) {
        return "empty <" + tag + "> slice in the final commune body (leave out the slice, or -m to sign off without "
                                 "final words)";
    };
    const std::string homeless =
        "CONTEXT_WRITE_FAILED: alpha: the final commune's <project-context> slice has no project to go to (no "
        "project resolves from the working folder recorded in the perch of alpha); nothing was signed off";
    const std::string both = "<live-context>live words</live-context>\n<project-context>project words</project-context>";
    const std::pair<std::string, std::string> cases[] = {
        {"", blank},
        {" \n\t \n", blank},
        {"<live-context> </live-context>", blank_slice("live-context")},
        {"<live-context></live-context>\n<project-context>project words</project-context>",
         blank_slice("live-context")},
        {"<live-context>live words</live-context>\n<project-context>\n\t</project-context>",
         blank_slice("project-context")},
        {"<project-context>project words</project-context>", homeless},
        {both, homeless},
    };
    for (const auto& [words, refusal] : cases) {
        SCOPED_TRACE(words);
        const auto refused = run({"live", "signoff", "alpha", "-m", words});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, refusal + "\n");
        EXPECT_TRUE(fs::exists(ready_file("alpha")));
        EXPECT_TRUE(fs::exists(ready_file("alpha-psyche")));
        EXPECT_TRUE(spooled("alpha-psyche").empty());
        EXPECT_FALSE(fs::exists(live));
        EXPECT_FALSE(fs::exists(last_commune_epoch_path("alpha")));
    }
    EXPECT_TRUE(is_process_alive(*wrapper));
    const auto stopped = run({"live", "stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;

    if (!can_run_git()) return;
    ASSERT_EQ(run({"live", "start", "beta", "--period", "0"}).exit_code, 0);
    const std::string no_project_words = "<live-context>live words</live-context><project-context> </project-context>";
    const auto blank_project = run({"live", "signoff", "beta", "false", "-m", no_project_words});
    EXPECT_EQ(blank_project.exit_code, 1);
    EXPECT_EQ(blank_project.err, blank_slice("project-context") + "\n");
    EXPECT_FALSE(fs::exists(agent_worktree_path("beta") / "live_context.md"));
    EXPECT_FALSE(fs::exists(project_worktree_path("webapp") / "beta.md"));
    const auto taken = run({"live", "signoff", "beta", "false", "-m", both});
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_NE(taken.err.find("live=written, project=written"), std::string::npos) << taken.err;
    EXPECT_NE(read_text(agent_worktree_path("beta") / "live_context.md").find("live words"), std::string::npos);
    EXPECT_NE(read_text(project_worktree_path("webapp") / "beta.md").find("project words"), std::string::npos);
}

// Another git working in the agent's worktree (a user's commit whose editor is open) holds git's
// index lock: the signoff commits all the same, on an index of its own read from the branch, and
// the worktree's index is brought up to date by a later commit once the lock is let go. The user's
// commit, begun before the branch moved, is refused by git rather than putting the older text back.
TEST_F(LiveCommandsTest, ASignoffCommitsWhileAnotherGitHoldsTheIndexAndTheIndexCatchesUpLater) {
    SKIP_WITHOUT_GIT();
    const fs::path worktree = agent_worktree_path("alpha");
    const auto last_subject = [&] { return git_in(worktree, {"log", "-1", "--format=%s"}); };
    ASSERT_EQ(run({"live", "signoff", "alpha", "false", "-m", "first words"}).exit_code, 0);
    ASSERT_EQ(last_subject(), "signoff: alpha live_context — first words");

    {
        IndexLockHolder holder(worktree, home.root());
        const auto signoff = run({"live", "signoff", "alpha", "false", "-m", "second words"});
        EXPECT_EQ(signoff.exit_code, 0) << signoff.err;
        EXPECT_NE(signoff.err.find("SIGNOFF:alpha"), std::string::npos) << signoff.err;
        EXPECT_EQ(signoff.err.find("tracked commit failed"), std::string::npos) << signoff.err;
        EXPECT_NE(signoff.err.find("stays behind its branch for now"), std::string::npos) << signoff.err;
        EXPECT_EQ(last_subject(), "signoff: alpha live_context — second words");
        EXPECT_NE(holder.release(), 0) << holder.err();
    }
    EXPECT_EQ(last_subject(), "signoff: alpha live_context — second words");
    EXPECT_NE(git_in(worktree, {"show", "HEAD:live_context.md"}).find("second words"), std::string::npos);

    const auto amended = run({"live", "amend-signoff", "alpha", "a note"});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    EXPECT_EQ(amended.err.find("tracked commit failed"), std::string::npos) << amended.err;
    EXPECT_EQ(last_subject(), "amend-signoff: alpha live_context — a note");
    const std::string committed = git_in(worktree, {"show", "HEAD:live_context.md"});
    EXPECT_NE(committed.find("second words"), std::string::npos) << committed;
    EXPECT_NE(committed.find("a note"), std::string::npos) << committed;
    // The index the user's git works on holds what the branch holds: nothing staged or changed.
    EXPECT_EQ(git_in(worktree, {"--no-optional-locks", "status", "--porcelain"}), "");
}

// A user's git holding the index of alpha's worktree (its commit's editor open) while alpha's
// signoffs queue up holds up only alpha's: beta's signoff, made meanwhile, commits as ever, and
// every one of alpha's is committed too.
TEST_F(LiveCommandsTest, AGitHeldInOneAgentsWorktreeHoldsUpNoOtherAgentsCommit) {
    SKIP_WITHOUT_GIT();
    const fs::path alpha = agent_worktree_path("alpha");
    const fs::path beta = agent_worktree_path("beta");
    ASSERT_EQ(run({"live", "signoff", "alpha", "false", "-m", "alpha first"}).exit_code, 0);
    ASSERT_EQ(run({"live", "signoff", "beta", "false", "-m", "beta first"}).exit_code, 0);

    IndexLockHolder holder(alpha, home.root());
    RunOptions options = talvo_env(fake.env());
    options.cwd = repo;
    std::list<BackgroundProcess> queued;
    for (int i = 1; i <= 3; ++i)
        queued.emplace_back(TALVO_BIN,
                            std::vector<std::string>{"live", "signoff", "alpha", "false", "-m",
                                                     "alpha queued " + std::to_string(i)},
                            options);
    // The order this case is about: one of alpha's signoffs has met the held index.
    EXPECT_TRUE(wait_until([&] {
        for (auto& signoff : queued)
            if (signoff.err().find("tracked: ") != std::string::npos || !process_alive(signoff.pid())) return true;
        return false;
    }));
    const auto other = run({"live", "signoff", "beta", "false", "-m", "beta meanwhile"});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.err.find("tracked commit failed"), std::string::npos) << other.err;
    EXPECT_EQ(git_in(beta, {"log", "-1", "--format=%s"}), "signoff: beta live_context — beta meanwhile");

    (void)holder.release();
    for (auto& signoff : queued) EXPECT_EQ(signoff.wait(), 0) << signoff.err();
    const std::string subjects = git_in(alpha, {"log", "--format=%s"});
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(subjects.find("alpha queued " + std::to_string(i)), std::string::npos) << subjects;
}

// Amendments and signoffs of one agent at once: each reads, changes, writes and commits the live
// context in turn, so every amendment said AMENDED is in the file and in a commit, and every
// signoff's words are in a commit.
TEST_F(LiveCommandsTest, AmendmentsAndSignoffsAtOnceEachReachTheFileAndACommit) {
    SKIP_WITHOUT_GIT();
    const fs::path worktree = agent_worktree_path("alpha");
    ASSERT_EQ(run({"live", "signoff", "alpha", "false", "-m", "the final words"}).exit_code, 0);
    RunOptions options = talvo_env(fake.env());
    options.cwd = repo;

    std::list<BackgroundProcess> amendments;
    for (int k = 1; k <= 8; ++k)
        amendments.emplace_back(
            TALVO_BIN, std::vector<std::string>{"live", "amend-signoff", "alpha", "amendword-" + std::to_string(k)},
            options);
    for (auto& amendment : amendments) {
        EXPECT_EQ(amendment.wait(), 0) << amendment.err();
        EXPECT_NE(amendment.err().find("AMENDED:alpha"), std::string::npos) << amendment.err();
        EXPECT_EQ(amendment.err().find("tracked commit failed"), std::string::npos) << amendment.err();
        EXPECT_EQ(amendment.err().find("nothing to commit"), std::string::npos) << amendment.err();
    }
    const std::string file = read_text(worktree / "live_context.md");
    const std::string committed = git_in(worktree, {"show", "HEAD:live_context.md"});
    const std::string subjects = git_in(worktree, {"log", "--format=%s"});
    for (int k = 1; k <= 8; ++k) {
        const std::string word = "amendword-" + std::to_string(k);
        EXPECT_NE(file.find(word), std::string::npos) << word;
        EXPECT_NE(committed.find(word), std::string::npos) << word;
        EXPECT_NE(subjects.find("amend-signoff: alpha live_context — " + word), std::string::npos) << word;
    }

    std::list<BackgroundProcess> signoffs;
    for (int k = 1; k <= 4; ++k)
        signoffs.emplace_back(
            TALVO_BIN,
            std::vector<std::string>{"live", "signoff", "alpha", "false", "-m", "signoffword-" + std::to_string(k)},
            options);
    for (auto& signoff : signoffs) {
        EXPECT_EQ(signoff.wait(), 0) << signoff.err();
        EXPECT_EQ(signoff.err().find("tracked commit failed"), std::string::npos) << signoff.err();
    }
    const std::string history = git_in(worktree, {"log", "-p", "--format=%s", "--", "live_context.md"});
    for (int k = 1; k <= 4; ++k)
        EXPECT_NE(history.find("+signoffword-" + std::to_string(k)), std::string::npos) << k;
    EXPECT_EQ(git_in(worktree, {"--no-optional-locks", "status", "--porcelain"}), "");
}

// The wrapper `live start` starts is detached: it runs on once the command has returned, however
// the command was run, and serves the messages sent to its Psyche from then on.
TEST_F(LiveCommandsTest, TheWrapperOutlivesTheStartAndServes) {
    const auto started = run({"live", "start", "alpha", "--period", "0"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto wrapper = running_wrapper_pid("alpha");
    ASSERT_TRUE(wrapper) << started.err;
    struct EndedAtExit {
        std::uint32_t pid;
        ~EndedAtExit() { (void)end_process_tree(pid, std::chrono::seconds(10)); }
    } ended{*wrapper};

    EXPECT_EQ(run({"send", "alpha-psyche", "alpha"}, "sent after the start").exit_code, 0);
    EXPECT_TRUE(wait_until([&] {
        const auto calls = fake.calls();
        return std::any_of(calls.begin(), calls.end(), [](const FakeClaudeCall& call) {
            return call.done && call.stdin_text.find("sent after the start") != std::string::npos;
        });
    })) << read_text(wrapper_log_path("alpha"));
    EXPECT_TRUE(is_process_alive(*wrapper));
}

// What stands at the wrapper's log name in place of a log of its own (a link, another name of some
// file, a FIFO) is moved aside by the start: the file it names is neither emptied nor written to,
// and the new wrapper, never held up, writes a log of its own.
TEST_F(LiveCommandsTest, TheStartMovesAsideWhatStandsForTheLogAndTheWrapperLogsAfresh) {
    const fs::path log = wrapper_log_path("alpha");
    const fs::path theirs = home.root() / "theirs.txt";
    for (const auto& [name, make] : file_stand_ins(theirs)) {
        SCOPED_TRACE(name);
        fs::remove_all(log.parent_path());
        fs::create_directories(log.parent_path());
        write_text(theirs, "their text\n");
        if (!make(log)) {
            std::printf("skipped %s: the system cannot make it here\n", name.c_str());
            continue;
        }
        const auto started = run({"live", "start", "alpha", "--period", "0"});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        EXPECT_NE(started.err.find("moved aside to"), std::string::npos) << started.err;
        EXPECT_TRUE(wait_until([&] {
            std::error_code ec;
            return fs::is_regular_file(fs::symlink_status(log, ec)) && fs::file_size(log, ec) > 0 && !ec;
        })) << name;
        const auto stopped = run({"live", "stop", "alpha"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(read_text(theirs), "their text\n");
        EXPECT_EQ(fs::hard_link_count(log), 1u);
    }
}

TEST_F(LiveCommandsTest, SpineTellsTheSelfOnceThatItsPsycheIsDead) {
    fs::create_directories(perch_dir("alpha"));
    const auto booted = run({"live", "boot-spine", "alpha"}, "", {{"TALVO_TOUCH_INTERVAL_SECS", "1"}});
    ASSERT_EQ(booted.exit_code, 0) << booted.err;
    EXPECT_NE(booted.err.find("SPINE:alpha-spine pid="), std::string::npos) << booted.err;
    ASSERT_TRUE(wait_until([] { return !spooled("alpha").empty(); }));
    const auto rows = spooled("alpha");
    EXPECT_EQ(rows[0].body, "PSYCHE_DEAD: alpha-psyche\nits wrapper is not running; revive it with $LIVE revive alpha");
    EXPECT_EQ(extract_psyche_dead_id(rows[0].body), "alpha-psyche");
    const auto touch = get_pid_from_info(perch_dir("alpha-touch"));
    const auto spine = get_pid_from_info(perch_dir("alpha-spine"));
    ASSERT_TRUE(touch && spine);
    // Several further checks of the Touch pass without a second notice.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(spooled("alpha").size(), 1u);
    // A second boot finds the Spine online and starts nothing.
    const auto again = run({"live", "boot-spine", "alpha"});
    EXPECT_NE(again.err.find("SPINE:alpha-spine pid=" + std::to_string(*spine)), std::string::npos) << again.err;
    // The Spine ends when its `ready` goes, and takes the Touch down with it.
    fs::remove(ready_file("alpha-spine"));
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*spine) && !is_process_alive(*touch); }));
    EXPECT_FALSE(fs::exists(ready_file("alpha-touch")));
}

TEST_F(LiveCommandsTest, StoppingTheAgentOrItsSpineEndsTheSupervisors) {
    // A Touch that would look again only in an hour, so that only its Spine's end can stop it.
    const std::map<std::string, std::optional<std::string>> hourly{{"TALVO_TOUCH_INTERVAL_SECS", "3600"}};
    const auto boot = [&] {
        EXPECT_EQ(run({"live", "boot-spine", "alpha"}, "", hourly).exit_code, 0);
        std::optional<std::uint32_t> spine, touch;
        EXPECT_TRUE(wait_until([&] {
            spine = get_pid_from_info(perch_dir("alpha-spine"));
            touch = get_pid_from_info(perch_dir("alpha-touch"));
            return spine && touch && is_perch_online("alpha-spine") && is_perch_online("alpha-touch");
        }));
        return std::pair{spine.value_or(0), touch.value_or(0)};
    };
    // Whatever the outcome, nothing outlives the test: both loops end once their `ready` is gone.
    struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            fs::remove(ready_file("alpha-spine"), ec);
            fs::remove(ready_file("alpha-touch"), ec);
        }
    } cleanup;

    // A stopped live agent: its Psyche's nested record, no wrapper.
    const fs::path nested = nested_perch_dir("alpha", "alpha-psyche");
    fs::create_directories(nested);
    write_text(nested / "info.json",
               perch_record_text(PerchRecord::create("alpha-psyche", "listen", 0, "", PerchState::Psyche, 0, {})));
    const auto [spine, touch] = boot();
    ASSERT_NE(spine, 0u);
    const auto stopped = run({"live", "stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(spine) && !is_process_alive(touch); }, 20000));
    EXPECT_FALSE(is_perch_online("alpha-spine"));
    EXPECT_FALSE(is_perch_online("alpha-touch"));

    // The Spine stopped on its own: the Touch follows it within a step, not an hour later.
    const auto [spine2, touch2] = boot();
    ASSERT_NE(spine2, 0u);
    EXPECT_EQ(run({"stop", "alpha-spine"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(spine2) && !is_process_alive(touch2); }, 20000));
    EXPECT_TRUE(is_process_alive(current_pid()));
}

}  // namespace
