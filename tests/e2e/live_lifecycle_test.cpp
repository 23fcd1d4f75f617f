// A live agent's life through the built program: `live start` spawning the real wrapper, revive,
// commune, signoff and fork, with the fake `claude` on PATH, real git and SQLite, in a temporary
// home and project; and the same life with git missing, where nothing is versioned and everything
// else still works. Every wrapper a test starts is ended with its process tree at the test's end.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <tuple>

#include "common/context/context_router.hpp"
#include "common/context/psyche_status.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"
#include "live/wrapper_paths.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

const std::string OLD_UUID = "0123abcd-1111-4222-8333-444455556666";

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class LiveLifecycleTest : public ::testing::Test {
protected:
    GitHome home;
    FakeClaude fake;
    fs::path repo = home.root() / "webapp";
    std::string psyche = "alpha-psyche";

    void SetUp() override {
        make_repo_if_git(repo, "feat: stuff");
        fake.script("default", "out", "ok");
    }

    // Nothing a test started outlives it: each agent's wrapper is ended with its whole tree.
    void TearDown() override {
        for (const std::string& id : agents)
            if (const auto pid = running_wrapper_pid(id)) (void)end_process_tree(*pid, std::chrono::seconds(10));
    }
    // The agents whose wrappers the tear-down ends.
    std::vector<std::string> agents{"alpha", "beta"};

    // The program runs with git missing from its PATH (where git is missing anyway, as it is).
    bool without_git = false;

    RunOptions options() const {
        RunOptions options = talvo_env(fake.env());
        if (without_git) options.env["PATH"] = FakeClaude::path_with_fake_without_git();
        options.cwd = repo;
        return options;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options = this->options();
        options.stdin_text = input;
        return run_talvo(args, options);
    }

    // Waits until the wrappers have launched this many fresh sessions.
    bool fresh_sessions_reach(std::size_t count) const {
        return wait_until([&] { return fresh_sessions().size() >= count; });
    }

    std::vector<SessionEntry> ledger(const std::string& id = "alpha") const {
        return parse_session_lines(read_text(sessions_log_path(id)));
    }

    // The uuids of the fresh sessions the wrappers launched, in call order.
    std::vector<std::string> fresh_sessions() const {
        std::vector<std::string> uuids;
        for (const auto& call : fake.calls())
            if (call.argv.size() >= 3 && call.argv[1] == "--session-id") uuids.push_back(call.argv[2]);
        return uuids;
    }

    // The first finished call whose prompt holds the text.
    std::optional<FakeClaudeCall> call_with(const std::string& needle) const {
        for (auto& call : fake.calls())
            if (call.done && contains(call.stdin_text, needle)) return call;
        return std::nullopt;
    }

    nlohmann::ordered_json agent_list() const {
        return nlohmann::ordered_json::parse(read_text(repo / ".claude" / "LIVE_AGENT_IDS.json"));
    }

    std::uint32_t start_alpha() {
        const auto started = run({"live", "start", "alpha", "--period", "0"});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        const auto pid = running_wrapper_pid("alpha");
        EXPECT_TRUE(pid) << started.err;
        return pid.value_or(0);
    }
};

