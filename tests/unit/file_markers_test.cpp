// Markers, lock probes, path kinds, folder trust and program lookup, as every platform gives them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace talvo;
using talvo::test::on_windows;
using talvo::test::read_text;
using talvo::test::ScopedEnv;
using talvo::test::TempDir;
using talvo::test::write_text;

TEST(FileMarkersTest, AMarkerIsCreatedEmptiedAndNeverTouchesAnotherNameOrAFolder) {
    TempDir dir;
    const auto marker = dir.path() / "m";
    ASSERT_TRUE(touch_marker(marker));
    EXPECT_EQ(path_kind(marker), PathKind::regular);
    EXPECT_EQ(read_text(marker), "");

    write_text(marker, "left over");
    // The identity is taken before the second touch to show two things: the volume and file
    // numbers stay, so the marker was emptied in place and not replaced, yet the identity as a
    // whole differs, so a watcher can tell that it was touched again.
    const auto before = file_identity(marker);
    ASSERT_TRUE(before);
    ASSERT_TRUE(touch_marker(marker));
    EXPECT_EQ(read_text(marker), "");
    const auto after = file_identity(marker);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->volume, before->volume);
    EXPECT_EQ(after->file, before->file);
    EXPECT_NE(*after, *before);

    // A file with a second name keeps its content.
    write_text(marker, "shared");
    std::error_code ec;
    std::filesystem::create_hard_link(marker, dir.path() / "other-name", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Both names share one content, so emptying in place would wipe the other name's text as well.
    // The touch still has to succeed without doing that.
    ASSERT_TRUE(touch_marker(marker));
    EXPECT_EQ(read_text(dir.path() / "other-name"), "shared");

    std::filesystem::create_directory(dir.path() / "folder");
    EXPECT_FALSE(touch_marker(dir.path() / "folder"));
}

TEST(FileMarkersTest, PathKindsAndFolderTrust) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    ASSERT_TRUE(create_private_dirs(dir.path() / "mine"));
    EXPECT_EQ(path_kind(dir.path() / "missing"), PathKind::missing);
    EXPECT_EQ(path_kind(dir.path() / "file"), PathKind::regular);
    // A folder is neither missing nor regular, so it falls under other; folder_trust is what tells
    // folders apart.
    EXPECT_EQ(path_kind(dir.path() / "mine"), PathKind::other);
    EXPECT_EQ(folder_trust(dir.path() / "missing"), FolderTrust::missing);
    EXPECT_EQ(folder_trust(dir.path() / "file"), FolderTrust::not_a_folder);
    EXPECT_EQ(folder_trust(dir.path() / "mine"), FolderTrust::own);
    EXPECT_FALSE(file_identity(dir.path() / "missing"));
}

TEST(FileMarkersTest, ALockProbeSeesAHolderAndCreatesNothing) {
    TempDir dir;
    const auto lock_file = dir.path() / "list.lock";
    // The answer has two layers: the outer one says whether the probe worked, the inner one
    // whether somebody holds the lock. A missing file is a working probe with the answer false.
    auto free_missing = lock_file_is_held(lock_file);
    ASSERT_TRUE(free_missing);
    EXPECT_FALSE(*free_missing);
    EXPECT_EQ(path_kind(lock_file), PathKind::missing);

    auto lock = FileLock::acquire(lock_file, std::chrono::milliseconds(500));
    ASSERT_TRUE(lock) << lock.error().message;
    // The holder is this same process, so the probe must also see a lock taken through another
    // handle of its own.
    auto held = lock_file_is_held(lock_file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
    lock->release();
    auto released = lock_file_is_held(lock_file);
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);
    // The probe let go at once: the lock is free to take.
    EXPECT_TRUE(FileLock::acquire(lock_file, std::chrono::milliseconds(500)));
}

TEST(FileMarkersTest, AProgramIsFoundOnPathByItsPlainName) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    // Windows finds "tool" as "tool.EXE" through the extensions list; POSIX by the name itself.
    const auto program = bin / (on_windows() ? "tool.EXE" : "tool");
    write_text(program, "");
    // On POSIX a file without execute permission is no program; its content does not matter, as
    // nothing runs it.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The first folder on the list does not exist, so the search has to go on to the second.
    ScopedEnv path("PATH", (dir.path() / "empty").string() + (on_windows() ? ";" : ":") + bin.string());
    // Set here so that the result does not depend on the machine's own list. No tool.COM exists,
    // so the second extension has to be tried.
    ScopedEnv extensions("PATHEXT", ".COM;.EXE");
    const auto found = find_program("tool");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::filesystem::weakly_canonical(*found), std::filesystem::weakly_canonical(program));
    EXPECT_FALSE(find_program("no-such-tool"));
}

TEST(FileMarkersTest, ForwardSlashText) {
    if (on_windows()) {
        EXPECT_EQ(path_text_with_forward_slashes(std::filesystem::path(L"C:\\a\\b c")), "C:/a/b c");
        EXPECT_EQ(path_text_with_forward_slashes(std::filesystem::path(L"\\\\?\\C:\\x")), "C:/x");
    } else {
        // On POSIX a backslash is an ordinary character of a file name; changing it would name
        // another file.
        EXPECT_EQ(path_text_with_forward_slashes("/a/b\\c"), "/a/b\\c");
    }
}
