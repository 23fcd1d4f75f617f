#include <gtest/gtest.h>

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
