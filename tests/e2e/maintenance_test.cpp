// The maintenance commands through the built binary: doctor, the changelog reminder's sentinel and
// the GSD workflow set-up.
#include <gtest/gtest.h>

#include "git_support.hpp"
#include "test_support.hpp"

namespace talvo::test {
namespace {

// Runs the built program for its housekeeping commands and compares exit codes, output and written
// files. The fixture gives a test its own temporary home, so what one test writes there is not
// seen by the next. The set-up command that writes into a project gets a temporary folder as its
// working directory instead. Where a command refuses, the file it must leave alone is checked
// together with the error.
class MaintenanceTest : public ::testing::Test {
protected:
    GitHome home;
};

// A tracked folder that does not exist yet counts as a pass, so the five checks of an untouched
// home add up to 5 pass and exit status 0.
TEST_F(MaintenanceTest, DoctorOnAFreshHome) {
    SKIP_WITHOUT_GIT();
    const auto run = run_talvo({"doctor"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "[Pass] tracked: not yet initialized (will auto-init on first commune/signoff)\n"
              "[Pass] duplicate perches: no flat+nested duplicates detected\n"
              "[Pass] orphan psyches: all psyche perches have a present parent Self\n"
              "[Pass] orphan workers: no orphan worker perches detected\n"
              "[Pass] registry: no stale registry rows\n"
              "doctor: 5 pass, 0 warn, 0 fail\n");
}

TEST_F(MaintenanceTest, DoctorWithoutGitFails) {
    // PATH names only an empty folder, so the program finds no git. The tally still covers five
    // checks, and a single fail is enough for exit status 1 even with --fix.
    TempDir empty;
    const auto run = run_talvo({"doctor", "--fix"}, {.env = {{"PATH", empty.path().string()}}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.starts_with("[Fail] tracked: git missing -- tracked-dir not versioned")) << run.out;
    EXPECT_TRUE(run.out.ends_with("doctor: 4 pass, 0 warn, 1 fail\n")) << run.out;
}

TEST_F(MaintenanceTest, VersionRemindWritesOnlyPlainVersions) {
    const fs::path sentinel = home.root() / "home" / "last-seen-version.json";
    auto bad = run_talvo({"version-remind", "1.10"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
    EXPECT_FALSE(fs::exists(sentinel));
    auto good = run_talvo({"version-remind", "1.10.9"});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out, "");
    EXPECT_EQ(read_text(sentinel), "{\"version\":\"1.10.9\"}");
    // A missing argument is a usage error with status 2, apart from the status 1 of a malformed
    // version such as 1.10, which has only two parts.
    EXPECT_EQ(run_talvo({"version-remind"}).exit_code, 2);
}

TEST_F(MaintenanceTest, GsdSetupCreatesKeepsOrRefuses) {
    TempDir project;
    const RunOptions in_project{.cwd = project.path()};
    const fs::path config = project.path() / ".planning" / "config.json";

    auto first = run_talvo({"gsd-setup"}, in_project);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "✓ GSD workflow set up: .planning/config.json\n");
    EXPECT_EQ(read_text(config), "{\n  \"route_guard_window_secs\": 60\n}\n");

    // The value 5 differs from the default 60 and the spacing from the program's own, so a rewrite
    // or a merge of defaults would show in the byte comparison.
    write_text(config, "{\"route_guard_window_secs\": 5, \"other\": true}");
    auto again = run_talvo({"gsd-setup"}, in_project);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "✓ GSD workflow already set up: .planning/config.json\n");
    EXPECT_EQ(read_text(config), "{\"route_guard_window_secs\": 5, \"other\": true}");

    // An array is valid JSON but no object; broken text and an empty file do not parse.
    for (const auto* text : {"[1, 2]", "not json", ""}) {
        write_text(config, text);
        auto refused = run_talvo({"gsd-setup"}, in_project);
        EXPECT_EQ(refused.exit_code, 1) << text;
        EXPECT_EQ(refused.err, "GSD_SETUP_FAILED: .planning/config.json is not a JSON object (left unchanged)\n");
        EXPECT_EQ(read_text(config), text);
    }
}

TEST_F(MaintenanceTest, PulseWaitPrintsTheWakeLine) {
    const auto run = run_talvo({"live", "pulse-wait", "0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The time differs from run to run, so only the length and both ends are compared.
    ASSERT_EQ(run.out.size(), std::string("PULSE_TRIGGER (2026-01-01T00:00:00Z)\n").size()) << run.out;
    EXPECT_TRUE(run.out.starts_with("PULSE_TRIGGER (")) << run.out;
    EXPECT_TRUE(run.out.ends_with("Z)\n")) << run.out;
    // The largest value is accepted and waits instead of wrapping the clock round to no wait.
    auto huge = start_talvo({"live", "pulse-wait", "18446744073709551615"});
    EXPECT_FALSE(huge.read_line(300));
    huge.stop();
}

}  // namespace
}  // namespace talvo::test
