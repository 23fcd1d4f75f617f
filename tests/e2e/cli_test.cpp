/*
 * Runs talvo as a user or a hook would and checks its exit status, both output streams and what it
 * leaves on disk. A temporary home is set up before the first run of each test, and the disk
 * checks look inside it. The expected pattern is status 2 for a usage error, 1 for a home that is
 * refused or cannot be made, and 0 without output for a hook in that same situation.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace talvo::test;
using Args = std::vector<std::string>;

namespace {

std::string join(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Nothing at all was created under the temporary root: no home directory, no user folders.
void expect_untouched(const TempHome& home, const Args& args) {
    // The text after << is evaluated only when the check fails, so the iterator is dereferenced
    // only when the root has an entry to name.
    EXPECT_TRUE(fs::is_empty(home.root())) << join(args) << " created " << fs::directory_iterator(home.root())->path();
}

}  // namespace

// One home serves all the cases, so anything a parse error created would still be there for the
// checks of the later cases.
TEST(CliTest, ParseErrorsUseTheUsageStatusAndStandardErrorOnly) {
    TempHome home;
    // Each of these must be turned down by argument parsing alone. For example, 4294967296 is
    // 2^32, one more than an unsigned 32-bit number can hold, "sned" is no command, and "setup"
    // lacks its id.
    const Args cases[] = {
        {"poll", "x", "--timeout", "-1"},
        {"live", "pulse-wait", "0x10"},
        {"_psyche-wrapper", "a", "1", "4294967296", "s", "1"},
        {"list", "--all", "--offline"},
        {"new-alarm", "a1", "T", "-x", "body"},
        {"sned", "bob"},
        {"live", "timed-pulse", "a", "+1h", "x"},
        {"setup"},
    };
    for (const auto& args : cases) {
        const RunResult run = run_talvo(args);
        EXPECT_EQ(run.exit_code, 2) << join(args);
        EXPECT_EQ(run.out, "") << join(args);
        EXPECT_TRUE(run.err.starts_with("talvo: ")) << join(args) << ": " << run.err;
        EXPECT_NE(run.err.find("Usage: talvo"), std::string::npos) << run.err;
        expect_untouched(home, args);
    }
}

TEST(CliTest, HelpGoesToStandardOutputUnlessItStandsInForARun) {
    TempHome home;
    const RunResult help = run_talvo({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Carrier talvo messaging for Claude Code\n")) << help.out;
    EXPECT_EQ(help.err, "");

    // A run without a command is an error that shows the help: the same text as --help, but on
    // standard error and with status 2. Comparing the two outputs keeps them from drifting apart.
    const RunResult bare = run_talvo({});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, help.out);

    const RunResult live = run_talvo({"live"});
    EXPECT_EQ(live.exit_code, 2);
    EXPECT_EQ(live.out, "");
    EXPECT_EQ(live.err, run_talvo({"live", "--help"}).out);
    EXPECT_NE(live.err.find("Usage: talvo live"), std::string::npos) << live.err;

    const RunResult version = run_talvo({"-V"}, {.env = {{"QEL_OVERRIDE_PKG_VERSION", std::nullopt}}});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "talvo 1.11.8\n");
    EXPECT_EQ(version.err, "");
    // The argument is only a label for the failure text; the check covers all the runs above.
    expect_untouched(home, {"help"});
}

// A home that cannot be named, made or trusted stops a command before it runs, with the fixed text
// and status 1; a hook stays silent and succeeds, and nothing is created anywhere.
TEST(CliTest, AHomeThatCannotBeNamedOrMadeStopsTheCommandWithItsText) {
    TempHome home;
    // A regular file where a folder is wanted: no directory can be made below it or in its place.
    write_text(home.root() / "blocker", "x");
    const std::map<std::string, std::optional<std::string>> no_home = {
        {"QEL_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
        {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt}};
    struct Case {
        const char* name;
        Args args;
        std::map<std::string, std::optional<std::string>> env;
        int exit_code;
        std::string err;
    };
    // The two blocker cases fail at different steps. With QEL_HOME below the file the home itself
    // cannot be made; with QEL_HOME being the file, the error comes one level down, at the talvery
    // directory.
    const Case cases[] = {
        {"no home", {"list"}, no_home, 1, "LOCALAPPDATA or USERPROFILE must be set on Windows\n"},
        {"no home, send", {"send", "bob", "alice"}, no_home, 1,
         "LOCALAPPDATA or USERPROFILE must be set on Windows\n"},
        {"home below a file", {"list"}, {{"QEL_HOME", (home.root() / "blocker" / "home").string()}}, 1,
         "Failed to create QEL_HOME directory\n"},
        {"home is a file", {"list"}, {{"QEL_HOME", (home.root() / "blocker").string()}}, 1,
         "Failed to create talvery directory\n"},
        {"hook without a home", {"hook-idle"}, no_home, 0, ""},
        {"prompt hook without a home", {"hook-prompt"}, no_home, 0, ""},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.env = c.env;
        // One input serves all the cases: it carries the members for either hook, and for send it
        // is merely the message text.
        options.stdin_text = R"({"session_id":"s","notification_type":"idle_prompt","prompt":"hi"})";
        const RunResult run = run_talvo(c.args, options);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(home.root())) left.push_back(entry.path().filename());
        // Exactly one entry is expected, so the unspecified order of the directory iterator does
        // not matter.
        EXPECT_EQ(left, std::vector<fs::path>{"blocker"}) << c.name;
    }
}

namespace {

// Another user who owns the home or one of its fixed folders, or who may write into one, could
// read what is kept there or plant alarms, context and programs of their own: the home is then
// refused before a command runs, a hook shows and writes nothing, and nothing is written anywhere.
TEST(CliTest, AHomeOrFixedFolderOthersCanChangeIsRefusedAndHooksStaySilent) {
    SKIP_ON_WINDOWS("folders carry no POSIX owner or mode bits");
    // The empty path stands for the home itself.
    const std::vector<fs::path> folders = {
        "", "talvery", "psyches", fs::path("psyches") / "tracked", "status", "pulses", "bin", "logs", "suppressions"};
    for (const bool chown_away : {false, true}) {
        for (const auto& folder : folders) {
            const std::string name = (folder.empty() ? std::string("the home") : folder.string()) +
                                     (chown_away ? " of another user" : " open to others");
            SCOPED_TRACE(name);
            // Each combination gets a new home, because a folder spoiled in one round would make
            // the next round fail on the wrong path.
            TempHome home;
            // Setup has to run while the folders are still in order; afterwards it would be
            // refused like the commands below.
            ASSERT_EQ(run_talvo({"setup", "bob"}).exit_code, 0);
            const fs::path unsafe = folder.empty() ? home.home() : home.home() / folder;
            // Setup need not have made each of these folders; one that already exists is left as
            // it is.
            fs::create_directories(unsafe);
            // A due alarm of theirs, which a poll would fire into bob's session.
            write_text(home.home() / "pulses" / "bob.json", R"([{"epoch": 1, "message": "theirs"}])");
            if (!chown_away) {
                // These are mode bits 0777, so the group and others may write as well.
                fs::permissions(unsafe, fs::perms::all);
            } else if (!give_to_another_user(unsafe)) {
                std::printf("skipped %s: only root can give a folder to another user\n", name.c_str());
                // Only this combination is skipped; the rounds with open mode bits came first and
                // need no root.
                continue;
            }

            for (const Args& args : {Args{"setup", "carol"}, Args{"poll", "bob", "--once"}}) {
                const RunResult run = run_talvo(args, {.timeout_ms = 20000});
                EXPECT_EQ(run.exit_code, 1) << join(args);
                // The space after the path pins the exact folder: a message about psyches/tracked
                // does not match when psyches is the one expected.
                EXPECT_TRUE(run.err.starts_with("UNSAFE_FOLDER: " + unsafe.string() + " "))
                    << join(args) << ": " << run.err;
                EXPECT_EQ(run.out.find("theirs"), std::string::npos) << join(args);
            }
            // The refusal must come before the command writes: neither carol's perch nor a
            // registry may appear.
            EXPECT_FALSE(fs::exists(home.home() / "talvery" / "carol"));
            EXPECT_FALSE(fs::exists(home.home() / "talvery" / ".registry"));

            for (const char* hook : {"hook-prompt", "hook-check"}) {
                const RunResult run = run_talvo({hook}, {.stdin_text = R"({"session_id":"s","prompt":"hi"})"});
                EXPECT_EQ(run.exit_code, 0) << hook;
                EXPECT_EQ(run.out, "") << hook;
                EXPECT_EQ(run.err, "") << hook;
            }
            // The hooks report success and print nothing, so a file left behind is the one sign
            // here that a hook did its work after all.
            EXPECT_FALSE(fs::exists(home.home() / ".primer-shown"));
            EXPECT_FALSE(fs::exists(home.home() / "talvery" / ".session-cache"));
        }
    }
}

}  // namespace
