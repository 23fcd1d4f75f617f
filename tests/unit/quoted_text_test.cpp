/*
 * Checks that text is put in double quotes with control and invisible characters escaped, while
 * visible letters beyond ASCII and emoji stay as they are.
 */
#include "common/base/quoted_text.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(QuotedTextTest, EscapesWhatCannotBeSeen) {
    // The explicit length 8 keeps the final NUL, which a plain C string would lose.
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"plain words", R"("plain words")"},
        {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
        {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
        {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
        {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
        {"rtl\u202eoverride\u200b", R"("rtl\u{202e}override\u{200b}")"},
        {"bad\xff", R"("bad\u{fffd}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace talvo
