// `_echo-commune` run as the built program with the fake `claude` on PATH, real git (where it can
// run) and a Self perch whose recorded cwd is a repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/base/time_texts.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Runs the built `_echo-commune` command against a temporary home and checks what it leaves
// behind: log text, the arguments and prompt `claude` received, spooled briefs, the cursor file
// and leftover excerpts. The fixture prepares one agent, `alpha`, with a perch record, a
// three-line transcript, context files and an id list, and scripts a fake `claude` that answers
// with two briefs. A test changes one part of that setup, starts the command through `run` or as a
// background process, then reads the results back through the fixture's helpers. The timestamp of
// the last transcript line ties the setup to the cursor checks.
constexpr std::string_view UUID = "0123abcd-1111-4222-8333-444455556666";
const std::string NEWEST = "2024-04-20T08:00:03Z";

// The text is pasted in unquoted, so it must already be a JSON value. Callers pass a JSON string
// whose content is itself JSON, which is why the quotes around `briefs` are escaped inside it.
std::string reply_with(const std::string& result_json_text) {
    return R"({"type":"result","subtype":"success","is_error":false,"result":)" + result_json_text + "}";
}

class EchoCommuneE2ETest : public ::testing::Test {
protected:
    // Declared before `repo`, whose initializer calls `home.root()`; members are initialized in
    // declaration order.
    test::GitHome home;
    test::FakeClaude fake;
    fs::path repo = home.root() / "webapp";
    fs::path transcript;

