#include "common/base/console.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace talvo;
using talvo::test::ScopedEnv;

TEST(ConsoleTest, StripAnsiRemovesCsiSequencesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[36m\xE2\x9C\x93 READY:foo\x1b[0m", "\xE2\x9C\x93 READY:foo"},
        {"plain text no escapes", "plain text no escapes"},
        {"", ""},
        {"end\x1b", "end\x1b"},    // lone ESC at the end stays
        {"a\x1b(Bb", "a\x1b(Bb"},  // ESC not followed by "[" stays
        {"\x1b[2Jcleared", "cleared"},
        {"\x1b[1;31mred\x1b[0m", "red"},
        {"cut\x1b[36", "cut"},           // cut-off sequence dropped as far as it goes
        {"\x1b[1\xC3\xA9", "\xC3\xA9"},  // a byte outside both ranges ends the sequence
        {"\x1b[ ?!q", ""},               // intermediates, then a final byte
        {"\x1b[\x1b[0mx", "x"},          // a bare ESC[ ends at the next ESC, which starts anew
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << in;
}

TEST(ConsoleTest, StatusAndWarningLinesGoToStandardErrorOnly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    talvo_status("\xE2\x9C\x96", "CLEANED:foo (session cleanup)");
    talvo_warn("context missing");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err,
              "\x1b[36m\xE2\x9C\x96 CLEANED:foo (session cleanup)\x1b[0m\n"
              "\x1b[31m\xE2\x9A\xA0 context missing\x1b[0m\n");
    EXPECT_EQ(out, "");
}

TEST(ConsoleTest, TraceSwitchIsOnForAnyNonEmptyValueButZero) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},    {"0", false},    {"\xFF", false}, {"1", true},
        {"yes", true},         {"true", true}, {"false", true}, {"00", true},    {" 0", true},
    };
    for (const auto& [value, on] : cases) {
        if (test::on_windows() && value == "\xFF") continue;  // UTF-16 values cannot hold the byte
        ScopedEnv env("QEL_TRACE", value);
        EXPECT_EQ(trace::enabled(), on) << (value ? *value : "(unset)");
    }
}
