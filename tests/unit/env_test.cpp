/*
 * Checks how environment values are read and how the program stops on a fatal error. The reading
 * tests give one variable a value for the length of a block and put it to both readers. The exit
 * tests run fatal in a child process and match its standard error and exit code.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/path_text.hpp"
#include "test_support.hpp"

using namespace talvo;
using talvo::test::ScopedEnv;

namespace {
constexpr const char* VAR = "TALVO_ENV_TEST_VAR";
}

TEST(EnvTest, UnsetEmptyAndSetStayApart) {
    {
        ScopedEnv unset(VAR, std::nullopt);
        EXPECT_EQ(env_var(VAR), std::nullopt);
        EXPECT_EQ(env_nonempty(VAR), std::nullopt);
    }
    {
        // An empty value is where the two readers differ: env_var gives an empty string,
        // env_nonempty gives nothing.
        ScopedEnv empty(VAR, "");
        EXPECT_EQ(env_var(VAR), std::optional<std::string>(""));
        EXPECT_EQ(env_nonempty(VAR), std::nullopt);
    }
    {
        ScopedEnv set(VAR, "caf\xC3\xA9 value");
        EXPECT_EQ(env_var(VAR), std::optional<std::string>("caf\xC3\xA9 value"));
        EXPECT_EQ(env_nonempty(VAR), std::optional<std::string>("caf\xC3\xA9 value"));
    }
}

TEST(EnvTest, ValueThatIsNotUtf8CountsAsUnset) {
    SKIP_ON_WINDOWS("environment values are UTF-16 and cannot hold bytes that are not UTF-8");
    // 0xFF occurs in no UTF-8 text, and a final 0xC3 lacks its second byte. C0 AF would decode to
    // 0x2F, a slash, which must be written as one byte.
    for (const char* bad : {"\xFF", "ok\xC3", "\xED\xA0\x80" /* surrogate */, "\xC0\xAF" /* overlong */}) {
        ScopedEnv set(VAR, bad);
        EXPECT_EQ(env_var(VAR), std::nullopt) << bad;
        EXPECT_EQ(env_nonempty(VAR), std::nullopt) << bad;
    }
}

TEST(EnvDeathTest, FatalPrintsTheMessageAndALineFeedAndExitsWithOne) {
    EXPECT_EXIT(fatal("Failed to create talvery directory"), testing::ExitedWithCode(1),
                "^Failed to create talvery directory\n$");
}

TEST(EnvDeathTest, FatalKeepsWhatWasAlreadyPrintedOnStandardOutput) {
    // On Windows the statement runs in a new run of this program, where the test starts again
    // from the top: the first run names the file, and the re-run finds it in the environment.
    constexpr const char* OUT_VAR = "TALVO_FATAL_TEST_STDOUT";
    std::optional<talvo::test::TempDir> dir;
    std::filesystem::path out;
    if (const auto given = env_nonempty(OUT_VAR)) {
        out = utf8_to_path(*given);
    } else {
        dir.emplace();
        out = dir->path() / "stdout.txt";
    }
    ScopedEnv named(OUT_VAR, path_to_utf8(out));
    // Standard output now goes to a file, where text is normally held in a buffer, so the line
    // arrives only if fatal flushes before it exits. Code 3 tells a failed reopen from the
    // expected 1.
    EXPECT_EXIT(
        {
            if (std::freopen(out.string().c_str(), "wb", stdout) == nullptr) std::_Exit(3);
            std::fputs("data for the caller\n", stdout);
            fatal("stop");
        },
        testing::ExitedWithCode(1), "^stop\n$");
    EXPECT_EQ(talvo::test::read_text(out), "data for the caller\n");
}
