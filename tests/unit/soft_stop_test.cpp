/*
 * Pins what soft_stop_perch removes from a perch folder and what it must leave. Tests build a
 * perch under a temporary home, call the function, and then check the disk. The two folder-mode
 * and missing-folder tests cover when it must do nothing; the last one ties it to the spool, whose
 * rows must outlast the marker that announces them.
 */
#include "common/fabric/soft_stop.hpp"

#include <gtest/gtest.h>

#include "common/records/paths.hpp"
#include "common/fabric/spool.hpp"
#include "test_support.hpp"

using namespace talvo;
namespace fs = std::filesystem;

namespace {

class SoftStopTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the temporary home is in place before
    // perch_dir works out the path below.
    test::TempHome home;
    fs::path perch = perch_dir("alpha");

    void touch(const fs::path& path) { test::write_text(path, ""); }
};

TEST_F(SoftStopTest, RemovesTheMarkersAndInboxMessageFilesAndKeepsEverythingElse) {
    test::write_text(perch / "info.json", "{}");
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages", ".working-counter"})
        touch(perch / marker);
    // Only names whose last extension is exactly ".msg" go: "d.v1.msg" does, while "x.MSG" (letter
    // case), "msg" (no dot) and "c.msg.bak" (last extension ".bak") stay.
    for (const char* name : {"a.msg", "b.txt", "x.MSG", "msg", "c.msg.bak", "d.v1.msg"}) touch(perch / "inbox" / name);
    fs::create_directories(perch / "inbox" / "folder.msg");
    touch(perch / "inbox" / "folder.msg" / "inside");

    soft_stop_perch(perch);

    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/d.v1.msg"})
        EXPECT_FALSE(fs::exists(perch / gone)) << gone;
    for (const char* kept : {"info.json", ".working-counter", "inbox/b.txt", "inbox/x.MSG", "inbox/msg",
                             "inbox/c.msg.bak", "inbox/folder.msg/inside"})
        EXPECT_TRUE(fs::exists(perch / kept)) << kept;
}

// A perch folder or inbox that others may write into is not this user's to take down.
TEST_F(SoftStopTest, AFolderOthersMayWriteIntoIsLeftAsItIs) {
    SKIP_ON_WINDOWS("folders carry no POSIX mode bits");
    for (const fs::path& open : {perch, perch / "inbox"}) {
        touch(perch / "ready");
        touch(perch / "inbox" / "a.msg");
        // Both modes are reset first because the first pass leaves the perch open to others;
        // otherwise the second pass would not test the inbox's mode alone.
        fs::permissions(perch, fs::perms::owner_all);
        fs::permissions(perch / "inbox", fs::perms::owner_all);
        fs::permissions(open, fs::perms::all);
        soft_stop_perch(perch);
        EXPECT_TRUE(fs::exists(perch / "ready")) << open;
        EXPECT_TRUE(fs::exists(perch / "inbox" / "a.msg")) << open;
    }
}

TEST_F(SoftStopTest, APerchWithNothingToRemoveOrNoFolderAtAllIsFine) {
    fs::create_directories(perch);
    soft_stop_perch(perch);
    EXPECT_TRUE(fs::exists(perch));
    soft_stop_perch(perch_dir("never-made"));
    EXPECT_FALSE(fs::exists(perch_dir("never-made")));
}

TEST_F(SoftStopTest, PendingSpoolRowsSurvive) {
    ASSERT_TRUE(spool_message("alpha", "bob", "still here", talvery_dir()));
    soft_stop_perch(perch);
    // The marker goes, but the undelivered row stays in the spool database and still counts as
    // pending.
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(*pending_count("alpha", talvery_dir()), 1);
}

}  // namespace
