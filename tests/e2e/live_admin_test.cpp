// `live stop`, `live list-psyches`, `live clear-psyche`, `reboot` and the deprecated `signoff` and
// `stash` run as the built program in a temporary home with the fake `claude` on PATH, from inside a
// repository (a plain project folder where git is missing); the wrappers are real ones started with
// `live start`.
#include <gtest/gtest.h>

#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perches.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Commands run as separate processes, so a test sees their effect only through exit codes, output,
// live pids and the files under the temporary home. The test process resolves the same home, which
// lets the path and pid helpers be called directly between commands.
class LiveAdminTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    // Built from `home`, so `home` has to stay declared above it.
    fs::path repo = home.root() / "webapp";
    // Holds ids, not pids: a reboot replaces an agent's wrapper, and looking the id up at the end
    // finds whichever wrapper runs by then.
    std::vector<std::string> started;

    void SetUp() override { make_repo_if_git(repo); }
    // Every wrapper a test started is ended with its tree, whatever the test left behind.
    void TearDown() override {
        // The result is dropped because many tests have already stopped their agents, and then
        // there is no wrapper to end.
        for (const auto& id : started) (void)end_running_wrapper(id);
    }

    RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        // `emplace` leaves a key that is already there, so a variable given by the test wins over
        // the fake's value of the same name.
        for (auto& [k, v] : fake.env()) env.emplace(k, v);
        RunOptions options = talvo_env(std::move(env));
        options.cwd = repo;
        return run_talvo(args, options);
    }
    // `live start` with a real wrapper; gives its pid.
    std::uint32_t start(const std::string& id, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"live", "start", id};
        args.insert(args.end(), extra.begin(), extra.end());
        // Noted before the command runs, so that a start that fails halfway still has its wrapper
        // ended in TearDown.
        started.push_back(id);
        const auto done = run(args);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        // The pid comes from the running-wrapper lookup and not from the command's output. A
        // failed lookup gives 0, since a helper that returns a value cannot use ASSERT; callers
        // that depend on the pid check it against 0.
        const auto pid = running_wrapper_pid(id);
        EXPECT_TRUE(pid) << done.err;
        return pid.value_or(0);
    }
    // Gives an empty list both when no wrapper runs and when its arguments cannot be read, so
    // callers assert the size before they index into it.
    std::vector<std::string> wrapper_args(const std::string& id) {
        const auto pid = running_wrapper_pid(id);
        if (!pid) return {};
        return process_arguments(*pid).value_or(std::vector<std::string>{});
    }
    // The wrapper's inner poll, 0 while it has none: the wrapper also runs the model program and
    // git as its children.
    static std::uint32_t inner_poll_of(std::uint32_t wrapper) {
        for (const auto child : child_processes(wrapper)) {
            const auto args = process_arguments(child).value_or(std::vector<std::string>{});
            // Argument 0 is the program, so the subcommand is argument 1; the size check keeps a
            // child with no readable arguments from being indexed.
            if (args.size() >= 2 && args[1] == "poll") return child;
        }
        return 0;
    }
    // A live agent that `live start` left behind, without a wrapper: the Self's record and the
    // Psyche's nested record, `ready` everywhere.
    void live_agent_on_disk(const std::string& id, std::uint32_t self_pid) {
        // The pid given here goes into the Self's record only. The Psyche's nested record gets pid
        // 0, and its `ready` is written twice, in the nested perch and in the Psyche's own perch.
        const std::string psyche = id + "-psyche";
        write_text(info_file(id), perch_record_text(PerchRecord::create(id, "listen", self_pid, "", PerchState::Live,
                                                                    std::nullopt, std::nullopt)));
        write_text(ready_file(id), "");
        const fs::path nested = nested_perch_dir(id, psyche);
        write_text(info_file_at(nested),
                   perch_record_text(PerchRecord::create(psyche, "listen", 0, "", PerchState::Psyche, std::nullopt, std::nullopt)));
        write_text(ready_file_at(nested), "");
        write_text(ready_file(psyche), "");
    }
};