TEST_F(LiveLifecycleTest, StartRefusesASecondStartAndReviveBeginsTheNextGeneration) {
    const auto started = run({"live", "start", "alpha", "--period", "0"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = running_wrapper_pid("alpha");
    ASSERT_TRUE(pid) << started.err;
    EXPECT_TRUE(std::regex_search(started.err, std::regex(R"(wrapper-state read: \d+ms \(boot\)\n)"))) << started.err;
    EXPECT_TRUE(contains(started.err, fmt::format("LIVE:alpha wrapper pid={} gen=1", *pid))) << started.err;

    // One boot row, keyed by the session the wrapper launched; the tracked record stamped.
    ASSERT_TRUE(fresh_sessions_reach(1));
    auto fresh = fresh_sessions();
    ASSERT_EQ(fresh.size(), 1u);
    const std::string first = fresh[0];
    if (can_run_git()) {
        const auto rows = ledger();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].session_uuid, first);
        EXPECT_EQ(rows[0].trigger, "boot");
        const auto tracked = read_tracked_agent_info_or_fallback("alpha");
        ASSERT_TRUE(tracked);
        EXPECT_FALSE(tracked->last_started.empty());
    }

    const auto status = read_psyche_status("alpha");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u);
    EXPECT_TRUE(std::regex_match(status->session_name, std::regex(R"(alpha-psyche-1-\d\d-\d\d)"))) << status->session_name;
    const auto list = agent_list();
    EXPECT_EQ(list["version"], 2);
    EXPECT_EQ(list["last_used"], "alpha");

    EXPECT_TRUE(fs::exists(ready_file_at(nested_perch_dir("alpha", psyche))));
    EXPECT_TRUE(fs::exists(ready_file(psyche)));
    EXPECT_FALSE(fs::exists(info_file(psyche)));

    const auto again = run({"live", "start", "alpha", "--period", "0"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, fmt::format("ALREADY_LIVE:alpha wrapper pid {} is running (use `live revive alpha` to "
                                     "restart it)\n",
                                     *pid));
    EXPECT_EQ(running_wrapper_pid("alpha"), pid);

    // Revive over a left-over session state (which the boot wait must not take) and a stale
    // signoff drop (which must reach the new Psyche as an ordinary turn, not sign it off).
    const WrapperHandoffState old{.session_uuid = OLD_UUID, .gen = 7, .last_fresh_launch_epoch = 1, .pulse_psyche = false};
    ASSERT_TRUE(write_wrapper_state(psyche, old));
    ASSERT_TRUE(write_atomic(nested_perch_dir("alpha", psyche) / "wrapper-state.json", old));
    // The tree revive ends: the wrapper and the inner poll it waits in.
    std::vector<std::uint32_t> children;
    ASSERT_TRUE(wait_until([&] { return !(children = child_processes(*pid)).empty(); }));
    const fs::path drop = repo / ".claude" / "alpha-signoff.md";
    write_text(drop, "left over from last night");
    const auto revived = run({"live", "revive", "alpha", "--period", "0"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*pid); }));
    for (const auto child : children) EXPECT_TRUE(wait_until([&] { return !is_process_alive(child); })) << child;
    const auto second = running_wrapper_pid("alpha");
    ASSERT_TRUE(second) << revived.err;
    EXPECT_NE(*second, *pid);
    EXPECT_TRUE(contains(revived.err, fmt::format("LIVE:alpha wrapper pid={} gen=2", *second))) << revived.err;
    EXPECT_EQ(read_psyche_status("alpha")->generation, 2u);

    ASSERT_TRUE(fresh_sessions_reach(2));
    fresh = fresh_sessions();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[1], OLD_UUID);

    const auto latent = [&] { return call_with("left over from last night"); };
    ASSERT_TRUE(wait_until([&] { return latent().has_value(); }));
    EXPECT_FALSE(contains(latent()->stdin_text, "Signoff initiated by Self"));
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_EQ(running_wrapper_pid("alpha"), second);
    if (can_run_git()) {
        // The new session's boot and the row of its turn on the stale drop, which is written once
        // that turn has ended.
        ASSERT_TRUE(wait_until([&] { return ledger().size() >= 2; })) << read_text(sessions_log_path("alpha"));
        std::vector<std::string> triggers;
        for (const auto& row : ledger()) {
            EXPECT_EQ(row.session_uuid, fresh[1]);
            triggers.push_back(row.trigger);
        }
        std::sort(triggers.begin(), triggers.end());
        EXPECT_EQ(triggers, (std::vector<std::string>{"boot", "pulse"}));

        // Generation 1's rows sealed under generation 2.
        const fs::path worktree = agent_worktree_path("alpha");
        const std::string sealed = git_in(worktree, {"log", "--format=%H", "--grep=^sessions: alpha seal gen 2$"});
        ASSERT_FALSE(sealed.empty()) << git_in(worktree, {"log", "--format=%s"});
        EXPECT_TRUE(contains(git_in(worktree, {"show", sealed + ":sessions.log"}), first));
    }
}

TEST_F(LiveLifecycleTest, OfSeveralStartsAtOnceOneBootsAndTheOthersSayAlreadyLive) {
    const RunOptions options = this->options();
    std::vector<std::unique_ptr<BackgroundProcess>> starts;
    const std::vector<std::string> args{"live", "start", "alpha", "--period", "0"};
    for (int i = 0; i < 4; ++i) starts.push_back(std::make_unique<BackgroundProcess>(TALVO_BIN, args, options));
    std::vector<int> codes;
    for (auto& start : starts) codes.push_back(start->wait(90000));
    const auto pid = running_wrapper_pid("alpha");
    ASSERT_TRUE(pid);
    int booted = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::string err = starts[i]->err();
        if (codes[i] == 0) {
            ++booted;
            EXPECT_TRUE(contains(err, fmt::format("LIVE:alpha wrapper pid={} gen=1", *pid))) << err;
        } else {
            EXPECT_EQ(codes[i], 1);
            EXPECT_TRUE(err.starts_with(fmt::format("ALREADY_LIVE:alpha wrapper pid {} is running", *pid))) << err;
        }
    }
    EXPECT_EQ(booted, 1);
    // One wrapper ever ran: one fresh session, one generation, one boot row.
    ASSERT_TRUE(fresh_sessions_reach(1));
    EXPECT_EQ(fresh_sessions().size(), 1u);
    EXPECT_EQ(read_psyche_status("alpha")->generation, 1u);
    if (can_run_git()) {
        EXPECT_EQ(ledger().size(), 1u);
    }
}

