/*
 * Checks how a perch is tied to the process that serves it. One function turns a perch id and its
 * folder into a pair of ids, the perch's own and its agent's. Another takes such a pair with an
 * argument vector and decides whether that command line belongs to a process serving the perch.
 * The tests run both through tables of cases, so no process has to be started, and the pairs for
 * the second are written out by hand.
 */
#include "common/records/perch_process.hpp"

#include <gtest/gtest.h>

#include "common/records/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A nested perch takes the agent from the folder it lies under. A flat one has only its name:
// alpha-psyche loses its suffix, while -psyche stays whole because nothing would be left of it.
// The flat alpha-w3 is not shortened and counts as its own agent.
TEST(PerchProcessTest, TheAgentOfAPerchComesFromItsPlace) {
    test::TempHome home;
    struct Case {
        std::string id;
        fs::path folder;
        std::string agent;
    };
    const Case cases[] = {
        {"alpha", perch_dir("alpha"), "alpha"},
        {"alpha-psyche", nested_perch_dir("alpha", "alpha-psyche"), "alpha"},
        {"alpha-w3", nested_perch_dir("alpha", "alpha-w3"), "alpha"},
        {"alpha-psyche", perch_dir("alpha-psyche"), "alpha"},  // the older flat layout
        {"-psyche", perch_dir("-psyche"), "-psyche"},
        {"alpha-w3", perch_dir("alpha-w3"), "alpha-w3"},
    };
    for (const auto& c : cases) {
        const auto ids = perch_process_ids(c.id, c.folder);
        EXPECT_EQ(ids.perch_id, c.id) << c.folder;
        EXPECT_EQ(ids.agent_id, c.agent) << c.folder;
    }
}

TEST(PerchProcessTest, OnlyThisProgramServingThePerchCounts) {
    const auto self = current_executable_path();
    // The table below dereferences this path, so the test has to stop here without it.
    ASSERT_TRUE(self);
    // The two ids differ here, so the cases can tell which of them a command is matched against.
    const PerchProcessIds psyche{"alpha-psyche", "alpha"};
    const PerchProcessIds self_perch{"alpha", "alpha"};
    struct Case {
        std::vector<std::string> argv;
        PerchProcessIds ids;
        bool serves;
    };
    // A poll is matched by its perch id, which may follow an option and its value, as in --timeout
    // 200 alpha. The two wrapper commands with equal arguments differ in position: _spine-wrapper
    // serves the second id, alpha-touch, and _touch-wrapper the first, alpha-spine.
    const Case cases[] = {
        {{"/opt/bin/talvo", "poll", "alpha", "listen", "--live"}, self_perch, true},
        {{"talvo", "poll", "--timeout", "200", "alpha"}, self_perch, true},
        {{"talvo", "poll", "alpha-psyche", "listen", "--psyche", "--once"}, psyche, true},
        {{self->string(), "poll", "alpha"}, self_perch, true},  // the running executable, renamed
        {{"/elsewhere/" + self->filename().string(), "poll", "alpha"}, self_perch, true},
        {{"talvo", "_psyche-wrapper", "alpha", "600", "3", "alpha-psyche", "0"}, psyche, true},
        {{"talvo", "_psyche-wrapper", "alpha", "600", "3", "s", "1"}, self_perch, true},
        {{"talvo", "_spine-wrapper", "alpha-spine", "alpha-touch"}, {"alpha-touch", "alpha-touch"}, true},
        {{"talvo", "_touch-wrapper", "alpha-spine", "alpha-touch"}, {"alpha-spine", "alpha-spine"}, true},
        // A poll serves its own perch only, not the other perches of its agent.
        {{"talvo", "poll", "alpha"}, psyche, false},
        {{"talvo", "poll", "alpha-psyche"}, self_perch, false},
        {{"talvo", "poll", "beta"}, self_perch, false},
        {{"talvo", "_psyche-wrapper", "beta", "600", "3", "s", "0"}, psyche, false},
        // Other commands of this program, other programs, and what only looks like one.
        {{"talvo", "send", "alpha"}, self_perch, false},
        {{"talvo", "alpha", "poll"}, self_perch, false},
        {{"talvo", "poll"}, self_perch, false},
        {{"talvo"}, self_perch, false},
        {{}, self_perch, false},
        {{"/usr/bin/sleep", "poll", "alpha"}, self_perch, false},
        {{"claude", "poll", "alpha"}, self_perch, false},
        {{"mytalvo", "poll", "alpha"}, self_perch, false},
        {{"talvo/", "poll", "alpha"}, self_perch, false},
        {{"", "poll", "alpha"}, self_perch, false},
        {{"/bin/sh", "talvo", "poll", "alpha"}, self_perch, false},
        {{"talvo", "poll", "ALPHA"}, self_perch, false},
        {{"talvo", "poll", "alpha"}, {"", ""}, false},
    };
    for (const auto& c : cases) {
        // The brackets keep an empty argument visible in a failure message.
        std::string shown;
        for (const auto& a : c.argv) shown += "[" + a + "]";
        EXPECT_EQ(arguments_serve_perch(c.argv, c.ids), c.serves) << shown << " for " << c.ids.perch_id;
    }
}

// Windows names the program talvo.exe and compares file names without regard to letter case, and
// its paths may use either separator; elsewhere only the exact name counts.
TEST(PerchProcessTest, TheWindowsNameOfThisProgramCountsOnlyOnWindows) {
    // Decided at run time, so one table serves both platforms: each name in the first loop must
    // count on Windows and must not elsewhere.
    const bool windows = fs::path::preferred_separator == '\\';
    const PerchProcessIds self_perch{"alpha", "alpha"};
    for (const std::string argv0 : {"talvo.exe", "C:\\Program Files\\qel\\TALVO.EXE", "C:/bin/Talvo.exe", "TALVO"}) {
        EXPECT_EQ(arguments_serve_perch({argv0, "poll", "alpha"}, self_perch), windows) << argv0;
    }
    // These fail everywhere: the whole file name has to match, and .exe is the one ending that may
    // be added to it.
    for (const std::string argv0 : {"talvo.exe.bak", "C:\\bin\\mytalvo.exe", "talvo.com"})
        EXPECT_FALSE(arguments_serve_perch({argv0, "poll", "alpha"}, self_perch)) << argv0;
}

}  // namespace
}  // namespace talvo