TEST_F(LiveAdminTest, RefusalsTouchNothing) {
    const std::string no_own = "NO_PERCH: no active perch belongs to this session\n";
    // An empty expected text stands for an ID refused as malformed, where only the INVALID_ID
    // prefix is looked for; the other rows must match the whole of stderr.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"live", "stop", "ghost"}, "NO_PERCH: ghost is not a live agent\n"},
        {{"reboot", "ghost"}, "NO_PERCH: ghost is not a live agent\n"},
        {{"live", "stop"}, no_own},
        {{"reboot"}, no_own},
        {{"live", "clear-psyche"}, no_own},
        {{"live", "stop", "../x"}, ""},
        {{"reboot", "a/b"}, ""},
        {{"live", "clear-psyche", ".."}, ""},
        {{"signoff", "../x"}, ""},
        {{"stash", "../x", "false"}, ""}};
    for (const auto& [args, want] : cases) {
        const auto refused = run(args);
        EXPECT_EQ(refused.exit_code, 1) << args.back();
        EXPECT_EQ(refused.out, "");
        if (want.empty())
            EXPECT_TRUE(contains(refused.err, "INVALID_ID: ")) << refused.err;
        else
            EXPECT_EQ(refused.err, want);
    }
    // Contradictory arguments are a usage error with exit code 2, apart from the refusals above,
    // which exit with 1.
    const auto both = run({"live", "stop", "a", "--all"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_EQ(both.err, "talvo: `live stop` takes an ID or --all, not both\n");
    // A refusal must not create a perch for the ID it was given.
    EXPECT_FALSE(fs::exists(home.root() / "home" / "talvery" / "ghost"));
    EXPECT_FALSE(fs::exists(home.root() / "home" / "talvery" / "x"));
}

// Takes one agent through its whole course: a listening Self and a running wrapper, a clear
// refused while the wrapper runs, a stop, a second stop, and a clear that succeeds. Each step
// relies on the state the one before it left.
TEST_F(LiveAdminTest, StopEndsTheWrapperTreeAndTheSelfThenClearPsycheClears) {
    // The Self's listener records its own pid in the agent's perch.
    auto listener = start_talvo({"poll", "alpha", "--setup", "--live"}, [&] {
        auto options = talvo_env(fake.env());
        options.cwd = repo;
        return options;
    }());
    // The listener's record is read next, so the test first waits for the line that says its perch
    // is set up.
    ASSERT_TRUE(listener.wait_for_err("READY:alpha")) << listener.err();
    ASSERT_EQ(get_pid_from_info(perch_dir("alpha")), static_cast<std::uint32_t>(listener.pid()));
    const std::uint32_t wrapper = start("alpha");
    ASSERT_NE(wrapper, 0u);
    // The poll appears some time after the wrapper starts, hence the wait. Its pid is kept because
    // the wrapper's children can no longer be listed once the wrapper is gone, and the stop has to
    // be shown to end both.
    std::uint32_t inner_poll = 0;
    ASSERT_TRUE(wait_until([&] { return (inner_poll = inner_poll_of(wrapper)) != 0; }));
    const std::string psyche = "alpha-psyche";

    EXPECT_EQ(run({"live", "list-psyches"}).out, "RUNNING:alpha-psyche pid=" + std::to_string(wrapper) + "\n");
    const auto busy = run({"live", "clear-psyche", "alpha"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "PSYCHE_RUNNING: alpha-psyche runs as pid " + std::to_string(wrapper) +
                            "; stop it first with `live stop alpha`\n");
    // The refused clear must leave the state in place; this also proves that the file existed, so
    // its absence after the later clear means something.
    EXPECT_TRUE(fs::exists(wrapper_state_path(psyche)));

    const auto stopped = run({"live", "stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(contains(stopped.err, "✖ STOPPED:alpha (live agent)")) << stopped.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(wrapper) && !is_process_alive(inner_poll); }));
    // A nonzero exit status shows that the listener was ended by the stop and did not finish
    // normally.
    EXPECT_NE(listener.wait(30000), 0);
    // The stop takes away all three `ready` files and the pid file but keeps the Self's record.
    // That is why the next stop still succeeds, while an ID without a perch is refused.
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    EXPECT_FALSE(fs::exists(ready_file_at(nested_perch_dir("alpha", psyche))));
    EXPECT_FALSE(fs::exists(ready_file(psyche)));
    EXPECT_FALSE(fs::exists(wrapper_pid_path("alpha")));
    EXPECT_TRUE(fs::exists(info_file("alpha")));
    EXPECT_EQ(run({"live", "list-psyches"}).out, "");

    // A stopped agent is still a live agent: stopping it again is harmless.
    EXPECT_EQ(run({"live", "stop", "alpha"}).exit_code, 0);

    // These two files are planted by hand so that the clear has something to remove besides the
    // state the real wrapper left.
    const fs::path nested_state = nested_perch_dir("alpha", psyche) / "wrapper-state.json";
    write_text(nested_state, "{}");
    write_text(more_done_path(psyche), "");
    const auto cleared = run({"live", "clear-psyche", "alpha"});
    EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
    EXPECT_TRUE(contains(cleared.err, "✓ CLEARED:alpha-psyche")) << cleared.err;
    EXPECT_FALSE(fs::exists(wrapper_state_path(psyche)));
    EXPECT_FALSE(fs::exists(nested_state));
    EXPECT_FALSE(fs::exists(more_done_path(psyche)));
    // Clearing removes the wrapper's state only: the Psyche's spool and its nested record stay.
    EXPECT_TRUE(fs::exists(perch_dir(psyche) / "spool.db"));
    EXPECT_TRUE(fs::exists(info_file_at(nested_perch_dir("alpha", psyche))));
}

TEST_F(LiveAdminTest, StopAllStopsEveryLiveAgentInServiceAndNothingElse) {
    const std::uint32_t alpha = start("alpha");
    const std::uint32_t beta = start("beta");
    // A perch made by `setup` alone is no live agent. It is the control: it must be missing from
    // the listing and still be ready after the stop.
    ASSERT_EQ(run({"setup", "plain"}).exit_code, 0);
    const auto listing = run({"live", "list-psyches"});
    EXPECT_EQ(listing.out, "RUNNING:alpha-psyche pid=" + std::to_string(alpha) + "\nRUNNING:beta-psyche pid=" +
                               std::to_string(beta) + "\n");

    const auto all = run({"live", "stop", "--all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_TRUE(contains(all.err, "STOPPED:alpha (live agent)")) << all.err;
    EXPECT_TRUE(contains(all.err, "STOPPED:beta (live agent)")) << all.err;
    EXPECT_FALSE(contains(all.err, "plain")) << all.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(alpha) && !is_process_alive(beta); }));
    EXPECT_TRUE(fs::exists(ready_file("plain")));
    // Nothing is left in service.
    const auto again = run({"live", "stop", "--all"});
    // With nothing to stop, `--all` succeeds quietly, whereas naming an unknown ID fails.
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_FALSE(contains(again.err, "STOPPED")) << again.err;
}

TEST_F(LiveAdminTest, RebootRevivesWithTheRunningWrappersPeriodAndPulse) {
    // Both values differ from the defaults checked further down (1200 and 0), so finding 77 and 1
    // after the reboot proves they were taken over from the running wrapper.
    const std::uint32_t first = start("alpha", {"--period", "77", "--pulse-psyche"});
    ASSERT_NE(first, 0u);
    const auto rebooted = run({"reboot", "alpha"});
    EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
    EXPECT_TRUE(contains(rebooted.err, "LIVE:alpha wrapper pid=")) << rebooted.err;
    EXPECT_TRUE(contains(rebooted.err, "gen=2")) << rebooted.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(first); }));
    auto args = wrapper_args("alpha");
    // The wrapper's command line has seven entries, with the period at index 3 and the pulse flag
    // at index 6; the size is asserted first because both are indexed.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[3], "77");
    EXPECT_EQ(args[6], "1");

    // No wrapper running: revive's defaults.
    ASSERT_EQ(run({"live", "stop", "alpha"}).exit_code, 0);
    // The stop ended the wrapper whose arguments could be read, so the earlier 77 and the pulse
    // are not carried over.
    const auto cold = run({"reboot", "alpha"});
    EXPECT_EQ(cold.exit_code, 0) << cold.err;
    args = wrapper_args("alpha");
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[3], "1200");
    EXPECT_EQ(args[6], "0");
}