    void SetUp() override {
        // The commit subject reappears as `head_subject` in `stamp_tail()`, so the two texts must
        // change together.
        test::make_repo_if_git(repo, "feat: stuff");
        // The record ties `alpha` to the session id the tests pass and to the repository as its
        // working folder; the folder's name, `webapp`, is the project the stamps are expected to
        // carry.
        test::write_text(info_file("alpha"), perch_record_text(PerchRecord::create("alpha", "live", 4242, std::string(UUID),
                                                                              PerchState::Live, std::nullopt,
                                                                              repo.string())));
        transcript = claude_projects_root().value() / encode_project_path(repo) / (std::string(UUID) + ".jsonl");
        // Three entries, of which the runs are expected to report `lines=2 unreadable=0`: the user
        // text and the closing assistant text count, while the entry holding nothing but a
        // `tool_use` is readable yet not kept. The last entry carries the newest time, which the
        // cursor must reach.
        test::write_text(transcript,
                         R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":"fix the login"}})"
                         "\n"
                         R"({"type":"assistant","timestamp":"2024-04-20T08:00:02Z","message":{"content":[{"type":"tool_use","id":"t"}]}})"
                         "\n"
                         R"({"type":"assistant","timestamp":")" +
                             NEWEST + R"(","message":{"content":[{"type":"text","text":"done"}]}})" + "\n");
        test::write_text(agent_worktree_path("alpha") / "live_context.md", "LIVE BODY\n");
        test::write_text(project_worktree_path("webapp") / "alpha.md", "PROJECT BODY\n");
        // Both agents start with the same old stamp, so a changed one shows who was touched.
        // `last_used` names `beta`, so a run for `alpha` that overwrote it would be noticed.
        test::write_text(repo / ".claude" / "LIVE_AGENT_IDS.json",
                         R"({"version":2,"ids":[{"id":"alpha","last_active":"2000-01-01T00:00:00Z"},)"
                         R"({"id":"beta","last_active":"2000-01-01T00:00:00Z"}],"last_used":"beta"})");
        // Default answer for the tests that script nothing else: two briefs, whose order the
        // delivery check relies on.
        fake.script("default", "out", reply_with(R"("{\"briefs\": [\"first\", \"second\"]}")"));
    }

    test::RunOptions run_options(const std::optional<std::string>& path = std::nullopt) const {
        auto env = fake.env();
        // A given path replaces the fake's whole PATH rather than extending it, so the caller must
        // supply every folder the run needs.
        if (path) env["PATH"] = *path;
        // Planted so that a test can prove the variable is not handed on to `claude`.
        env["TALVO_SESSION_ID"] = "outer-session";
        test::RunOptions options = test::talvo_env(env);
        options.cwd = repo;
        return options;
    }

    test::RunResult run(const std::vector<std::string>& words, const std::optional<std::string>& path = std::nullopt) {
        std::vector<std::string> args{"_echo-commune"};
        args.insert(args.end(), words.begin(), words.end());
        return test::run_talvo(args, run_options(path));
    }
    // Compared as a whole vector, so order and word boundaries count: the tool list is one
    // argument despite its spaces. The second `--add-dir` is the transcript's folder, which makes
    // this valid only after `SetUp` has assigned `transcript`.
    std::vector<std::string> expected_argv() const {
        return {"-p", "--model", "haiku", "--effort", "low", "--output-format", "json", "--no-session-persistence",
                "--disable-slash-commands", "--allowed-tools",
                "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                tracked_root().string(), "--add-dir", transcript.parent_path().string()};
    }
    // The stamp attributes a brief carries after its machine: the repository's where git runs.
    std::string stamp_tail() const {
        // Without git the branch, hash and subject drop out and `note=` follows the project
        // directly. Both forms stop before the note's opening quote, which the caller appends.
        if (!test::can_run_git()) return " project=\"webapp\" note=";
        return " project=\"webapp\" branch=\"main\" head_sha=\"" + test::git_in(repo, {"rev-parse", "HEAD"}) +
               "\" head_subject=\"feat: stuff\" note=";
    }

    // A spool that cannot be read records a failure and yields an empty list, so a test that
    // expects no messages cannot pass by mistake on a read error.
    static std::vector<SpooledMessage> spooled(const std::string& id) {
        auto rows = peek_all(id, talvery_dir());
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<SpooledMessage>{};
    }
    // An absent file gives `nullopt`, which keeps "the cursor was never written" distinct from any
    // text the file could hold.
    static std::optional<std::string> cursor() {
        const fs::path path = last_commune_epoch_path("alpha");
        if (!fs::exists(path)) return std::nullopt;
        return test::read_text(path);
    }
    // Looks at the direct entries of `tracked_root()` only, without descending. The folder must
    // exist, since `directory_iterator` throws otherwise.
    static std::size_t excerpts_left(std::string_view prefix = "echo-input-") {
        return static_cast<std::size_t>(std::count_if(fs::directory_iterator(tracked_root()), fs::directory_iterator(),
                                                      [prefix](const fs::directory_entry& e) {
                                                          return e.path().filename().string().starts_with(prefix);
                                                      }));
    }
    // The excerpts' lock files and claims.
    static std::size_t locks_left() { return excerpts_left(".echo-"); }
};

// The first call is held so that the kill lands in the middle of a turn. The test then checks that
// the held `claude` ends although only its parent was killed, and that after one more run no
// excerpt or lock file remains.
TEST_F(EchoCommuneE2ETest, ARunKilledDuringItsTurnLeavesNeitherItsProgramNorItsExcerptBehind) {
    // Held until the run has been killed, however slow the machine.
    fake.script("1", "hold", "");
    test::BackgroundProcess killed(TALVO_BIN, {"_echo-commune", std::string(UUID), "alpha", "alpha-psyche"},
                                   run_options());
    // Its program has claimed its call (a program killed before that would leave the call, and
    // its hold, to the next run) and runs.
    ASSERT_TRUE(test::wait_until([&] { return fake.calls().size() == 1 && fake.running().size() == 1; }))
        << killed.err();
    // Proves that the excerpt really was on disk during the turn; without this the zero counted at
    // the end would say nothing.
    EXPECT_EQ(excerpts_left(), 1u);
    ASSERT_TRUE(test::kill_process(killed.pid()));
    killed.wait();
    EXPECT_TRUE(test::wait_until([&] { return fake.running().empty(); }, 10000)) << "its claude ran on";

    // The hold was used up by the killed run, so this one gets the default answer and can finish.
    const auto next = run({std::string(UUID), "alpha", "alpha-psyche"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(excerpts_left(), 0u);
    EXPECT_EQ(locks_left(), 0u);
}

TEST_F(EchoCommuneE2ETest, DistilsTheSessionForThePsycheAndTheSelf) {
    const auto result = run({"--forward-to-self", std::string(UUID), "alpha", "alpha-psyche"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("[ECHO] excerpt bytes="), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" lines=2 unreadable=0 source=ok\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[ECHO] dispatched 2 briefs (forward_to_self=true)\n"), std::string::npos) << result.err;

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.name, "claude");
    EXPECT_EQ(call.argv, expected_argv());
    // Compared in canonical form, because a process may report its working folder with symbolic
    // links resolved.
    EXPECT_EQ(call.cwd, fs::canonical(tracked_root()).string());
    // `count` is asked first because `at` throws on a missing key; an unset variable then shows up
    // as a plain mismatch with "1".
    EXPECT_EQ(call.env.count("TALVO_ECHO_COMMUNE") ? call.env.at("TALVO_ECHO_COMMUNE") : "", "1");
    EXPECT_FALSE(call.env.contains("TALVO_SESSION_ID"));
    EXPECT_NE(call.stdin_text.find("CURRENT_LIVE_CONTEXT:\nLIVE BODY\n"), std::string::npos) << call.stdin_text;
    EXPECT_NE(call.stdin_text.find("CURRENT_PROJECT_CONTEXT (name=webapp):\nPROJECT BODY\n"), std::string::npos);
    // Only the beginning of the excerpt's path is matched, as the rest of its name is not known
    // here.
    EXPECT_NE(call.stdin_text.find((tracked_root() / "echo-input-").string()), std::string::npos);
    EXPECT_NE(call.stdin_text.find("{\"briefs\""), std::string::npos);

    const auto psyche = spooled("alpha-psyche");
    const auto self = spooled("alpha");
    ASSERT_EQ(psyche.size(), 2u);
    ASSERT_EQ(self.size(), 2u);
    const std::string opening = "<EVENT type=\"echo_commune\" from=\"alpha-psyche\" timestamp=\"";
    const std::string tail = stamp_tail();
    // Message order must follow the order in the reply: index 0 is "first", index 1 is "second".
    // The Self gets the same body as the Psyche; the rows differ in `from_id`, empty for the
    // Psyche and `alpha-psyche` for the Self.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string brief = i == 0 ? "first" : "second";
        EXPECT_EQ(psyche[i].from_id, "");
        EXPECT_EQ(self[i].from_id, "alpha-psyche");
        EXPECT_EQ(self[i].body, psyche[i].body);
        const std::string& body = psyche[i].body;
        EXPECT_TRUE(body.starts_with(opening)) << body;
        EXPECT_NE(body.find("\" machine=\""), std::string::npos) << body;
        EXPECT_NE(body.find(tail + "\"Echo commune brief — auto-fired\">" + brief + "</EVENT>"), std::string::npos)
            << body;
    }

    // The cursor is the time of the newest transcript entry, not the time of the run, so entries
    // written later still fall after it.
    EXPECT_EQ(cursor(), std::to_string(*parse_rfc3339(NEWEST)));
    EXPECT_EQ(excerpts_left(), 0u);
    EXPECT_EQ(locks_left(), 0u);
    const auto ids = agent_ids::read_from(repo / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids.last_used, "beta");
    ASSERT_EQ(ids.ids.size(), 2u);
    EXPECT_NE(ids.ids[0].last_active, "2000-01-01T00:00:00Z");
    EXPECT_EQ(ids.ids[1].last_active, "2000-01-01T00:00:00Z");

    // The window is distilled: the next run finds no kept line and starts no `claude`.
    const auto again = run({std::string(UUID), "alpha", "alpha-psyche"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("lines=0 unreadable=0 source=ok"), std::string::npos) << again.err;
    // Still the one call from the first run.
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(cursor(), std::to_string(*parse_rfc3339(NEWEST)));
}

TEST_F(EchoCommuneE2ETest, WithGitMissingTheBriefsCarryMachineAndProjectOnly) {
    const auto result =
        run({std::string(UUID), "alpha", "alpha-psyche"}, test::FakeClaude::path_with_fake_without_git());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(test::count_of(result.err, "WARNING: git not found; stamping machine+project only\n"), 1u) << result.err;
    // The shorter text also matches the warning counted above, so one match here means that no
    // other git warning was printed.
    EXPECT_EQ(test::count_of(result.err, "WARNING: git"), 1u) << result.err;
    const auto psyche = spooled("alpha-psyche");
    ASSERT_EQ(psyche.size(), 2u);
    for (const auto& row : psyche) {
        // `note` directly after `project` shows that no branch or commit attribute was written
        // between them.
        EXPECT_NE(row.body.find("\" project=\"webapp\" note=\"Echo commune brief — auto-fired\">"), std::string::npos)
            << row.body;
    }
    EXPECT_EQ(cursor(), std::to_string(*parse_rfc3339(NEWEST)));
    EXPECT_FALSE(fs::exists(seed_path() / "HEAD"));
}

TEST_F(EchoCommuneE2ETest, AModelProgramInstalledAsALauncherScriptGetsItsArgumentsAndPrompt) {
    // `claude` is found along PATH only as a script that runs the fake (a batch script on Windows).
    const test::TempDir launchers;
    test::write_launcher(launchers.path(), "claude", test::FakeClaude::bin_dir() / test::exe_name("claude"));
    // `getenv` returns null when PATH is unset, and building a string from null is undefined,
    // hence the fallback to empty text below.
    const char* path = std::getenv("PATH");
    const auto result = run({std::string(UUID), "alpha", "alpha-psyche"},
                            launchers.path().string() + test::path_list_separator() + (path ? path : ""));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Spaces, parentheses and asterisks in the tool list, such as `Bash(git log:*)`, must come
    // through the launcher script unchanged.
    EXPECT_EQ(calls[0].argv, expected_argv());
    EXPECT_NE(calls[0].stdin_text.find("CURRENT_LIVE_CONTEXT:\nLIVE BODY\n"), std::string::npos) << calls[0].stdin_text;
    EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
}

TEST_F(EchoCommuneE2ETest, WithoutTheFlagOnlyThePsycheHearsAndForceIsOnlyLogged) {
    const auto result = run({std::string(UUID), "alpha", "alpha-psyche", "--force"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("[ECHO] --force"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(forward_to_self=false)"), std::string::npos) << result.err;
    EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
    EXPECT_TRUE(spooled("alpha").empty());
}

// A missing transcript is not an error: the run exits 0 and logs `source=missing`, but calls no
// model, delivers nothing and writes no cursor.
TEST_F(EchoCommuneE2ETest, AMissingTranscriptStartsNothingAndLeavesTheCursor) {
    fs::remove(transcript);
    const auto result = run({"--forward-to-self", std::string(UUID), "alpha", "alpha-psyche"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("[ECHO] excerpt bytes=0 lines=0 unreadable=0 source=missing"), std::string::npos)
        << result.err;
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(cursor(), std::nullopt);
    EXPECT_TRUE(spooled("alpha-psyche").empty());
    EXPECT_EQ(excerpts_left(), 0u);
}

TEST_F(EchoCommuneE2ETest, RefusedWordsStartNothing) {
    // One bad word for each position: session, agent, Psyche. In the second case `--` ends the
    // options, so `--forward-to-self` is taken as the session id and refused.
    const std::vector<std::string> cases[] = {
        {"../../x", "alpha", "alpha-psyche"},
        {"--", "--forward-to-self", "alpha", "alpha-psyche"},
        {std::string(UUID), "../x", "alpha-psyche"},
        {std::string(UUID), "alpha", "../alpha-psyche"},
    };
    for (const auto& words : cases) {
        const auto result = run(words);
        EXPECT_EQ(result.exit_code, 1) << words[0];
        // The refusal must be the first thing printed, ahead of any `[ECHO]` line.
        EXPECT_TRUE(result.err.starts_with("INVALID_ID: ")) << result.err;
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(cursor(), std::nullopt);
    // No lock file means the words were refused before the lock was taken.
    EXPECT_FALSE(fs::exists(perch_dir("alpha") / ".echo-commune.lock"));
    EXPECT_TRUE(spooled("alpha-psyche").empty());
}

TEST_F(EchoCommuneE2ETest, AnAgentWithoutAPerchFolderStartsNothing) {
    const auto result = run({std::string(UUID), "ghost", "ghost-psyche"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("[ECHO] cannot take "), std::string::npos) << result.err;
    // The failed run must not create the folder it missed.
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(EchoCommuneE2ETest, AFailingClaudeDeliversNothingAndLeavesTheWindowForTheNextRun) {
    struct Case {
        std::string out;
        std::string exit;
    };
    // In order: a failing exit with no output, a good reply spoiled by exit code 3, a reply marked
    // `is_error` despite exit 0, text that is not JSON, and a reply without `result`. Exit code
    // and reply must both be good for a brief to count.
    const Case cases[] = {
        {"", "1"},
        {reply_with(R"("{\"briefs\": [\"first\"]}")"), "3"},
        {R"({"type":"result","is_error":true,"result":"{\"briefs\": [\"first\"]}"})", "0"},
        {"not json at all", "0"},
        {R"({"type":"result","is_error":false})", "0"},
    };
    for (const auto& c : cases) {
        fake.script("default", "out", c.out);
        fake.script("default", "exit", c.exit);
        const auto result = run({"--forward-to-self", std::string(UUID), "alpha", "alpha-psyche"});
        EXPECT_EQ(result.exit_code, 1) << c.out << "\n" << result.err;
        // Two lines again in every round: an earlier failure has not used up the window.
        EXPECT_NE(result.err.find(" lines=2 unreadable=0 source=ok"), std::string::npos) << result.err;
        EXPECT_EQ(cursor(), std::nullopt) << c.out;
    }
    // One call per case, so a failed answer is not retried within the run.
    EXPECT_EQ(fake.calls().size(), std::size(cases));
    EXPECT_TRUE(spooled("alpha-psyche").empty());
    EXPECT_TRUE(spooled("alpha").empty());
    EXPECT_EQ(excerpts_left(), 0u);
    EXPECT_EQ(agent_ids::read_from(repo / ".claude" / "LIVE_AGENT_IDS.json").ids[0].last_active, "2000-01-01T00:00:00Z");

    // Once `claude` answers, the same window is distilled and delivered, and the cursor moves.
    fake.script("default", "out", reply_with(R"("{\"briefs\": [\"first\"]}")"));
    fake.script("default", "exit", "0");
    const auto result = run({std::string(UUID), "alpha", "alpha-psyche"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find(" lines=2 unreadable=0 source=ok"), std::string::npos) << result.err;
    // Exactly one message: the "first" briefs inside the two rejected replies were not kept for
    // later delivery.
    EXPECT_EQ(spooled("alpha-psyche").size(), 1u);
    EXPECT_EQ(cursor(), std::to_string(*parse_rfc3339(NEWEST)));
}

TEST_F(EchoCommuneE2ETest, ABriefThatCannotBeDeliveredLeavesTheCursor) {
    // The Psyche's spool cannot be opened: a folder stands in its place.
    fs::create_directories(perch_dir("alpha-psyche") / "spool.db");
    const auto result = run({std::string(UUID), "alpha", "alpha-psyche"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("[ECHO] delivery to alpha-psyche failed: "), std::string::npos) << result.err;
    // `claude` answered normally here, so this pins the order: the cursor may move only after
    // delivery, or the undelivered window would be skipped by the next run.
    EXPECT_EQ(cursor(), std::nullopt);
}

}  // namespace
}  // namespace talvo