TEST_F(LiveLifecycleTest, WithoutTheModelProgramTheStartFailsAndWritesNoBootRow) {
    // Only the system's own programs on PATH: the model program is not among them.
    const std::string path = system_program_path();
    {
        ScopedEnv only_system("PATH", path);
        if (find_program("claude")) GTEST_SKIP() << "a claude program is installed on " << path;
    }
    RunOptions options = talvo_env({{"PATH", path}});
    options.cwd = repo;
    const auto started = run_talvo({"live", "start", "alpha", "--period", "0"}, options);
    EXPECT_EQ(started.exit_code, 1) << started.err;
    EXPECT_TRUE(contains(started.err, "SPAWN_FAILED: no Psyche session of alpha could be started: claude: not found on PATH"))
        << started.err;
    EXPECT_FALSE(contains(started.err, "LIVE:alpha wrapper pid=")) << started.err;
    EXPECT_FALSE(contains(started.err, "wrapper-state read:")) << started.err;
    EXPECT_TRUE(ledger().empty());
    EXPECT_FALSE(running_wrapper_pid("alpha"));
    EXPECT_FALSE(fs::exists(wrapper_pid_path("alpha")));
    EXPECT_FALSE(fs::exists(ready_file_at(nested_perch_dir("alpha", psyche))));
    EXPECT_FALSE(fs::exists(ready_file(psyche)));
    const std::string log = read_text(wrapper_log_path("alpha"));
    EXPECT_TRUE(contains(log, "Psyche start failed: claude: not found on PATH")) << log;
    EXPECT_TRUE(log.ends_with("wrapper exiting status=1\n")) << log;
    const auto published = read_wrapper_state(psyche);
    EXPECT_TRUE(!published || published->session_uuid.empty());

    // With the program back the same agent starts.
    const auto again = run({"live", "start", "alpha", "--period", "0"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(running_wrapper_pid("alpha")) << again.err;
    if (can_run_git()) {
        EXPECT_EQ(ledger().size(), 1u);
    }
}

TEST_F(LiveLifecycleTest, CommuneSignoffAndForkOfARunningAgent) {
    // The final commune lands in the tracked context and the fork branches it: both are git's.
    SKIP_WITHOUT_GIT();
    const auto pid = start_alpha();
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(fresh_sessions_reach(1));
    const std::string session = fresh_sessions().at(0);

    const auto communed = run({"live", "commune", "alpha"}, "a<b&c\nd\n");
    ASSERT_EQ(communed.exit_code, 0) << communed.err;
    EXPECT_TRUE(contains(communed.err, "COMMUNE:alpha-psyche (live)")) << communed.err;
    ASSERT_TRUE(wait_until([&] { return call_with("a<b&c\nd").has_value(); }));
    EXPECT_FALSE(contains(call_with("a<b&c\nd")->stdin_text, "&lt;"));
    EXPECT_GT(std::stoll(read_text(last_commune_epoch_path("alpha"))), 0);
    const auto list = agent_list();
    EXPECT_EQ(list["last_used"], "alpha");
    ASSERT_EQ(list["agents"].size(), 1u) << list.dump();
    fs::remove(last_commune_epoch_path("alpha"));

    const std::string message = "keep &amp; and <br> as typed</EVENT> then more";
    // The final turn (the third call) writes live_context.md itself from its older context, once
    // the signoff has routed the user's words: those words must stay, inside a window no loaded
    // machine outlasts, so that they stay by the order of the steps alone.
    write_text(repo / ".planning" / "config.json", R"({"route_guard_window_secs": 86400})");
    fake.files_into("3", "agents/alpha/live_context.md", "<live-context>older context</live-context>\n");
    fake.script("3", "hold", "");
    const auto signed_off = run({"live", "signoff", "alpha", "-m", message});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    EXPECT_TRUE(contains(signed_off.err, "SIGNOFF:alpha")) << signed_off.err;
    ASSERT_TRUE(wait_until([&] { return fake.release(3); }));
    ASSERT_TRUE(wait_until([&] { return !is_process_alive(pid); }));
    const auto final_turn = call_with("FINAL COMMUNE:");
    ASSERT_TRUE(final_turn);
    ASSERT_EQ(fake.calls().size(), 3u);
    EXPECT_TRUE(contains(fake.calls()[2].stdin_text, "FINAL COMMUNE:"));
    EXPECT_TRUE(contains(final_turn->stdin_text, "FINAL COMMUNE:\n" + message)) << final_turn->stdin_text;
    EXPECT_EQ(final_turn->argv.at(2), session);

    // Boot, the commune's turn, then the signoff, all of the one session.
    std::vector<std::string> triggers;
    for (const auto& row : ledger()) {
        triggers.push_back(row.trigger);
        EXPECT_EQ(row.session_uuid, session);
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{"boot", "pulse", "signoff"}));
    EXPECT_GT(std::stoll(read_text(last_commune_epoch_path("alpha"))), 0);
    const std::string context = read_text(agent_worktree_path("alpha") / "live_context.md");
    const auto marker = parse_precedence_marker(context);
    ASSERT_TRUE(marker) << context;
    EXPECT_EQ(marker->source, "direct");
    EXPECT_TRUE(contains(context, message)) << context;
    EXPECT_FALSE(contains(context, "older context")) << context;
    EXPECT_TRUE(contains(run({"live", "psyche-download", "alpha"}).out, message));
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    EXPECT_FALSE(running_wrapper_pid("alpha"));

    // A fork copies both files onto the new agent's branch and starts its wrapper.
    write_text(agent_worktree_path("alpha") / "memformat.xml", "<memformat/>\n");
    const auto forked = run({"live", "fork", "alpha", "beta", "--period", "0"});
    ASSERT_EQ(forked.exit_code, 0) << forked.err;
    EXPECT_TRUE(contains(forked.err, "FORK:alpha -> beta")) << forked.err;
    const fs::path beta = agent_worktree_path("beta");
    EXPECT_EQ(read_text(beta / "live_context.md"), context);
    EXPECT_EQ(read_text(beta / "memformat.xml"), "<memformat/>\n");
    EXPECT_EQ(git_in(beta, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-beta");
    const std::string commit = git_in(beta, {"log", "a-beta", "--format=%H", "--grep=^context-save: beta memformat — fork$"});
    ASSERT_FALSE(commit.empty()) << git_in(beta, {"log", "--format=%s"});
    const std::string files = git_in(beta, {"show", "--name-only", "--format=", commit});
    EXPECT_TRUE(contains(files, "live_context.md")) << files;
    EXPECT_TRUE(contains(files, "memformat.xml")) << files;
    EXPECT_TRUE(running_wrapper_pid("beta")) << forked.err;
}

// A home moved to another path, or restored there from a backup while its old path is gone: the
// links between its worktrees and its seed hold the absolute paths of the old place, which nothing
// serves any more. The doctor calls none of its records an orphan and its fix keeps them; the agent
// starts, communes, signs off and stores its memory in this home's own store as it did before.
TEST_F(LiveLifecycleTest, AMovedOrRestoredHomeStoresItsAgentsMemoryAsBefore) {
    SKIP_WITHOUT_GIT();
    std::size_t sessions = 0;
    // A life of alpha from its start to its signoff, which ends its wrapper.
    const auto live_once = [&](const std::string& words) {
        const auto pid = start_alpha();
        ASSERT_NE(pid, 0u);
        struct EndedAtExit {
            std::uint32_t pid;
            ~EndedAtExit() { (void)end_process_tree(pid, std::chrono::seconds(10)); }
        } ended{pid};
        ASSERT_TRUE(fresh_sessions_reach(++sessions));
        const auto communed = run({"live", "commune", "alpha"}, "commune " + words + "\n");
        ASSERT_EQ(communed.exit_code, 0) << communed.err;
        ASSERT_TRUE(wait_until([&] { return call_with("commune " + words).has_value(); }));
        const auto signed_off = run({"live", "signoff", "alpha", "-m", "signoff " + words});
        EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
        EXPECT_FALSE(contains(signed_off.err, "FOREIGN_WORKTREE")) << signed_off.err;
        ASSERT_TRUE(wait_until([&] { return !is_process_alive(pid); }));
    };
    live_once("before the move");
    ASSERT_TRUE(wait_until([&] { return talvo_processes_of_home(qel_home()).empty(); }));

    const fs::path original = qel_home();
    const fs::path backup = home.root() / "backup";
    copy_home(original, backup);
    const fs::path moved = home.root() / "moved";
    fs::rename(original, moved);
    const fs::path restored = home.root() / "restored";
    copy_home(backup, restored);

    for (const auto& [name, dir, doctor] :
         {std::tuple{std::string("moved"), moved, std::vector<std::string>{"doctor"}},
          std::tuple{std::string("restored"), restored, std::vector<std::string>{"doctor", "--fix"}}}) {
        SCOPED_TRACE(name);
        ScopedEnv in_home("QEL_HOME", dir.string());
        const fs::path seed = seed_path();
        const std::string head = git_in(seed, {"rev-parse", "a-alpha"});
        const auto checked = run(doctor);
        EXPECT_FALSE(contains(checked.out, "orphan worktree")) << checked.out;
        EXPECT_FALSE(contains(checked.out, "pruned")) << checked.out;
        EXPECT_TRUE(contains(checked.out, "tracked:agent:alpha: alpha → a-alpha → ")) << checked.out;
        EXPECT_TRUE(fs::exists(seed / "worktrees" / "alpha" / "HEAD"));

        live_once("in the " + name + " home");
        const std::string log = git_in(seed, {"log", "--format=%s", head + "..a-alpha"});
        EXPECT_TRUE(contains(log, "signoff in the " + name + " home")) << log;
        EXPECT_TRUE(contains(log, "sessions: alpha seal gen")) << log;
        const std::vector<std::string> common_dir{"rev-parse", "--path-format=absolute", "--git-common-dir"};
        EXPECT_EQ(fs::canonical(git_in(agent_worktree_path("alpha"), common_dir)), fs::canonical(seed));
        EXPECT_TRUE(contains(read_text(agent_worktree_path("alpha") / "live_context.md"), "signoff in the " + name));
        EXPECT_TRUE(contains(run({"live", "psyche-download", "alpha"}).out, "signoff in the " + name));
        EXPECT_FALSE(contains(git_in(seed, {"worktree", "list", "--porcelain"}), original.string()));
        const auto after = run({"doctor"});
        EXPECT_FALSE(contains(after.out, "orphan worktree")) << after.out;
        EXPECT_FALSE(fs::exists(original));
    }
}

// What the user adds after a signoff (an amendment, or an edit of the file by hand, before the next
// turn or while it runs) outlives the next turn of the agent's Psyche inside the route guard's
// window, whether that turn comes from a start, a revive or a commune to the running Psyche: a turn
// that leaves live_context.md alone leaves it as the user left it, and a turn that writes it from
// older context gets the user's words put back, the latest of them included.
TEST_F(LiveLifecycleTest, TheUsersWordsAfterASignoffOutliveThePsychesNextTurn) {
    SKIP_WITHOUT_GIT();
    // A window no loaded machine outlasts: the cases depend on the order of their steps alone.
    write_text(repo / ".planning" / "config.json", R"({"route_guard_window_secs": 86400})");
    enum class Later { amendment, edit_by_hand, edit_during_the_turn };
    enum class Next { start, revive, commune };
    struct Case {
        std::string id;
        bool psyche_takes_signoff;  // else the wrapper runs on through the signoff
        Later later;
        Next next;
        bool psyche_writes;  // the next turn writes live_context.md from older context
    };
    const Case cases[] = {
        {"after-start", true, Later::amendment, Next::start, false},
        {"after-revive", false, Later::amendment, Next::revive, false},
        {"after-commune", false, Later::amendment, Next::commune, false},
        {"edited-by-hand", true, Later::edit_by_hand, Next::start, false},
        {"rewritten", true, Later::amendment, Next::start, true},
        {"edited-then-rewritten", true, Later::edit_by_hand, Next::start, true},
        {"edited-during-the-turn", true, Later::edit_during_the_turn, Next::start, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        agents.push_back(c.id);
        const fs::path file = agent_worktree_path(c.id) / "live_context.md";
        const fs::path log = wrapper_log_path(c.id);
        ASSERT_EQ(run({"live", "start", c.id, "--period", "0"}).exit_code, 0);
        const auto first = running_wrapper_pid(c.id);
        ASSERT_TRUE(first);
        // Past its first turn and its look for the Self, which the signoff takes away.
        ASSERT_TRUE(wait_until([&] { return contains(read_text(log), "ready file exists: true"); })) << read_text(log);

        std::vector<std::string> signoff{"live", "signoff", c.id};
        if (!c.psyche_takes_signoff) signoff.emplace_back("false");
        signoff.insert(signoff.end(), {"-m", "final words of " + c.id});
        const auto signed_off = run(signoff);
        ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
        if (c.psyche_takes_signoff) {
            ASSERT_TRUE(wait_until([&] { return !is_process_alive(*first); }));
        }

        const std::string note = "a note of " + c.id;
        const auto add_by_hand = [&] { write_text(file, read_text(file) + "\n" + note + "\n"); };
        if (c.later == Later::amendment) {
            const auto amended = run({"live", "amend-signoff", c.id, note});
            ASSERT_EQ(amended.exit_code, 0) << amended.err;
        } else if (c.later == Later::edit_by_hand) {
            add_by_hand();
        }
        std::string stated = read_text(file);
        ASSERT_TRUE(contains(stated, "final words of " + c.id)) << stated;

        const std::size_t next_number = fake.calls().size() + 1;
        const std::string next_call = std::to_string(next_number);
        if (c.psyche_writes)
            fake.files_into(next_call, "agents/" + c.id + "/live_context.md", "<live-context>older context</live-context>\n");
        // The next turn waits, once its program runs, for the line the user adds by hand meanwhile.
        if (c.later == Later::edit_during_the_turn) fake.script(next_call, "hold", "");
        // The routing after the next turn is done once the wrapper polls again after it.
        std::string after_turn = "poll iteration 1 starting";
        if (c.next == Next::commune) {
            const auto communed = run({"live", "commune", c.id}, "hello again\n");
            ASSERT_EQ(communed.exit_code, 0) << communed.err;
            after_turn = "poll iteration 2 starting";
        } else {
            const auto next = run({"live", c.next == Next::start ? "start" : "revive", c.id, "--period", "0"});
            ASSERT_EQ(next.exit_code, 0) << next.err;
        }
        if (c.later == Later::edit_during_the_turn) {
            ASSERT_TRUE(wait_until([&] { return fake.calls().size() >= next_number; }));
            add_by_hand();
            stated = read_text(file);
            ASSERT_TRUE(fake.release(next_number));
        }
        ASSERT_TRUE(contains(stated, note)) << stated;
        ASSERT_TRUE(wait_until([&] { return contains(read_text(log), after_turn); })) << read_text(log);

        EXPECT_EQ(read_text(file), stated);
        // Put back over the Psyche's own write, and only then.
        EXPECT_EQ(contains(read_text(log), "kept the direct live slice"), c.psyche_writes) << read_text(log);
        EXPECT_TRUE(contains(run({"live", "psyche-download", c.id}).out, note));
        if (!c.psyche_writes) {
            const std::string subjects = git_in(agent_worktree_path(c.id), {"log", "--format=%s"});
            EXPECT_FALSE(contains(subjects, "direct slice kept")) << subjects;
        }
        const auto stopped = run({"live", "stop", c.id});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }
}

// A moved home whose seed was pruned by hand, as an earlier version of the program left stores: the
// seed holds no record of the agents' worktrees, and every commit of theirs is refused. The doctor
// fails each by name; its fix gives alpha its record back, every file of the folder as it was, the
// uncommitted ones included, and the next signoff commits on alpha's branch. beta, whose branch is
// not in the seed, is named with the reason and left as it is.
TEST_F(LiveLifecycleTest, AMovedHomeWhoseSeedWasPrunedByHandIsMendedByTheDoctorsFix) {
    SKIP_WITHOUT_GIT();
    for (const std::string id : {"alpha", "beta"}) {
        const auto done = run({"live", "signoff", id, "false", "-m", "words of " + id});
        ASSERT_EQ(done.exit_code, 0) << done.err;
    }
    write_text(agent_worktree_path("alpha") / "notes.md", "not committed\n");
    const fs::path moved = home.root() / "moved";
    fs::rename(qel_home(), moved);
    ScopedEnv in_home("QEL_HOME", moved.string());
    const fs::path seed = seed_path();
    git_in(seed, {"worktree", "prune"});
    git_in(seed, {"branch", "-D", "a-beta"});
    const std::string head = git_in(seed, {"rev-parse", "a-alpha"});
    const auto alpha_files = file_contents(agent_worktree_path("alpha"), ".git");
    const auto beta_folder = file_contents(agent_worktree_path("beta"));
    const std::string no_record = "no record in this home's seed, so its commits are refused";

    const auto checked = run({"doctor"});
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_TRUE(contains(checked.out, "[Fail] tracked:agent:alpha: alpha → a-alpha → " + no_record + " (run --fix"))
        << checked.out;
    EXPECT_TRUE(contains(checked.out, "[Fail] tracked:agent:beta: beta → a-beta → " + no_record)) << checked.out;
    EXPECT_TRUE(contains(checked.out, " warn, 2 fail\n")) << checked.out;
    EXPECT_FALSE(fs::exists(seed / "worktrees" / "alpha"));

    const auto fixed = run({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 1);
    EXPECT_TRUE(contains(fixed.out, "[Pass] tracked:agent:alpha: alpha → a-alpha → record given back")) << fixed.out;
    EXPECT_TRUE(contains(fixed.out, "[Fail] tracked:agent:beta: beta → a-beta → " + no_record +
                                        "; left as it is: a-beta is not in this seed\n"))
        << fixed.out;
    EXPECT_EQ(file_contents(agent_worktree_path("alpha"), ".git"), alpha_files);
    EXPECT_EQ(file_contents(agent_worktree_path("beta")), beta_folder);

    const auto signed_off = run({"live", "signoff", "alpha", "false", "-m", "words after the fix"});
    EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
    EXPECT_FALSE(contains(signed_off.err, "FOREIGN_WORKTREE")) << signed_off.err;
    const std::string log = git_in(seed, {"log", "--format=%s", head + "..a-alpha"});
    EXPECT_TRUE(contains(log, "signoff: alpha live_context — words after the fix")) << log;
    EXPECT_EQ(read_text(agent_worktree_path("alpha") / "notes.md"), "not committed\n");
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"status", "--porcelain"}), "?? notes.md");
    const auto after = run({"doctor"});
    EXPECT_TRUE(contains(after.out, "[Warn] tracked:agent:alpha: alpha → a-alpha → dirty (1 modified)\n")) << after.out;
    EXPECT_TRUE(contains(after.out, " warn, 1 fail\n")) << after.out;
}

// The same lives with git missing: each command that needs the tracked store says so once, on
// standard error, and goes on; nothing is versioned, and the wrapper serves as it does with git.
class LiveWithoutGitTest : public LiveLifecycleTest {
protected:
    LiveWithoutGitTest() { without_git = true; }

    static std::size_t git_warnings(const std::string& err) {
        return count_of(err, "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)\n");
    }
    // Nothing of the tracked store was made beyond its empty seed folder and the plain folder
    // that keeps the agent's context: no repository, no worktree, no ledger.
    static void expect_nothing_versioned() {
        EXPECT_FALSE(fs::exists(seed_path() / "HEAD"));
        EXPECT_FALSE(fs::exists(agent_worktree_path("alpha") / ".git"));
        EXPECT_FALSE(fs::exists(sessions_log_path("alpha")));
    }
    // A commune reaches the running wrapper, whose Psyche takes it as a turn.
    void expect_serving(const std::string& words) {
        const auto communed = run({"live", "commune", "alpha"}, words + "\n");
        EXPECT_EQ(communed.exit_code, 0) << communed.err;
        EXPECT_TRUE(contains(communed.err, "COMMUNE:alpha-psyche (live)")) << communed.err;
        EXPECT_LE(git_warnings(communed.err), 1u) << communed.err;
        EXPECT_TRUE(wait_until([&] { return call_with(words).has_value(); })) << read_text(wrapper_log_path("alpha"));
    }
};

TEST_F(LiveWithoutGitTest, StartCommuneReviveAndStopWarnOnceAndVersionNothing) {
    const auto started = run({"live", "start", "alpha", "--period", "0"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(git_warnings(started.err), 1u) << started.err;
    const auto first = running_wrapper_pid("alpha");
    ASSERT_TRUE(first) << started.err;
    EXPECT_TRUE(contains(started.err, fmt::format("LIVE:alpha wrapper pid={} gen=1", *first))) << started.err;
    EXPECT_TRUE(contains(started.err, "WARNING: sessions log boot append failed for alpha: git unavailable")) << started.err;
    EXPECT_EQ(read_psyche_status("alpha")->generation, 1u);
    expect_serving("first words without git");

    std::vector<std::uint32_t> children;
    ASSERT_TRUE(wait_until([&] { return !(children = child_processes(*first)).empty(); }));
    const auto revived = run({"live", "revive", "alpha", "--period", "0"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    EXPECT_EQ(git_warnings(revived.err), 1u) << revived.err;
    const auto second = running_wrapper_pid("alpha");
    ASSERT_TRUE(second) << revived.err;
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(contains(revived.err, fmt::format("LIVE:alpha wrapper pid={} gen=2", *second))) << revived.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*first); }));
    for (const auto child : children) EXPECT_TRUE(wait_until([&] { return !is_process_alive(child); })) << child;
    ASSERT_TRUE(fresh_sessions_reach(2));
    expect_serving("second words without git");

    ASSERT_TRUE(wait_until([&] { return !(children = child_processes(*second)).empty(); }));
    const auto stopped = run({"live", "stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(contains(stopped.err, "STOPPED:alpha (live agent)")) << stopped.err;
    EXPECT_LE(git_warnings(stopped.err), 1u) << stopped.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*second); }));
    for (const auto child : children) EXPECT_TRUE(wait_until([&] { return !is_process_alive(child); })) << child;
    EXPECT_FALSE(running_wrapper_pid("alpha"));
    expect_nothing_versioned();
}