// A pid file (and a Self record) naming a process that is not the agent's wrapper: nothing signals it.
TEST_F(LiveAdminTest, AnUnrelatedProcessInThePidFileIsLeftRunning) {
    Sleeper unrelated;
    const auto pid = static_cast<std::uint32_t>(unrelated.pid());
    // The same stranger is named as the Self here and as the wrapper in the pid file below, so a
    // command that trusted either one would end it.
    live_agent_on_disk("alpha", pid);
    ASSERT_TRUE(write_wrapper_pid_file("alpha", pid));
    // The pid is alive but is not the agent's wrapper, so the listing says STALE and not RUNNING.
    const std::string stale = "STALE:alpha-psyche pid=" + std::to_string(pid) + "\n";
    EXPECT_EQ(run({"live", "list-psyches"}).out, stale);

    // A stale pid does not block the clear, unlike a real running wrapper, which makes it fail
    // with PSYCHE_RUNNING.
    const auto cleared = run({"live", "clear-psyche", "alpha"});
    EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
    EXPECT_TRUE(is_process_alive(pid));

    const auto stopped = run({"live", "stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(is_process_alive(pid));
    // The stop drops the misleading pid file without signalling its process. The files are
    // therefore written again before each of the next commands, or those would meet no stranger at
    // all.
    EXPECT_FALSE(fs::exists(wrapper_pid_path("alpha")));

    live_agent_on_disk("alpha", pid);
    ASSERT_TRUE(write_wrapper_pid_file("alpha", pid));
    EXPECT_EQ(run({"live", "stop", "--all"}).exit_code, 0);
    EXPECT_TRUE(is_process_alive(pid));

    live_agent_on_disk("alpha", pid);
    ASSERT_TRUE(write_wrapper_pid_file("alpha", pid));
    // `reboot` starts a wrapper without going through start(), so the id is added by hand for
    // TearDown to end it.
    started.push_back("alpha");
    const auto rebooted = run({"reboot", "alpha"});
    EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
    EXPECT_TRUE(is_process_alive(pid));
    const auto args = wrapper_args("alpha");
    ASSERT_EQ(args.size(), 7u);
    // The stranger's command line is not mistaken for a wrapper's: the new wrapper gets the
    // default period.
    EXPECT_EQ(args[3], "1200");
    EXPECT_EQ(run({"live", "stop", "alpha"}).exit_code, 0);
    EXPECT_TRUE(is_process_alive(pid));
}

// A copy of the home made while its agent runs (as `cp -a` makes it) holds the same pid file,
// records, registry and lock files: the commands run in the copy end nothing of the original, and
// a wrapper they start in the copy is the copy's to end.
TEST_F(LiveAdminTest, CommandsRunInACopyOfTheHomeEndNothingOfTheOriginal) {
    const std::uint32_t wrapper = start("alpha");
    ASSERT_NE(wrapper, 0u);
    // A Touch that would look only in an hour, so that nothing but a stop ends it.
    ASSERT_EQ(run({"live", "boot-spine", "alpha"}, {{"TALVO_TOUCH_INTERVAL_SECS", "3600"}}).exit_code, 0);
    std::uint32_t spine = 0, touch = 0, inner_poll = 0;
    // Copying has to wait until the whole tree is up. The Spine and the Touch are found through
    // their records, the inner poll through the wrapper's children, and the Touch's perch must be
    // online too, as a recorded pid alone does not show that.
    ASSERT_TRUE(wait_until([&] {
        spine = get_pid_from_info(perch_dir("alpha-spine")).value_or(0);
        touch = get_pid_from_info(perch_dir("alpha-touch")).value_or(0);
        if (inner_poll == 0) inner_poll = inner_poll_of(wrapper);
        return spine != 0 && touch != 0 && inner_poll != 0 && is_perch_online("alpha-touch");
    }));
    const fs::path copy = home.root() / "copy";
    copy_home(home.root() / "home", copy);
    // QEL_HOME alone moves a command into the copy; the working folder and the fake `claude` stay
    // the same.
    const std::map<std::string, std::optional<std::string>> in_copy{{"QEL_HOME", copy.string()}};

    // The revive comes last so that a wrapper is left running in the copy for the checks after the
    // loop.
    const std::vector<std::vector<std::string>> commands{{"stop", "--all"},
                                                         {"live", "stop", "alpha"},
                                                         {"live", "stop", "--all"},
                                                         {"reboot", "alpha"},
                                                         {"live", "revive", "alpha"}};
    for (const auto& args : commands) {
        const auto done = run(args, in_copy);
        const std::string shown = args[0] + " " + args[1];
        EXPECT_EQ(done.exit_code, 0) << shown << ": " << done.err;
        // Checked after each command and not once at the end, so that a failure names the command
        // that ended the process.
        for (const auto pid : {wrapper, inner_poll, spine, touch})
            EXPECT_TRUE(is_process_alive(pid)) << shown << ": " << pid;
    }
    // The copy's own wrapper, started by the revive there, is ended by a stop there.
    std::optional<std::uint32_t> copied_wrapper;
    {
        // The lookup runs in the test process and follows its environment. The block restores the
        // variable at once, so that later lookups, TearDown's included, go to the original home
        // again.
        ScopedEnv copy_home_env("QEL_HOME", copy.string());
        copied_wrapper = running_wrapper_pid("alpha");
    }
    ASSERT_TRUE(copied_wrapper);
    // Were the two pids equal, the lookup in the copy would have accepted the original's wrapper
    // through the copied pid file.
    EXPECT_NE(*copied_wrapper, wrapper);
    EXPECT_EQ(run({"live", "stop", "alpha"}, in_copy).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*copied_wrapper); }));
    EXPECT_TRUE(is_process_alive(wrapper));

    // In its own home the agent stops as ever, its supervisors with it.
    EXPECT_EQ(run({"live", "stop", "alpha"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] {
        return !is_process_alive(wrapper) && !is_process_alive(inner_poll) && !is_process_alive(spine) &&
               !is_process_alive(touch);
    }));
}

