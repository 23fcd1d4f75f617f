// `stop` of a perch whose listening lock is held by a process that has begun to exit: the built
// program against a holder made so on purpose. POSIX: the holder is a zombie whose open file of the
// lock, and with it its hold, outlives it in its child.
#include <gtest/gtest.h>

#include <string>

#include "common/fabric/listener.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// A process that holds the listening lock of bob while nothing else of it can be read, as one that
// has begun to exit does: a helper that took the lock in its own name, left its open file of the
// lock to its child (running `child`) and exited without being reaped yet.
struct EndingHolder {
    BackgroundProcess helper;
    int child = -1;

    explicit EndingHolder(const std::vector<std::string>& child_program)
        : helper(TALVO_PROCESS_HELPER, with_lock(child_program)) {
        const auto line = helper.read_line(30000);
        if (line) child = std::stoi(*line);
    }

    static std::vector<std::string> with_lock(const std::vector<std::string>& child_program) {
        std::vector<std::string> args{"hand-on-lock", listening_lock_path("bob", talvery_dir()).string()};
        args.insert(args.end(), child_program.begin(), child_program.end());
        return args;
    }
};

// A stop that finds an ending holder of the listening lock waits for it as for a poll it ended,
// and says STOPPED once it let go; one that never lets go is named once the wait is over, as what
// cannot be told, and the stop fails.
TEST(StopPosixTest, AStopWaitsForAHolderOfTheLockThatIsEndingAndNamesItOnlyIfItDoesNotLetGo) {
    TempHome home;
    ASSERT_EQ(run_talvo({"setup", "bob"}).exit_code, 0);
    struct Case {
        std::string name;
        std::vector<std::string> child;  // what keeps the ending holder's hold
        bool lets_go;                    // the child ends with the stop
    };
    const Case cases[] = {
        {"the perch's poll keeps it", {TALVO_BIN, "poll", "bob", "--setup"}, true},
        {"a sleeper keeps it", {TALVO_PROCESS_HELPER, "sleep"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndingHolder holder(c.child);
        const int ending = holder.helper.pid();
        ASSERT_GT(holder.child, 0) << holder.helper.err();
        if (c.lets_go) {
            ASSERT_TRUE(holder.helper.wait_for_err("READY:bob", 30000)) << holder.helper.err();
        }
        ASSERT_TRUE(wait_until([&] { return !process_alive(ending); }));
        ASSERT_TRUE(holds_listening_lock("bob", talvery_dir(), ending));
        ASSERT_FALSE(process_arguments(ending)) << "the ending holder can be told after all";

        const RunResult run = run_talvo({"stop", "bob"});
        if (c.lets_go) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_NE(run.err.find("STOPPED:bob"), std::string::npos) << run.err;
            EXPECT_TRUE(wait_until([&] { return !process_alive(holder.child); }));
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.err, "STOP_FAILED: process " + std::to_string(ending) +
                                   " holds the listening lock of bob but what it runs cannot be read (left running)\n");
            EXPECT_TRUE(process_alive(holder.child));
            EXPECT_TRUE(kill_process(holder.child));
            EXPECT_TRUE(wait_until([&] { return !process_alive(holder.child); }));
        }
        EXPECT_EQ(holder.helper.wait(), 0);
        EXPECT_FALSE(holds_listening_lock("bob", talvery_dir(), ending));
        EXPECT_FALSE(lookup_row("bob", talvery_dir()));
    }
}

}  // namespace
