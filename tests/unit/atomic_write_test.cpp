#include "common/base/atomic_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.hpp"
#include "test_support.hpp"

using namespace talvo;
using talvo::test::read_text;
using talvo::test::TempDir;
using talvo::test::write_text;

namespace {

// Names in the folder that end with ".tmp".
std::vector<std::string> tmp_leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

}  // namespace

TEST(AtomicWriteTest, WritesExactlyTheTextAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "sessions.log";
    ASSERT_TRUE(atomic_write_string(target, std::string("line\n\0binary", 12)));
    EXPECT_EQ(read_text(target), std::string("line\n\0binary", 12));
    EXPECT_TRUE(tmp_leftovers(dir.path()).empty());
    if (const auto mode = test::posix_mode(target)) {
        EXPECT_EQ(*mode & 0777, 0600u);
    }

    ASSERT_TRUE(atomic_write_string(target, "", Durability::synced));
    EXPECT_EQ(read_text(target), "");
    EXPECT_TRUE(tmp_leftovers(dir.path()).empty());
}

TEST(AtomicWriteTest, ReplacesAnExistingTargetCompletelyAlsoWithShorterText) {
    TempDir dir;
    const auto target = dir.path() / "info.json";
    write_text(target, std::string(4096, 'o'));
    ASSERT_TRUE(atomic_write_string(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), target);
}

TEST(AtomicWriteTest, MissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const auto target = dir.path() / "absent" / "file.json";
    auto done = atomic_write_string(target, "x");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().sys_errno, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AtomicWriteTest, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const auto target = dir.path() / "taken";
    write_text(target / "inside", "keep");
    ASSERT_FALSE(atomic_write_string(target, "x"));
    EXPECT_EQ(read_text(target / "inside"), "keep");
    EXPECT_TRUE(tmp_leftovers(dir.path()).empty());
}

// Two writers of one target at once: a reader only ever sees one writer's whole text, and no
// temporary file is left behind.
TEST(AtomicWriteTest, ConcurrentWritersNeverInterleaveAndReadersSeeWholeTexts) {
    TempDir dir;
    const auto target = dir.path() / "shared.json";
    const std::string a(256 * 1024, 'a');
    const std::string b(128 * 1024, 'b');
    ASSERT_TRUE(atomic_write_string(target, a));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> writes{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (!atomic_write_string(target, text)) ++failures;
            ++writes;
        }
    };
    // The reader opens the file as the system's own readers do (sharing its deletion on Windows,
    // so that neither side holds the other off). It reads once after each finished write, while
    // the other writer goes on: a reader that held the file open without a break would keep a
    // replacement that must wait for a gap (Windows without POSIX renames) from ever finding one
    // on a loaded machine.
    std::thread reader([&] {
        for (int seen_writes = -1; !stop;) {
            if (writes == seen_writes) {
                std::this_thread::yield();
                continue;
            }
            seen_writes = writes;
            const auto seen = read_file(target);
            if (!seen || (*seen != a && *seen != b)) ++failures;
        }
    });
    std::thread w1(writer, a), w2(writer, b);
    w1.join();
    w2.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    const std::string last = read_text(target);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_TRUE(tmp_leftovers(dir.path()).empty());
}

TEST(AtomicWriteTest, TargetWithoutAFileNameFailsAndLeavesNothing) {
    TempDir dir;
    // The temporary file for a target with no file name still lies in the target's folder and is
    // cleaned up when the rename fails.
    ASSERT_FALSE(atomic_write_string(dir.path() / "", "x"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AtomicWriteTest, ALinkOrFileAlreadyInTheTemporaryFilesPlaceIsNeverWrittenThrough) {
    SKIP_ON_WINDOWS("symbolic links cannot be made here");
    TempDir dir;
    const auto victim = dir.path() / "victim";
    write_text(victim, "untouched");
    const auto target = dir.path() / "list.json";
    // ctest runs each case in a process of its own, so the call counter starts at 0: the next
    // temporary names are taken by links to the victim.
    for (int i = 0; i < 8; ++i)
        std::filesystem::create_symlink(victim, dir.path() / ("list.json." + std::to_string(talvo::current_pid()) + "." +
                                                              std::to_string(i) + ".tmp"));
    ASSERT_TRUE(atomic_write_string(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_EQ(tmp_leftovers(dir.path()).size(), 8u);
}

// A copy reads only a regular file, never waiting on a FIFO, and puts a new file in the target's
// place: a link there is replaced, not written through.
TEST(AtomicWriteTest, ACopyReadsOnlyARegularFileAndReplacesTheTargetsName) {
    SKIP_ON_WINDOWS("FIFOs and links cannot be made here");
    namespace fs = std::filesystem;
    TempDir dir;
    write_text(dir.path() / "theirs", "theirs");
    write_text(dir.path() / "source", "copied");
    fs::create_symlink(dir.path() / "theirs", dir.path() / "link");
    ASSERT_TRUE(talvo::test::make_fifo(dir.path() / "fifo"));
    for (const char* refused : {"link", "fifo", "missing"}) {
        EXPECT_FALSE(copy_file_atomically(dir.path() / refused, dir.path() / "target")) << refused;
        EXPECT_FALSE(fs::exists(dir.path() / "target")) << refused;
    }
    ASSERT_TRUE(copy_file_atomically(dir.path() / "source", dir.path() / "link"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "link")));
    EXPECT_EQ(read_text(dir.path() / "link"), "copied");
    EXPECT_EQ(read_text(dir.path() / "theirs"), "theirs");
    EXPECT_TRUE(tmp_leftovers(dir.path()).empty());
}
