// The test support's look at other processes through /proc: a process that ends while it is looked
// at is simply not listed, whatever point of the look it ends at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "test_support.hpp"

namespace talvo {
namespace {

TEST(ProcessFilesTest, ReadsTheArgumentsOfARunningProcess) {
    test::BackgroundProcess sleeper("/bin/sleep", {"60"});
    const std::vector<std::string> args{"/bin/sleep", "60"};
    // Until the child has started the program, its entry shows the test program's arguments.
    EXPECT_TRUE(test::wait_until([&] { return test::process_file_fields(sleeper.pid(), "cmdline") == args; }));
    const auto listed = test::listed_process_ids();
    EXPECT_NE(std::find(listed.begin(), listed.end(), sleeper.pid()), listed.end());
}

// A file that opens but whose read fails is what a process that ends between the open and the read
// leaves (the read fails with ESRCH); the memory file fails the same way at an address nothing is
// mapped at.
TEST(ProcessFilesTest, AProcessThatIsGoneOrAFileThatCannotBeReadGivesNone) {
    const struct {
        const char* what;
        int pid;
        const char* file;
    } cases[] = {
        {"a process that has ended and been reaped", test::ended_pid(), "cmdline"},
        {"a file whose read fails after it opened", static_cast<int>(::getpid()), "mem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::vector<std::string>> fields;
        EXPECT_NO_THROW(fields = test::process_file_fields(c.pid, c.file));
        EXPECT_EQ(fields, std::nullopt);
    }
}

}  // namespace
}  // namespace talvo
