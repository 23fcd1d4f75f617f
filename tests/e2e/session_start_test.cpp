// `plugin-session-start` run as the built program under the fake host, in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/fabric/spool.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Feeds the session start hook JSON on its standard input and checks what it leaves behind: lines
// in the env file, context on standard output, notes on standard error, and changed records or
// spooled messages. host_perch() stores only a template and remembers its id; run() hands all
// remembered templates to the fake host, which fills them into the info files. Perches therefore
// have to be prepared before run(), and a second run() in the same test writes their records
// afresh. With no settings file in the temporary home, the hook notes that it skips the sync, so
// that line turns up in many expectations.
constexpr std::string_view PRIOR = "12345678-1234-1234-1234-123456789012";

class SessionStartTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir work;
    fs::path repo = work.path() / "repo";
    fs::path env_file = work.path() / "env.sh";

    void SetUp() override { fs::create_directories(repo); }

    // A perch record whose parent_pid is filled in with the host's pid just before the hook runs.
    void host_perch(const std::string& id, PerchState state, const std::string& session) {
        // 4000000000 fits the unsigned 32-bit field and serves as a mark that can be found again
        // in the finished JSON.
        PerchRecord info = PerchRecord::create(id, "listen", 1, session, state, 4000000000u, repo.string());
        std::string text = perch_record_text(info);
        const auto at = text.find("4000000000");
        // Ten is the number of digits in the mark: "parent_pid":4000000000 becomes
        // "parent_pid":HOSTPID. The first match is taken, so no earlier field may hold the same
        // digits.
        text.replace(at, 10, "HOSTPID");
        fs::create_directories(perch_dir(id));
        // The template lies outside the perch folder, so the perch has no info file until the host
        // writes it.
        test::write_text(work.path() / (id + ".template"), text);
        test::write_text(ready_file(id), "");
        templates.push_back(id);
    }

    // Runs the hook as a child of the fake host; the host's own first line is cut off.
    RunResult run(const std::string& input, std::map<std::string, std::optional<std::string>> env = {},
                  const std::string& program = TALVO_BIN) {
        // emplace keeps an entry that is already there, so a test may pass its own
        // CLAUDE_ENV_FILE.
        env.emplace("CLAUDE_ENV_FILE", env_file.string());
        test::RunOptions options = test::talvo_env(env);
        options.stdin_text = input;
        options.cwd = repo;
        std::vector<std::pair<fs::path, fs::path>> fills;
        for (const auto& id : templates) fills.emplace_back(work.path() / (id + ".template"), info_file(id));
        const test::HostRun result = test::run_under_host(program, {"plugin-session-start"}, fills, options);
        EXPECT_GE(result.host_pid, 0) << result.out;
        return result;
    }

    // A file that was not written reads as empty, so the comparisons need no separate check that
    // it exists.
    std::string env_text() const { return fs::exists(env_file) ? test::read_text(env_file) : ""; }
    // The path goes between double quotes as it is; a caller whose path holds characters special
    // to a shell has to escape them first.
    static std::string exports(const std::string& path) {
        return "export TALVO=\"" + path + "\"\nexport LIVE=\"" + path + " live\"\n";
    }
    // The program's path as the lines give it: Windows separators as "/".
    static std::string program_text(const fs::path& program) {
        // canonical() resolves links and throws if the program does not exist, so a copied program
        // has to be in place before this is called.
        std::string text = fs::canonical(program).string();
        if (test::on_windows()) std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }

    // Ids of the perches to fill in. The list only grows during a test, so every run() restores
    // each of these records.
    std::vector<std::string> templates;
};

TEST_F(SessionStartTest, EmptyInputWritesOnlyTheProgramLines) {
    // No session id means no TALVO_SESSION_ID line, and no source means no picker.
    const RunResult r = run("");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(env_text(), exports(program_text(TALVO_BIN)));
    EXPECT_EQ(r.out, "");
}

