// A lock wait is bounded by a timer signal of the waiting thread: it ends at its limit whatever
// signals the thread blocks, and leaves the thread's mask as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

TEST(FileLockPosixTest, AWaitEndsAtItsLimitInAThreadThatBlocksEverySignal) {
    test::TempDir dir;
    const auto file = dir.path() / "held.lock";
    auto held = FileLock::acquire(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message;
    struct Outcome {
        int error = 0;
        bool mask_kept = false;
    };
    auto waiter = std::async(std::launch::async, [&] {
        // As many as the system lets a thread block (the C library keeps a few of its own free).
        sigset_t all;
        sigfillset(&all);
        sigset_t before;
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
        Outcome outcome;
        const auto lock = FileLock::acquire(file, std::chrono::milliseconds(50));
        outcome.error = lock ? 0 : lock.error().sys_errno;
        sigset_t after;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
        outcome.mask_kept = true;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (sigismember(&before, signal_number) != sigismember(&after, signal_number)) outcome.mask_kept = false;
        return outcome;
    });
    const bool ended = waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held->release();  // lets a wait that did not end have the lock, so that the thread ends
    ASSERT_TRUE(ended) << "the wait did not end at its limit";
    const Outcome outcome = waiter.get();
    EXPECT_EQ(outcome.error, ETIMEDOUT);
    EXPECT_TRUE(outcome.mask_kept);
}

}  // namespace
}  // namespace talvo