TEST_F(LiveWithoutGitTest, SignoffRunsTheFinalTurnAndEndsTheWrapper) {
    const auto pid = start_alpha();
    ASSERT_NE(pid, 0u);
    // Once the wrapper serves (a signoff that reaches it before its first inner poll is dropped
    // with the stale ones by design).
    expect_serving("words before the signoff");
    const auto signed_off = run({"live", "signoff", "alpha"});
    EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
    EXPECT_TRUE(contains(signed_off.err, "SIGNOFF:alpha")) << signed_off.err;
    EXPECT_LE(git_warnings(signed_off.err), 1u) << signed_off.err;
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); })) << read_text(wrapper_log_path("alpha"));
    EXPECT_TRUE(call_with("Signoff initiated by Self").has_value()) << read_text(wrapper_log_path("alpha"));
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    EXPECT_FALSE(running_wrapper_pid("alpha"));
    expect_nothing_versioned();
}

// A Self gone without a signoff: the wrapper distils its session, waits out the grace period and
// signs its Psyche off by itself.
TEST_F(LiveWithoutGitTest, AWrapperWhoseSelfIsGoneSignsOffByItself) {
    ASSERT_EQ(run({"setup", "alpha"}).exit_code, 0);
    const auto started = run({"live", "start", "alpha", "--period", "1"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = running_wrapper_pid("alpha");
    ASSERT_TRUE(pid) << started.err;
    const auto log = [] { return read_text(wrapper_log_path("alpha")); };
    ASSERT_TRUE(wait_until([&] { return contains(log(), "poll iteration 2 starting"); })) << log();
    fs::remove(ready_file("alpha"));
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*pid); })) << log();
    EXPECT_TRUE(contains(log(), "orphan confirmed, breaking inner-poll loop")) << log();
    EXPECT_TRUE(contains(log(), "[ECHO-FIRE] orphan-path: spawning _echo-commune --force")) << log();
    // The signoff waits in the Psyche's spool, where the next wrapper drops it unread.
    const auto rows = peek_all(psyche, talvery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(rows->front().body.starts_with(R"(<EVENT type="init_signoff")")) << rows->front().body;
    expect_nothing_versioned();
}