// On Linux a backslash is a character of a file name, never a separator: the path is written as
// it is, with the backslash escaped for the shell.
TEST_F(SessionStartTest, AProgramPathHoldingABackslashIsWrittenAsItIs) {
    SKIP_ON_WINDOWS("a backslash is a separator there");
    const fs::path odd = work.path() / "odd\\dir";
    fs::create_directories(odd);
    const fs::path program = odd / "talvo";
    fs::copy_file(TALVO_BIN, program);
    const RunResult r = run("", {}, program.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string escaped;
    for (const char c : fs::canonical(program).string()) {
        // Between double quotes a shell reads two backslashes as one, so odd\dir has to appear as
        // odd\\dir.
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(env_text(), exports(escaped));
}

TEST_F(SessionStartTest, PlainStartupOffersThePicker) {
    const RunResult r = run(R"({"session_id":"sess-1","source":"startup"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(env_text(), exports(program_text(TALVO_BIN)) + "export TALVO_SESSION_ID=\"sess-1\"\n");
    EXPECT_EQ(r.err, "[talvo] settings.json sync: file missing, skipping\n");
    // The context is a JSON string, so its quotes and line feeds are expected as backslash
    // sequences, which the raw literal spells out unchanged.
    ASSERT_TRUE(r.out.starts_with(R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<qel-live-auto-pick>\n{\"kind\":\"prompt-new\")"))
        << r.out;
    EXPECT_NE(r.out.find("repo-bug-handler"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("</qel-live-auto-pick>\"}}\n")) << r.out;
    // The one line feed is the one that ends the output; those within the context stay escaped.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(SessionStartTest, GatesKeepThePickerAway) {
    const std::string startup = R"({"source":"startup"})";
    // Five rows close the gate through a variable, three of them with an empty value, so being set
    // is what counts. An empty agent_type works the same way. The remaining rows show that the
    // source must be exactly startup, in lower case.
    struct Case {
        std::string name;
        std::string input;
        std::map<std::string, std::optional<std::string>> env;
    } cases[] = {
        {"handoff child", startup, {{"TALVO_HANDOFF_CHILD", ""}}},
        {"trampoline guard", startup, {{"QEL_TRAMPOLINE_GUARD", "1"}}},
        {"echo commune", startup, {{"TALVO_ECHO_COMMUNE", ""}}},
        {"skip resume", startup, {{"TALVO_SKIP_RESUME", "1"}}},
        {"team", startup, {{"CLAUDE_CODE_TEAM_NAME", ""}}},
        {"agent type", R"({"source":"startup","agent_type":""})", {}},
        {"resume", R"({"source":"resume"})", {}},
        {"upper case", R"({"source":"Startup"})", {}},
        {"no source", R"({"session_id":"s"})", {}},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.input, c.env);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The hook still reaches the settings sync; the gates hold back the picker, not the rest
        // of its work.
        EXPECT_EQ(r.err, "[talvo] settings.json sync: file missing, skipping\n") << c.name;
    }
}

TEST_F(SessionStartTest, ClearReorientsAndAsksTheLivePsycheToDistil) {
    host_perch("alpha", PerchState::Live, std::string(PRIOR));
    const RunResult r = run(R"({"session_id":"new-uuid","source":"clear"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vortana-reorientation id=\"alpha\" live=\"true\">)"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // The record moves on to the new session while the message below names the old one, so the old
    // id has to be taken before the record is overwritten.
    EXPECT_EQ(parse_perch_record(test::read_text(info_file("alpha")))->session_id, "new-uuid");
    // No Psyche is running here, so the message stays in the spool where it can be looked at.
    const auto rows = peek_all("alpha-psyche", talvery_dir());
    ASSERT_TRUE(rows && rows->size() == 1);
    const std::string body = "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(PRIOR) +
                             " forward_to_self=true source=clear";
    EXPECT_EQ(rows->front().body, body);
    EXPECT_EQ(rows->front().from_id, "alpha");
    // Checks the other end as well: the same body inside an event envelope parses back into the
    // session, the forward flag and the source.
    EXPECT_EQ(parse_fire_echo_commune_now("<EVENT type=\"msg\" from=\"alpha\">" + body + "</EVENT>"),
              (FireEchoCommuneNow{std::string(PRIOR), true, "clear"}));
}

TEST_F(SessionStartTest, ClearWithoutALivePerchOrAUuidSendsNothing) {
    host_perch("beta", PerchState::Listener, std::string(PRIOR));
    host_perch("gamma", PerchState::Live, "not-a-uuid");
    RunResult r = run(R"({"session_id":"n","source":"compact"})");
    // The literal stands for live=\"false\", the quotes being escaped once more by the JSON around
    // them.
    EXPECT_NE(r.out.find("live=\\\"false\\\""), std::string::npos) << r.out;
    // A spool that cannot be read or does not exist counts as empty here.
    EXPECT_FALSE(peek_all("beta-psyche", talvery_dir()).value_or(std::vector<SpooledMessage>{}).size());
}

TEST_F(SessionStartTest, MalformedPriorSessionIsReported) {
    // The perch is live, so the session id that is no UUID is the only thing that stops the
    // message.
    host_perch("gamma", PerchState::Live, "not-a-uuid");
    const RunResult r = run(R"({"session_id":"n","source":"clear"})");
    EXPECT_NE(r.err.find("[FIRE-EC] malformed prior_session, skipping\n"), std::string::npos) << r.err;
    EXPECT_FALSE(peek_all("gamma-psyche", talvery_dir()).value_or(std::vector<SpooledMessage>{}).size());
}

// A perch directory others may write into: the session is told why, on what it takes as context,
// and starts all the same with its program lines; nothing of the home is read or written.
TEST_F(SessionStartTest, AHomeItCannotUseIsReportedToTheSessionAndTheHookSucceeds) {
    SKIP_ON_WINDOWS("folders carry no POSIX owner or mode bits");
    host_perch("alpha", PerchState::Live, std::string(PRIOR));
    // Mode 0777 lets group and others write, which is what the refusal names. It is set after
    // host_perch() because that call creates the folder.
    fs::permissions(talvery_dir(), fs::perms::all);
    for (const std::string source : {"startup", "clear"}) {
        SCOPED_TRACE(source);
        // Each round has to start without an env file, or the lines of the first would still stand
        // there in the second. Removing a missing file is no error.
        fs::remove(env_file);
        const RunResult r = run(R"({"session_id":"new-uuid","source":")" + source + R"("})");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Here the output is plain text and not the JSON of the other tests, and it is the same
        // for both sources.
        EXPECT_TRUE(r.out.starts_with("<talvo_home_refused>\ntalvo cannot use its home folder: UNSAFE_FOLDER: " +
                                      talvery_dir().string() + " can be written by other users\n"))
            << r.out;
        EXPECT_TRUE(r.out.ends_with("until it is put right.\n</talvo_home_refused>\n")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
        EXPECT_EQ(r.err, "[talvo] settings.json sync: file missing, skipping\n");
        EXPECT_EQ(env_text(), exports(program_text(TALVO_BIN)) + "export TALVO_SESSION_ID=\"new-uuid\"\n");
        // The host filled the record in again just before this run, so finding PRIOR shows that
        // the hook left it alone, even for clear.
        EXPECT_EQ(parse_perch_record(test::read_text(info_file("alpha")))->session_id, PRIOR);
        EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
    }
}

TEST_F(SessionStartTest, AnExecutablePathWithShellTextRunsNothingWhenSourced) {
    // Windows file names cannot hold a double quote.
    const fs::path odd = work.path() / (test::on_windows() ? "a $(touch pwned) `touch pwned2`"
                                                            : "a $(touch pwned) `touch pwned2` \"q\"");
    fs::create_directories(odd);
    const fs::path program = odd / test::exe_name("talvo");
    fs::copy_file(TALVO_BIN, program);
    const RunResult r = run("", {}, program.string());
    EXPECT_EQ(r.exit_code, 0);
    if (test::on_windows()) {
        // No shell to source the file with here: the lines must quote every character a shell
        // would act on.
        std::string quoted;
        for (const char c : program_text(program)) {
            // These four characters keep a meaning between double quotes, so each gets a
            // backslash: $(touch pwned) becomes \$(touch pwned).
            if (c == '$' || c == '`' || c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        EXPECT_EQ(env_text(), exports(quoted));
        return;
    }
    // The word after the script becomes $0 and the env file $1, so the file's path is not itself
    // parsed as script. printf adds no line feed, which lets the output be compared exactly. The
    // working folder is where a touch that did run would leave its file.
    const RunResult sh = test::run_program("/bin/sh", {"-c", ". \"$1\" && printf %s \"$TALVO\"", "sh", env_file.string()},
                                           {.cwd = work.path()});
    EXPECT_EQ(sh.out, program.string());
    EXPECT_FALSE(fs::exists(work.path() / "pwned"));
    EXPECT_FALSE(fs::exists(work.path() / "pwned2"));
}

TEST_F(SessionStartTest, TrampolineMovesToTheNewestInstalledVersion) {
    const fs::path cache = work.path() / "cache";
    const std::string exe_file = test::exe_name("talvo");
    for (const std::string v : {"1.2.3", "1.2.10", "1.3.0", "9.0.0", "1.2", "1.2.3.4"}) {
        fs::create_directories(cache / v);
        fs::copy_file(TALVO_BIN, cache / v / exe_file);
    }
    test::write_text(cache / "9.0.0" / ".orphaned_at", "");
    fs::create_directories(cache / "2.0.0" / exe_file);
    test::write_text(cache / "1.3.0" / "hooks" / "hooks.json", "{\"new\":true}\n");
    // Taken before the run, since the backfill is to replace this file.
    const auto size_before = fs::file_size(cache / "1.2.3" / exe_file);
    // Make the newer copy differ so the backfill shows.
    { std::ofstream out(cache / "1.3.0" / exe_file, std::ios::app | std::ios::binary); out << "X"; }
    test::write_text(env_file, "export TALVO_SESSION_ID=\"keep\"\n");
    const RunResult r = run("", {}, (cache / "1.2.3" / exe_file).string());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("[talvo] version trampoline: upgrading from 1.2.3 to 1.3.0\n"), std::string::npos) << r.err;
    // The line already in the file stays in front, and the new lines name the 1.3.0 program
    // although the one in 1.2.3 was started.
    EXPECT_EQ(env_text(), "export TALVO_SESSION_ID=\"keep\"\n" + exports(program_text(cache / "1.3.0" / exe_file)));
    EXPECT_EQ(test::read_text(cache / "1.2.3" / "hooks" / "hooks.json"), "{\"new\":true}\n");
    if (test::on_windows())
        GTEST_SKIP() << "on Windows the running program's own file cannot be replaced (the backfill of the binary "
                        "reports that and the rest goes on): " << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    // The one byte more is the X appended to the newer copy, so the old folder now holds that
    // copy.
    EXPECT_EQ(fs::file_size(cache / "1.2.3" / exe_file), size_before + 1);
}

TEST_F(SessionStartTest, SettingsSyncKeepsOrderAndIsSilentOnceInSync) {
    const fs::path settings = home.root() / "user" / ".claude" / "settings.json";
    // Where links can be made the settings file is one, which the sync writes through.
    const bool linked = !test::on_windows();
    const fs::path real = linked ? work.path() / "real-settings.json" : settings;
    // The one-line env object comes back spread over several lines, with permissions still before
    // env and X still before the two added keys.
    test::write_text(real, "{\n  \"permissions\": {},\n  \"env\": {\"X\": \"1\"}\n}\n");
    fs::create_directories(settings.parent_path());
    if (linked) fs::create_symlink(real, settings);
    const std::string exe = program_text(TALVO_BIN);
    RunResult r = run("");
    EXPECT_EQ(r.err, "[talvo] synced settings.json env: TALVO=" + exe + " LIVE=" + exe + " live\n");
    const std::string after = test::read_text(real);
    EXPECT_EQ(after, "{\n  \"permissions\": {},\n  \"env\": {\n    \"X\": \"1\",\n    \"TALVO\": \"" + exe +
                         "\",\n    \"LIVE\": \"" + exe + " live\"\n  }\n}\n");
    // Writing a new file over the link would give the right text at this path but leave the real
    // file unchanged and the link gone.
    EXPECT_EQ(fs::is_symlink(settings), linked);
    r = run("");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_text(real), after);

    // An array is valid JSON but not the object the sync needs; it gets the same message and is
    // left as it is.
    test::write_text(real, "[1]");
    r = run("");
    EXPECT_EQ(r.err, "[talvo] settings.json sync: malformed JSON, skipping\n");
    EXPECT_EQ(test::read_text(real), "[1]");
}

TEST(LivePickSpecTest, ResolveRefusesAnInvalidName) {
    test::TempHome home;
    const RunResult r = test::run_talvo({"live", "pick-spec", "--resolve", "../etc/passwd"});
    // A refused name is an answer, not a failure of the command: the error travels in the JSON and
    // the status stays 0.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, R"x({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})x"
                     "\n");
}

}  // namespace
}  // namespace talvo
