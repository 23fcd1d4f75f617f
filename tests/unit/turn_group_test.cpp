#include "live/turn_group.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "live/wrapper_paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class TurnGroupTest : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(TurnGroupTest, TheRecordIsFiveNumbersAndNothingElse) {
    EXPECT_EQ(read_turn_group("alpha"), std::nullopt);
    test::write_text(wrapper_turn_path("alpha"), "10 20 30 40 50\n");
    EXPECT_EQ(read_turn_group("alpha"), (TurnGroupRecord{10, 20, ProcessGroupMark{30, 40, 50}}));
    for (const std::string text : {"", "10 20 30 40", "10 20 30 40 50 60", "10 20 30 40 x", "10  20 30 40 50",
                                   "4294967296 20 30 40 50", "10 20 30 -40 50", " 10 20 30 40 50"}) {
        test::write_text(wrapper_turn_path("alpha"), text);
        EXPECT_EQ(read_turn_group("alpha"), std::nullopt) << text;
    }
}

// The record of a wrapper that still runs names its running turn (in this home or in the one it
// was copied from): nothing ends it and it stays; once its wrapper is gone it goes.
TEST_F(TurnGroupTest, OnlyTheRecordOfAWrapperThatIsGoneIsActedOn) {
    const ProcessGroupMark group{static_cast<std::uint32_t>(test::ended_pid()), 1, 1};
    ASSERT_TRUE(record_turn_group("alpha", group));
    const auto record = read_turn_group("alpha");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->wrapper, static_cast<std::uint32_t>(current_pid()));
    EXPECT_EQ(record->group, group);
    EXPECT_FALSE(end_turn_group_left_behind("alpha"));
    EXPECT_TRUE(fs::exists(wrapper_turn_path("alpha")));

    // Another process's record is not this process's to forget.
    test::write_text(wrapper_turn_path("beta"), fmt::format("{} 1 2 3 4\n", test::ended_pid()));
    forget_turn_group("beta");
    EXPECT_TRUE(fs::exists(wrapper_turn_path("beta")));
    EXPECT_FALSE(end_turn_group_left_behind("beta")) << "nothing is left of its group";
    EXPECT_FALSE(fs::exists(wrapper_turn_path("beta")));

    forget_turn_group("alpha");
    EXPECT_FALSE(fs::exists(wrapper_turn_path("alpha")));
}

}  // namespace
}  // namespace talvo
