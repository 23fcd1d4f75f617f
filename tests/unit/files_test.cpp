#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

class FilesTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path at(const char* name) const { return dir.path() / name; }
};

TEST_F(FilesTest, RecordsAreReadOnlyFromSmallRegularFilesAndNeverWaitForOne) {
    SKIP_ON_WINDOWS("FIFOs, links, /dev and /proc; the Windows reads are checked in the platform suite");
    write_text(at("plain"), "0123456789");
    write_text(at("big"), "0123456789x");
    ASSERT_TRUE(make_fifo(at("fifo")));
    fs::create_directories(at("folder"));
    fs::create_symlink("/dev/zero", at("zero"));
    fs::create_symlink(at("plain"), at("link"));
    struct Case {
        fs::path path;
        FollowLinks links;
        std::optional<ReadRefusal> refusal;  // none: the text of "plain"
    };
    const Case cases[] = {
        {at("plain"), FollowLinks::no, std::nullopt},
        {at("missing"), FollowLinks::no, ReadRefusal::missing},
        {at("plain") / "under-a-file", FollowLinks::no, ReadRefusal::missing},
        {at("big"), FollowLinks::no, ReadRefusal::too_large},
        {at("fifo"), FollowLinks::yes, ReadRefusal::not_regular},
        {at("folder"), FollowLinks::no, ReadRefusal::not_regular},
        {at("zero"), FollowLinks::yes, ReadRefusal::not_regular},
        {at("zero"), FollowLinks::no, ReadRefusal::not_regular},
        {at("link"), FollowLinks::no, ReadRefusal::not_regular},
        {at("link"), FollowLinks::yes, std::nullopt},
        {"/dev/null", FollowLinks::yes, ReadRefusal::not_regular},
    };
    for (const auto& c : cases) {
        const auto text = read_record_file(c.path, c.links, 10);
        if (!c.refusal) {
            ASSERT_TRUE(text) << c.path << ": " << text.error().error.message;
            EXPECT_EQ(*text, "0123456789");
            continue;
        }
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error().kind, *c.refusal) << c.path << ": " << text.error().error.message;
    }
    // Files whose size the system does not know are bounded by what is read.
    const auto proc = read_record_file("/proc/self/status", FollowLinks::yes, 16);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().kind, ReadRefusal::too_large);
}

// The program's own files are only ever regular files with one name: a write never goes through a
// link, never cuts or extends the file a second name shares, and never waits on a FIFO.
TEST_F(FilesTest, WritesGoOnlyIntoARegularFileWithOneNameAndNeverWait) {
    SKIP_ON_WINDOWS("FIFOs and links cannot be made here");
    write_text(at("theirs"), "kept");
    fs::create_symlink(at("theirs"), at("link"));
    fs::create_hard_link(at("theirs"), at("second-name"));
    ASSERT_TRUE(make_fifo(at("fifo")));
    const std::pair<const char*, std::function<Status(const fs::path&)>> writes[] = {
        {"write_file", [](const fs::path& path) { return write_file(path, "new"); }},
        {"append_file", [](const fs::path& path) { return append_file(path, "new"); }},
    };
    for (const auto& [name, write] : writes) {
        for (const char* refused : {"link", "second-name", "fifo"}) {
            const auto written = write(at(refused));
            EXPECT_FALSE(written) << name << " " << refused;
            EXPECT_EQ(read_text(at("theirs")), "kept") << name << " " << refused;
        }
        fs::remove(at("mine"));
        ASSERT_TRUE(write(at("mine"))) << name;
        EXPECT_EQ(read_text(at("mine")), "new") << name;
        EXPECT_EQ(posix_mode(at("mine")), 0600u) << name;
    }
    ASSERT_TRUE(write_file(at("mine"), "x"));
    EXPECT_EQ(read_text(at("mine")), "x");
    // A file the host names for the program is what its path names, a link included.
    ASSERT_TRUE(append_file(at("link"), "+", WriteOpen::as_named));
    EXPECT_EQ(read_text(at("theirs")), "kept+");
}

TEST_F(FilesTest, ALockExcludesEveryOtherHolderUntilItIsReleased) {
    const auto file = at("list.lock");
    auto first = FileLock::acquire(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(first) << first.error().message;
    const auto second = FileLock::acquire(file, std::chrono::milliseconds(20));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().sys_errno, ETIMEDOUT);
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::acquire(file, std::chrono::milliseconds(0)));
    moved.release();
    EXPECT_TRUE(FileLock::acquire(file, std::chrono::milliseconds(0)));
    EXPECT_TRUE(fs::exists(file));

    // A lock file is never followed through a link.
    SKIP_ON_WINDOWS("no symbolic links can be made");
    write_text(at("target"), "keep");
    fs::create_symlink(at("target"), at("linked.lock"));
    EXPECT_FALSE(FileLock::acquire(at("linked.lock"), std::chrono::milliseconds(0)));
}

