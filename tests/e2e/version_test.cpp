#include <gtest/gtest.h>

#include <algorithm>

#include "platform/path_text.hpp"
#include "platform/program_name.hpp"
#include "test_support.hpp"

using namespace talvo::test;

TEST(VersionTest, PrintsVersionAndHonoursOverride) {
    auto plain = run_talvo({"--version"}, {.env = {{"QEL_OVERRIDE_PKG_VERSION", std::nullopt}}});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, "talvo 1.11.8\n");
    auto empty = run_talvo({"--version"}, {.env = {{"QEL_OVERRIDE_PKG_VERSION", ""}}});
    EXPECT_EQ(empty.out, "talvo 1.11.8\n");
    auto over = run_talvo({"--version"}, {.env = {{"QEL_OVERRIDE_PKG_VERSION", "9.9.9"}}});
    EXPECT_EQ(over.out, "talvo 9.9.9\n");
}

// The trampoline looks for the running program's own file name (talvo.exe on Windows) in the
// newer version folders beside its own.
TEST(VersionTest, TrampolineFindsTheProgramsOwnFileNameInANewerVersionFolder) {
    TempHome home;
    TempDir work;
    const fs::path cache = work.path() / "cache";
    const std::string file = talvo::executable_file_name("talvo");
    fs::create_directories(cache / "1.2.3");
    fs::copy_file(TALVO_BIN, cache / "1.2.3" / file);
    // The newer installations need only be executable files; one holding the program only under
    // another name is no candidate.
    for (const auto& newer : {cache / "1.3.0" / file, cache / "2.0.0" / (on_windows() ? "talvo" : "talvo.exe")}) {
        fs::create_directories(newer.parent_path());
        write_text(newer, "newer");
        fs::permissions(newer, fs::perms::owner_all);
    }
    const fs::path env_file = work.path() / talvo::utf8_to_path("env-\xC3\xA9.sh");  // a name outside ASCII
    write_text(env_file, "export TALVO=\"old\"\n");
    RunOptions options = talvo_env({{"CLAUDE_ENV_FILE", talvo::path_to_utf8(env_file)}});
    options.cwd = work.path();
    const RunResult run = run_program(talvo::path_to_utf8(cache / "1.2.3" / file), {"plugin-session-start"}, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[talvo] version trampoline: upgrading from 1.2.3 to 1.3.0\n"), std::string::npos) << run.err;
    std::string expected = talvo::path_to_utf8(cache / "1.3.0" / file);
    std::replace(expected.begin(), expected.end(), '\\', '/');
    EXPECT_NE(read_text(env_file).find("export TALVO=\"" + expected + "\"\n"), std::string::npos) << read_text(env_file);
}
