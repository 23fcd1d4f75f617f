#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Every holder of the lock, as the system's process table shows them.
std::vector<std::uint32_t> holders(const fs::path& lock) {
    const auto found = lock_holders(lock);
    EXPECT_TRUE(found) << found.error().message;
    return found.value_or(std::vector<std::uint32_t>{});
}

std::vector<std::uint32_t> ids(std::initializer_list<std::int64_t> pids) {
    std::vector<std::uint32_t> out;
    for (const auto pid : pids) out.push_back(static_cast<std::uint32_t>(pid));
    std::sort(out.begin(), out.end());
    return out;
}

bool held_by(const fs::path& lock, std::int64_t pid) {
    const auto held = lock_held_by(lock, pid);
    EXPECT_TRUE(held) << held.error().message;
    return held && *held;
}

// A helper process holding the lock shared.
class OtherHolder {
public:
    explicit OtherHolder(const fs::path& lock)
        : m_process(TALVO_FABRIC_HELPER, {"hold-lock", path_to_utf8(lock), "shared"}) {}
    // Its id once it holds the lock; -1 when it never said so.
    int wait_pid() { return m_process.read_line(20000) == std::optional<std::string>("locked") ? m_process.pid() : -1; }
    void kill() {
        (void)test::kill_process(m_process.pid());
        m_process.wait();
    }

private:
    test::BackgroundProcess m_process;
};

TEST(HolderLockTest, TheLockNamesEachOfItsHoldersAndNobodyElse) {
    test::TempDir dir;
    const fs::path lock = dir.path() / "serving.lock";
    // Started before the lock is taken: a child shares its parent's descriptors until it runs
    // its program.
    test::Sleeper idle;
    EXPECT_FALSE(held_by(lock, current_pid()));
    EXPECT_EQ(holders(lock), ids({}));
    EXPECT_FALSE(fs::exists(lock)) << "a look creates nothing";

    auto own = HolderLock::share(lock);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_TRUE(held_by(lock, current_pid()));
    EXPECT_EQ(test::read_text(lock), "") << "the file stays empty";
    // The same process holds it once.
    EXPECT_FALSE(HolderLock::share(lock));

    // A second holder alongside: both are named, and a process that holds nothing is not.
    OtherHolder other(lock);
    const int other_pid = other.wait_pid();
    ASSERT_GT(other_pid, 0);
    EXPECT_TRUE(held_by(lock, other_pid));
    EXPECT_TRUE(held_by(lock, current_pid()));
    EXPECT_FALSE(held_by(lock, idle.pid()));
    EXPECT_EQ(holders(lock), ids({current_pid(), other_pid}));
    // Asked among some processes of the table only, it names the holders among them and no other.
    const auto among = [&](std::initializer_list<std::int64_t> pids) {
        const auto found = lock_holders(lock, ids(pids));
        EXPECT_TRUE(found) << found.error().message;
        return found.value_or(std::vector<std::uint32_t>{});
    };
    EXPECT_EQ(among({other_pid}), ids({other_pid}));
    EXPECT_EQ(among({idle.pid(), current_pid()}), ids({current_pid()}));
    EXPECT_EQ(among({idle.pid(), 1, std::int64_t{1} << 31}), ids({}));
    // The exclusive holder is one of them, named once.
    ASSERT_TRUE(own->make_exclusive(std::chrono::milliseconds(0)));
    EXPECT_EQ(holders(lock), ids({current_pid(), other_pid}));
    for (const std::int64_t not_an_id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
        EXPECT_FALSE(held_by(lock, not_an_id)) << not_an_id;

    // A copy of the file carries none of the holders.
    const fs::path copy = dir.path() / "copied.lock";
    fs::copy_file(lock, copy);
    EXPECT_FALSE(held_by(copy, other_pid));
    EXPECT_FALSE(held_by(copy, current_pid()));
    EXPECT_EQ(holders(copy), ids({}));

    // A hold ends with its owner, and with its holder's end however it ends.
    own->release();
    EXPECT_FALSE(held_by(lock, current_pid()));
    EXPECT_TRUE(held_by(lock, other_pid));
    EXPECT_EQ(holders(lock), ids({other_pid}));
    other.kill();
    EXPECT_FALSE(held_by(lock, other_pid));
    EXPECT_EQ(holders(lock), ids({}));
    EXPECT_TRUE(HolderLock::share(lock));
}

TEST(HolderLockTest, SomethingThatIsNoRegularFileHoldsNoLock) {
    test::TempDir dir;
    EXPECT_FALSE(held_by(dir.path(), current_pid()));
    EXPECT_FALSE(HolderLock::share(dir.path()));
    EXPECT_FALSE(held_by(dir.path() / "missing" / "serving.lock", current_pid()));
}

}  // namespace
}  // namespace talvo