// `live signoff` itself supplies the expected result, so the test holds the old names to its
// present behaviour without spelling that out.
TEST_F(LiveAdminTest, SignoffAndStashWarnThenDoExactlyWhatLiveSignoffDoes) {
    for (const std::string name : {"signoff", "stash"}) {
        // Covers a valid has-Psyche word, an invalid one and none at all, so that failures are
        // compared as well as successes.
        for (const std::vector<std::string>& words : {std::vector<std::string>{"false"}, {"maybe"}, {}}) {
            ASSERT_EQ(run({"setup", "alpha"}).exit_code, 0);
            std::vector<std::string> live{"live", "signoff", "alpha"};
            live.insert(live.end(), words.begin(), words.end());
            const auto expected = run(live);
            // Has to be read before the second `setup`, which puts `ready` back so that the old
            // command starts from the same state as the new one.
            const bool ready_after_live = fs::exists(ready_file("alpha"));

            ASSERT_EQ(run({"setup", "alpha"}).exit_code, 0);
            std::vector<std::string> old{name, "alpha"};
            old.insert(old.end(), words.begin(), words.end());
            const auto got = run(old);
            EXPECT_EQ(got.exit_code, expected.exit_code) << name;
            EXPECT_EQ(got.out, expected.out) << name;
            // Stderr must be the one warning line followed by exactly what `live signoff` printed,
            // so nothing else may be added or lost.
            EXPECT_EQ(got.err, "WARNING: `" + name + "` is deprecated; use `live signoff`\n" + expected.err) << name;
            EXPECT_EQ(fs::exists(ready_file("alpha")), ready_after_live) << name;
        }
    }
}

}  // namespace
