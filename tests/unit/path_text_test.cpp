#include "platform/path_text.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A folder name outside ASCII reaches the file system as the same characters, and comes back as
// the same UTF-8 text, on every system.
TEST(PathTextTest, NonAsciiNamesRoundTripThroughTheFileSystem) {
    test::TempDir dir;
    for (const std::string name : {"J\xc3\xbcrgen", "\xe2\x82\xac-perch", "\xf0\x9f\x90\xa6", "plain"}) {
        const fs::path folder = dir.path() / utf8_to_path(name);
        ASSERT_TRUE(fs::create_directory(folder)) << name;
        EXPECT_EQ(path_to_utf8(folder.filename()), name);
        bool listed = false;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            listed = listed || path_to_utf8(entry.path().filename()) == name;
        EXPECT_TRUE(listed) << name;
    }
    // One character is one UTF-16 unit (two for the bird) where the system's paths are UTF-16.
    if (sizeof(fs::path::value_type) == 2) {
        EXPECT_EQ(utf8_to_path("J\xc3\xbcrgen").native().size(), 6u);
        EXPECT_EQ(utf8_to_path("\xf0\x9f\x90\xa6").native().size(), 2u);
    } else {
        EXPECT_EQ(utf8_to_path("J\xc3\xbcrgen").native().size(), 7u);  // the bytes themselves
    }
}

// POSIX paths are bytes: text that is not UTF-8 passes through unchanged. UTF-16 paths cannot
// hold it, so there it becomes U+FFFD rather than a different name.
TEST(PathTextTest, IllFormedTextIsKeptWherePathsAreBytes) {
    const std::string bad = "a\xff" "b";
    if (sizeof(fs::path::value_type) == 1)
        EXPECT_EQ(path_to_utf8(utf8_to_path(bad)), bad);
    else
        EXPECT_EQ(path_to_utf8(utf8_to_path(bad)), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace talvo