// A lock is taken only on a file of its own: locking a file that is read or written (an excerpt,
// a list) would, on Windows, keep every other handle from reading or writing it.
TEST_F(FilesTest, OnlyAFileNamedAsALockFileIsLocked) {
    for (const char* name : {"data.jsonl", "echo-input-5.jsonl", "list.json", ".lock", "x.lock.tmp", "lock"}) {
        const auto refused = FileLock::acquire(at(name), std::chrono::milliseconds(0));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().sys_errno, EINVAL) << name;
        EXPECT_FALSE(fs::exists(at(name))) << name;
        const auto probe = lock_file_is_held(at(name));
        ASSERT_FALSE(probe) << name;
        EXPECT_EQ(probe.error().sys_errno, EINVAL) << name;
    }
    for (const char* name : {"x.lock", ".echo-input-5.jsonl.lock", "list.json.lock"})
        EXPECT_TRUE(FileLock::acquire(at(name), std::chrono::milliseconds(0))) << name;
}

// Holders that remove the lock file as they let go: a racer that opened the file before it went,
// and locks it after, must not count as holding it beside the one that locks the new file.
TEST_F(FilesTest, ALockFileItsHoldersRemoveStillHasOneHolderAtATime) {
    const auto file = at("turn.lock");
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> turns{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto lock = FileLock::acquire(file, std::chrono::milliseconds(0));
                if (!lock) {
                    if (lock.error().sys_errno != ETIMEDOUT) ++errors;
                    continue;
                }
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                ++turns;
                inside.fetch_sub(1);
                if (!lock->remove_and_release(file)) ++errors;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(turns.load(), 0);
    EXPECT_FALSE(fs::exists(file));

    // A lock not held removes nothing.
    write_text(file, "");
    FileLock none;
    EXPECT_FALSE(none.remove_and_release(file));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(FilesTest, AHolderLockNamesItsHoldersAndNoOtherProcess) {
    const auto file = at("listening.lock");
    const auto held_by = [&](std::int64_t pid) { return lock_held_by(file, pid).value_or(true); };
    const auto holder = [&] { return lock_holder(file).value_or(std::optional<std::uint32_t>(0)); };
    EXPECT_FALSE(held_by(current_pid()));
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));

    Sleeper bystander;
    {
        auto lock = HolderLock::share(file);
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_TRUE(held_by(current_pid()));
        EXPECT_EQ(holder(), std::nullopt);  // nobody holds it exclusively
        ASSERT_TRUE(lock->make_exclusive(std::chrono::milliseconds(0)));
        EXPECT_TRUE(lock->exclusive());
        EXPECT_EQ(holder(), std::optional<std::uint32_t>(current_pid()));
        for (const std::int64_t other : {std::int64_t{bystander.pid()}, std::int64_t{0}, std::int64_t{-1},
                                         (std::int64_t{1} << 32) + current_pid()})
            EXPECT_FALSE(held_by(other)) << other;
    }
    // The text still names this process; the lock is what answers.
    EXPECT_EQ(read_text(file), std::to_string(current_pid()));
    EXPECT_FALSE(held_by(current_pid()));
    EXPECT_EQ(holder(), std::nullopt);

    // Another process's exclusive hold keeps this one's to a shared one; once that process is
    // killed, nothing of it answers, though the text names it still.
    BackgroundProcess child(TALVO_FABRIC_HELPER, {"hold-lock", file.string()});
    ASSERT_EQ(child.read_line(20000), std::optional<std::string>("locked")) << child.err();
    EXPECT_EQ(holder(), std::optional<std::uint32_t>(child.pid()));
    EXPECT_TRUE(held_by(child.pid()));
    EXPECT_FALSE(held_by(current_pid()));
    const auto timed_out = HolderLock::acquire(file, std::chrono::milliseconds(20));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().sys_errno, ETIMEDOUT);
    auto shared = HolderLock::share(file);
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_TRUE(held_by(current_pid()));
    EXPECT_EQ(holder(), std::optional<std::uint32_t>(child.pid()));
    ASSERT_TRUE(kill_process(child.pid()));
    child.wait();
    EXPECT_EQ(read_text(file), std::to_string(child.pid()));
    EXPECT_FALSE(held_by(child.pid()));
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_TRUE(shared->make_exclusive(std::chrono::milliseconds(0)));
    EXPECT_EQ(holder(), std::optional<std::uint32_t>(current_pid()));
}

// Takes the lock on the file (KIND "file": a FileLock, "holder": a HolderLock, exclusively),
// waiting at most `wait`, and lets go of it at once.
Status take_and_let_go(const std::string& kind, const fs::path& file, std::chrono::milliseconds wait) {
    if (kind == "file") {
        auto lock = FileLock::acquire(file, wait);
        if (!lock) return std::unexpected(lock.error());
    } else {
        auto lock = HolderLock::acquire(file, wait);
        if (!lock) return std::unexpected(lock.error());
    }
    return {};
}

