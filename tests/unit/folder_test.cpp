/*
 * Builds small trees in a temporary folder and checks that a Folder opened on it lists its
 * subfolders, opens them by name and reads files by paths relative to itself. Each test makes its
 * entries through at() first, then opens the root and compares the answers with what was made.
 * Listings are compared as sets, so no order of names is required.
 */
#include "platform/folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

class FolderTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
};

TEST_F(FolderTest, ListsTheFoldersAndWhatLinksLeadToFolders) {
    SKIP_ON_WINDOWS("symbolic links cannot be made here");
    fs::create_directories(at("plain"));
    fs::create_directories(at(".hidden"));
    fs::create_directories(at("elsewhere"));
    write_text(at("file"), "x");
    fs::create_symlink(at("elsewhere"), at("link-to-folder"));
    fs::create_symlink(at("file"), at("link-to-file"));
    // The target is never made, so this link exists but leads nowhere: it must stay out of the
    // listing and refuse to open.
    fs::create_symlink(at("missing"), at("dangling"));
    const auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const auto names = folder->folder_names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".hidden", "elsewhere", "link-to-folder", "plain"}));
    // The set above would hide a name listed twice; the plain count does not.
    EXPECT_EQ(names.size(), 4u);

    // What cannot be opened as a folder gives none.
    EXPECT_FALSE(Folder::open(at("file")));
    EXPECT_FALSE(Folder::open(at("missing")));
    EXPECT_FALSE(folder->open_folder("file"));
    EXPECT_FALSE(folder->open_folder("dangling"));
    ASSERT_TRUE(folder->open_folder("link-to-folder"));
    EXPECT_TRUE(folder->open_folder("link-to-folder")->folder_names().empty());
}

TEST_F(FolderTest, ListsAFolderLargerThanOneReadOfItsEntries) {
    std::set<std::string> made;
    for (int i = 0; i < 600; ++i) {
        // The prefix has 52 characters, so the 600 names with their numbers come to 32,890 bytes,
        // meant to be more than one read of the entries returns. A listing that stopped after its
        // first read would lose names.
        const std::string name = "a-rather-long-folder-name-to-fill-the-buffer-sooner-" + std::to_string(i);
        fs::create_directories(at(name));
        made.insert(name);
    }
    const auto names = Folder::open(dir.path())->folder_names();
    EXPECT_EQ(names.size(), made.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), made);
}

TEST_F(FolderTest, LooksAtAndReadsFilesBelowItself) {
    SKIP_ON_WINDOWS("symbolic links cannot be made here");
    fs::create_directories(at("perch"));
    write_text(at("perch") / "long", "a longer record text");
    write_text(at("perch") / "short", "short");
    fs::create_symlink(at("perch") / "short", at("perch") / "link");
    const auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->holds("perch/short"));
    EXPECT_TRUE(folder->holds("perch"));
    EXPECT_FALSE(folder->holds("perch/missing"));

    std::string buffer;
    // The longer record goes first, so the same buffer has to shrink from 20 characters to 5 on
    // the next read.
    ASSERT_TRUE(folder->read_record("perch/long", buffer));
    EXPECT_EQ(buffer, "a longer record text");
    ASSERT_TRUE(folder->read_record("perch/short", buffer));
    EXPECT_EQ(buffer, "short");  // nothing of the longer text is left over
    const auto missing = folder->read_record("perch/missing", buffer);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ReadRefusal::missing);
    // The last name is a link: followed only when asked, as read_record_file does.
    const auto link = folder->read_record("perch/link", buffer);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ReadRefusal::not_regular);
    ASSERT_TRUE(folder->read_record("perch/link", buffer, FollowLinks::yes));
    EXPECT_EQ(buffer, "short");
}

}  // namespace
