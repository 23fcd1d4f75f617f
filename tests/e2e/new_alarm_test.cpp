// `new-alarm` end to end: the stored list file, the body sources and the time forms.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/path_text.hpp"
#include "test_support.hpp"

using namespace talvo::test;

namespace {

// Runs the built program's alarm command and reads back the JSON list it keeps in a temporary
// home. A call turns its time into epoch seconds, takes the message from the words, a file or
// standard input, and adds an entry to the agent's list, so several calls gather in one file. The
// tests search or compare that file's text, also after concurrent calls and after an unreadable
// list. Refused calls are checked by exit status 1 and their error text.
class NewAlarmTest : public ::testing::Test {
protected:
    fs::path list() const { return m_home.home() / "pulses" / "me.json"; }
    TempHome m_home;
};

TEST_F(NewAlarmTest, TwoAlarmsGiveThePrettyListFileAndNoTemporaryFile) {
    ASSERT_EQ(run_talvo({"new-alarm", "me", "2030-01-02T03:04:05Z", "first", "one"}).exit_code, 0);
    // Words after the first message word belong to the message, even those that begin with "-".
    auto second = run_talvo({"new-alarm", "me", "2030-01-02T03:04:05+01:00", "remind", "--message-file", "f", "-x"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The first time is 1893553445 in epoch seconds. The second is the same clock time at +01:00,
    // which is 3600 seconds earlier: 1893549845. The earlier alarm still stands second, so the
    // list keeps the order of the calls and is not sorted by time.
    EXPECT_EQ(read_text(list()),
              "[\n  {\n    \"epoch\": 1893553445,\n    \"message\": \"first one\"\n  },\n"
              "  {\n    \"epoch\": 1893549845,\n    \"message\": \"remind --message-file f -x\"\n  }\n]");
    for (const auto& entry : fs::directory_iterator(list().parent_path()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(NewAlarmTest, BodySourcesAndTheirErrors) {
    TempDir dir;
    const auto file = dir.path() / "body.txt";
    write_text(file, "from file\n\n");
    RunOptions piped;
    piped.stdin_text = "from stdin\r\n";
    // Both calls get the same piped text, yet the first must store the file's body: a named file
    // wins over standard input. Line ends at the end of either body are dropped, two line feeds
    // from the file and a CR LF from the pipe.
    ASSERT_EQ(run_talvo({"new-alarm", "me", "+30m", "--message-file", file.string()}, piped).exit_code, 0);
    ASSERT_EQ(run_talvo({"new-alarm", "me", "+1h30m"}, piped).exit_code, 0);
    const auto text = read_text(list());
    EXPECT_NE(text.find("\"from file\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"from stdin\""), std::string::npos) << text;

    write_text(file, "\n");
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string error;
    };
    const std::string missing = (dir.path() / "missing").string();
    // Among these refusals, +30 has no unit where +30m would do, and ../me would lead out of the
    // list folder if it were used in a file name.
    for (const Case& c : std::vector<Case>{
             {{"new-alarm", "me", "+5m", "--message-file", file.string()}, "", "NEW-ALARM-INVALID: message file " + file.string() + " is empty"},
             {{"new-alarm", "me", "+5m", "--message-file", missing}, "",
              "NEW-ALARM-INVALID: cannot read message file " + missing + ": No such file or directory"},
             {{"new-alarm", "me", "+5m"}, "\n",
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."},
             {{"new-alarm", "me", "+5m", "/usr/bin/thing"}, "", "NEW-ALARM-INVALID: message looks like a path"},
             {{"new-alarm", "me", "+30", "x"}, "", "unrecognized time spec '+30': expected +Nm, +Nh, or +NhMm"},
             {{"new-alarm", "../me", "+5m", "x"}, "", "INVALID_ID: invalid agent_id '../me'"},
         }) {
        RunOptions options;
        options.stdin_text = c.stdin_text;
        const auto run = run_talvo(c.args, options);
        EXPECT_EQ(run.exit_code, 1) << c.error;
        EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
    EXPECT_FALSE(fs::exists(m_home.home() / "pulses" / "..me.json"));
}

// Text outside ASCII, in the home folder's name, a file's name and the words, arrives unchanged:
// on Windows every one of them crosses from UTF-16 and must not go through the ANSI code page.
TEST_F(NewAlarmTest, TextOutsideAsciiInTheHomeTheFileAndTheWordsArrivesByteExact) {
    const fs::path home = talvo::utf8_to_path(talvo::path_to_utf8(m_home.root()) + "/Zo\xC3\xAB");
    // The literal is split before the e because a hex escape takes in every hex digit that
    // follows, so the e would become part of the escape.
    const fs::path body = talvo::utf8_to_path(talvo::path_to_utf8(m_home.root()) + "/gr\xC3\xBC\xC3\x9F" "e.txt");
    write_text(body, "aus der Datei \xE2\x9C\x93\n");
    // The home folder is not made here, so the first command has to create it under its non-ASCII
    // name.
    const RunOptions in_home = talvo_env({{"QEL_HOME", talvo::path_to_utf8(home)}});
    const auto words = run_talvo({"new-alarm", "me", "2030-01-02T03:04:05Z", "gr\xC3\xBC\xC3\x9F" "e", "\xE2\x9C\x93"}, in_home);
    ASSERT_EQ(words.exit_code, 0) << words.err;
    const auto file = run_talvo({"new-alarm", "me", "2030-01-02T03:04:06Z", "--message-file", talvo::path_to_utf8(body)},
                                in_home);
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const std::string text = read_text(home / "pulses" / "me.json");
    EXPECT_NE(text.find("\"message\": \"gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"message\": \"aus der Datei \xE2\x9C\x93\""), std::string::npos) << text;
}

TEST_F(NewAlarmTest, SixteenConcurrentCallsLeaveSixteenEntries) {
    std::vector<std::thread> callers;
    // The results are sized before the threads start, so a thread writes only its own slot and no
    // lock is needed.
    std::vector<RunResult> runs(16);
    for (int i = 0; i < 16; ++i)
        callers.emplace_back(
            [&runs, i] { runs[i] = run_talvo({"new-alarm", "me", "+10m", "alarm-" + std::to_string(i)}); });
    for (auto& caller : callers) caller.join();
    for (const auto& run : runs) EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto text = read_text(list());
    // The quotes are part of the search, otherwise alarm-1 would also be found inside alarm-10.
    for (int i = 0; i < 16; ++i)
        EXPECT_NE(text.find("\"alarm-" + std::to_string(i) + "\""), std::string::npos) << i << ": " << text;
}

TEST_F(NewAlarmTest, AListThatDoesNotParseIsMovedAsideAndKept) {
    fs::create_directories(list().parent_path());
    // The second text parses as JSON but is no array, and is treated like broken text.
    for (const std::string bad : {"{not json", R"({"epoch":1,"message":"an object, not a list"})"}) {
        write_text(list(), bad);
        const auto run = run_talvo({"new-alarm", "me", "+10m", "fresh"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("moved aside"), std::string::npos) << run.err;
        EXPECT_NE(read_text(list()).find("\"fresh\""), std::string::npos);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(list().parent_path()))
            if (entry.path().filename().string().starts_with("me.json.unreadable-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), bad);
        // Clears the folder for the next round, which again expects exactly one file set aside.
        fs::remove(aside[0]);
    }
}

TEST_F(NewAlarmTest, TheMsysRefusalSaysHowToWordTheMessage) {
    RunOptions piped;
    // The leading slash makes the body look like a path. The same path after the word "see" is
    // accepted at the end of the test, so what counts is how the message begins.
    piped.stdin_text = "/c/Users/me/notes";
    const auto refused = run_talvo({"new-alarm", "me", "+5m"}, piped);
    EXPECT_EQ(refused.exit_code, 1);
    // The same rule holds for every source, so the advice is about the wording, not the source.
    EXPECT_EQ(refused.err.find("--message-file"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("begin the message with a word"), std::string::npos) << refused.err;
    // Following the advice works.
    EXPECT_EQ(run_talvo({"new-alarm", "me", "+5m", "see /c/Users/me/notes"}).exit_code, 0);
}

TEST_F(NewAlarmTest, RelativeAndLocalTimes) {
    ASSERT_EQ(run_talvo({"new-alarm", "me", "+2h", "soon"}).exit_code, 0);
    // Local wall-clock times: one that exists, one skipped by the spring change.
    const RunOptions pacific = talvo_env({{"TZ", "PST8PDT,M3.2.0,M11.1.0"}});
    // The zone is eight hours behind UTC in winter, so noon is 20:00 UTC. Its clocks go forward on
    // the second Sunday in March, 10 March 2030, when 02:00 becomes 03:00; 02:30 does not exist on
    // that day and is refused.
    ASSERT_EQ(run_talvo({"new-alarm", "me", "2030-01-15T12:00:00", "noon"}, pacific).exit_code, 0);
    const auto gap = run_talvo({"new-alarm", "me", "2030-03-10T02:30:00", "never"}, pacific);
    EXPECT_EQ(gap.exit_code, 1);
    EXPECT_EQ(gap.err, "ambiguous local datetime '2030-03-10T02:30:00'\n");
    const auto text = read_text(list());
    EXPECT_NE(text.find("\"epoch\": 1894737600"), std::string::npos) << text;  // 2030-01-15T20:00:00Z
    EXPECT_EQ(text.find("never"), std::string::npos);
}

}  // namespace
