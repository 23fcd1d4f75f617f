// Linked into the end-to-end programs: after every test, no talvo process of a home that the test
// made (TempHome) may still run. Such a process is a wrapper, a poll or a helper that the scenario
// left behind; the test fails with its ids and arguments, and the processes are ended so that they
// touch nothing of later tests. The processes are found by the QEL_HOME in their environment
// (talvo_processes_of_home), so the check needs no record of the home, which is gone by the time
// a test has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo::test {
namespace {

// How long the processes of a home may take to end after the test (a wrapper finishing its
// clean-up, a poll that was just told to stop); the bound only catches what stays.
constexpr int LEFTOVER_WAIT_MS = 15000;

std::string describe(int pid) {
    std::string text = std::to_string(pid);
    if (const auto args = process_arguments(pid))
        for (const auto& arg : *args) text += " " + arg;
    return text;
}

class LeftoverCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { (void)take_homes_made(); }

    // Runs before the result printer's end of the test (end events go to listeners in reverse
    // order), so a failure here is the test's own.
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& home : take_homes_made()) {
            std::vector<int> left;
            if (wait_until([&] { return (left = talvo_processes_of_home(home)).empty(); }, LEFTOVER_WAIT_MS)) continue;
            std::string listed;
            for (const int pid : left) listed += "\n  " + describe(pid);
            ADD_FAILURE() << "talvo processes of the test's home " << path_to_utf8(home) << " still run:" << listed;
            for (const int pid : left) (void)end_process_tree(pid, std::chrono::seconds(10));
        }
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
    return true;
}();

}  // namespace
}  // namespace talvo::test
