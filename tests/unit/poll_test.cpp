#include "commands/poll.hpp"

#include <gtest/gtest.h>

#include "common/records/paths.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(PollDropsTest, ADropIsAnnouncedOncePerFileThatAppearsUnderItsName) {
    test::TempDir project;
    const fs::path drop = project.path() / ".claude" / "alpha-commune.md";
    EXPECT_TRUE(scan_drop_files(project.path(), "alpha").empty());
    test::write_text(drop, "first");

    EmittedDrops emitted;
    const auto scan = [&] { return dedupe_drops(emitted, scan_drop_files(project.path(), "alpha")); };
    const auto first = scan();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, "commune");
    EXPECT_EQ(first[0].path, to_forward_slash(fs::canonical(drop)));
    EXPECT_TRUE(scan().empty());  // not again while it stays

    // Consumed and written again between two scans: another file, announced again.
    fs::remove(drop);
    test::write_text(drop, "second commune");
    EXPECT_EQ(scan().size(), 1u);
    EXPECT_TRUE(scan().empty());

    // Gone for one scan and back: announced again as well.
    fs::remove(drop);
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(emitted.empty());
    test::write_text(drop, "third");
    EXPECT_EQ(scan().size(), 1u);
}

}  // namespace
}  // namespace talvo