// A newer executable installed where the host's plugin registry points: the wrapper hands the
// agent to a wrapper of that executable, which goes on serving the same session.
TEST_F(LiveWithoutGitTest, TheWrapperHandsOverToANewerInstallationThatServesOn) {
    const fs::path install = home.root() / "install";
    const fs::path target = install / fs::path(TALVO_BIN).filename();
    fs::create_directories(install);
    fs::copy_file(TALVO_BIN, target);
    nlohmann::ordered_json registry;
    registry["plugins"]["qel@orrin"] = nlohmann::ordered_json::array({{{"installPath", path_to_utf8(install)}}});
    write_text(home.root() / "user" / ".claude" / "plugins" / "installed_plugins.json", registry.dump());
    const auto started = run({"live", "start", "alpha", "--period", "0"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto log = [] { return read_text(wrapper_log_path("alpha")); };
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(wait_until([&] {
        successor = running_wrapper_pid("alpha");
        return successor && process_runs_program(static_cast<int>(*successor), install);
    })) << log();
    EXPECT_TRUE(contains(log(), fmt::format("HANDOFF wrapper: new pid={}, exiting", *successor))) << log();
    expect_serving("words for the successor");
    const auto calls = fake.calls();
    ASSERT_GE(calls.size(), 2u);
    const auto& resumed = calls.back().argv;
    const auto at = std::find(resumed.begin(), resumed.end(), "--resume");
    ASSERT_NE(at, resumed.end());
    ASSERT_NE(at + 1, resumed.end());
    EXPECT_EQ(*(at + 1), fresh_sessions().at(0));

    EXPECT_EQ(run({"live", "stop", "alpha"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(*successor); }));
    expect_nothing_versioned();
}

}  // namespace
