/*
 * Checks that psmux.exe is looked for in the home's `bin` folder, a miss being reported with the
 * full path and ENOENT, and that framing puts one sender line before an unchanged body.
 */
#include "common/fabric/psmux.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/records/paths.hpp"
#include "test_support.hpp"

using namespace talvo;

namespace {

TEST(PsmuxTest, IsFoundOnlyInTheHomeBinFolder) {
    test::TempHome home;
    const auto expected = home.home() / "bin" / "psmux.exe";
    auto missing = Psmux::create();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "psmux.exe not found at " + expected.string());
    EXPECT_EQ(missing.error().sys_errno, ENOENT);
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "bin"));

    // An empty file is enough, since the lookup needs its presence and not a working program.
    test::write_text(expected, "");
    auto found = Psmux::create();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), expected);
}

TEST(PsmuxTest, FramesAMessageWithAHeaderLineAndTheBodyUnchanged) {
    EXPECT_EQ(frame_message("alice", "hello world"), "--- [INCOMING] message from alice ---\nhello world");
    EXPECT_EQ(frame_message("", "a\nb\n"), "--- [INCOMING] message from  ---\na\nb\n");
}

}  // namespace