// A holder that lets go of the lock and takes it again at once, over and over, keeps a waiter out
// no longer than its own hold: the waiter is next in line, and the holder waits behind it.
TEST_F(FilesTest, AHolderThatTakesTheLockAgainAtOnceLetsAWaiterHaveItInItsTurn) {
    constexpr auto LIMIT = std::chrono::milliseconds(2000);
    for (const char* kind : {"file", "holder"}) {
        SCOPED_TRACE(kind);
        const auto file = dir.path() / (std::string(kind) + ".lock");
        BackgroundProcess holder(TALVO_FABRIC_HELPER, {"retake-lock", file.string(), kind, "20"});
        ASSERT_EQ(holder.read_line(20000), std::optional<std::string>("locked")) << holder.err();
        for (int round = 0; round < 5; ++round) {
            const Status taken = take_and_let_go(kind, file, LIMIT);
            if (!taken) {
                ADD_FAILURE() << "round " << round << ": " << taken.error().message;
                break;
            }
        }
        ASSERT_TRUE(kill_process(holder.pid()));
        holder.wait();
    }
}

// A waiter that is stopped while it waits next in line (Ctrl-Z, a debugger) keeps the others out
// only while the lock is held: once it is free, the waiters behind the stopped one take it in
// turn within their limit and a try takes it at once. A wait that ends while the lock is held
// says so, and the stopped waiter has the lock in its turn once it goes on.
TEST_F(FilesTest, AWaiterStoppedInLineKeepsNoOneFromAFreeLock) {
    const std::string limit = "5000";
    for (const std::string kind : {"file", "holder"}) {
        SCOPED_TRACE(kind);
        const auto file = dir.path() / (kind + ".lock");
        BackgroundProcess holder(TALVO_FABRIC_HELPER, {"take-lock", file.string(), kind, "0", "hold"});
        ASSERT_EQ(holder.read_line(20000), std::optional<std::string>("locked")) << holder.err();
        BackgroundProcess stopped(TALVO_FABRIC_HELPER, {"take-lock", file.string(), kind, "60000", "hold"});
        const auto line = kind == "file" ? LockLineOf::file_lock : LockLineOf::holder_lock;
        ASSERT_TRUE(wait_until([&] { return lock_line_taken(file, line); }, 30000)) << stopped.err();
        ASSERT_TRUE(pause_process(stopped.pid()));

        const Status refused = take_and_let_go(kind, file, std::chrono::milliseconds(0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sys_errno, ETIMEDOUT);
        EXPECT_NE(refused.error().message.find("still held by another process"), std::string::npos)
            << refused.error().message;

        std::vector<std::unique_ptr<BackgroundProcess>> behind;
        for (int i = 0; i < 4; ++i)
            behind.push_back(std::make_unique<BackgroundProcess>(
                TALVO_FABRIC_HELPER, std::vector<std::string>{"take-lock", file.string(), kind, limit}));
        ASSERT_TRUE(kill_process(holder.pid()));
        holder.wait();
        for (auto& waiter : behind) {
            EXPECT_EQ(waiter->read_line(30000), std::optional<std::string>("locked")) << waiter->err();
            EXPECT_EQ(waiter->wait(), 0);
        }
        const Status tried = take_and_let_go(kind, file, std::chrono::milliseconds(0));
        EXPECT_TRUE(tried) << tried.error().message;

        ASSERT_TRUE(continue_process(stopped.pid()));
        EXPECT_EQ(stopped.read_line(20000), std::optional<std::string>("locked")) << stopped.err();
        ASSERT_TRUE(kill_process(stopped.pid()));
        stopped.wait();
    }
}

TEST_F(FilesTest, RenameWithoutReplaceKeepsWhatIsAtTheNewName) {
    write_text(at("a"), "a");
    write_text(at("b"), "b");
    const auto refused = rename_no_replace(at("a"), at("b"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sys_errno, EEXIST);
    EXPECT_EQ(read_text(at("b")), "b");
    ASSERT_TRUE(rename_no_replace(at("a"), at("c")));
    EXPECT_EQ(read_text(at("c")), "a");
    EXPECT_FALSE(fs::exists(at("a")));
}

TEST_F(FilesTest, CreationTimeSurvivesARewriteWhereTheFileSystemKeepsOne) {
    EXPECT_EQ(file_times(at("missing")).error().sys_errno, ENOENT);
    SKIP_ON_WINDOWS("Wine keeps no creation time of its own: it derives one from the other times");
    write_text(at("f"), "");
    const auto first = file_times(at("f"));
    ASSERT_TRUE(first && first->modified);
    fs::last_write_time(at("f"), fs::last_write_time(at("f")) - std::chrono::hours(1));
    write_text(at("f"), "again");
    const auto second = file_times(at("f"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->birth, first->birth);

    NoBirthTimeMount ramfs(at("ramfs"));
    if (!ramfs.mounted()) return;
    write_text(at("ramfs") / "f", "");
    const auto plain = file_times(at("ramfs") / "f");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->birth);
    EXPECT_TRUE(plain->modified);
}

}  // namespace
