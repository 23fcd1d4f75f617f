#include "talvo/hook_check.hpp"
#include "talvo/hook_record.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.hpp"

namespace talvo {
namespace {

TEST(HookCheckTest, TheSessionIdIsTheRecordsOwnTopLevelText) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"session_id":"abc","tool_input":{"session_id":"inner"}})", "abc"},
        {R"({"tool_input":{"session_id":"inner"},"session_id":"abc"})", "abc"},
        {R"({"tool_input":{"session_id":"inner"}})", std::nullopt},
        {R"({"session_id":""})", std::nullopt},
        {R"({"session_id":7})", std::nullopt},
        {R"({"session_id":null})", std::nullopt},
        {R"(["session_id","abc"])", std::nullopt},
        {R"({"session_id":{"id":"abc"}})", std::nullopt},
        {R"({"session_id":["abc"]})", std::nullopt},
        {R"({"list":[{"session_id":"inner"},"session_id"],"session_id":"abc"})", "abc"},
        {R"("abc")", std::nullopt},
        {R"({"tool_input":{"session_id":"inner"})", std::nullopt},
        {"", std::nullopt},
        // Reading stops at the member: what follows it is never looked at.
        {R"({"session_id":"abc")", "abc"},
        {R"({"session_id":"abc","tool_input":{"content":"cut off here)", "abc"},
        {R"({"session_id":"first","session_id":"second"})", "first"},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(read_hook_record(record, HOOK_SESSION_ID).session_id, expected) << record;
}

// The record on standard input, written by another thread as the host writes it: the session id
// first, then a tool input of megabytes.
TEST(HookCheckTest, AMegabyteRecordOnStandardInputIsReadToItsEndButParsedOnlyToItsSessionId) {
    const std::string record =
        R"({"session_id":"abc","tool_name":"Write","tool_input":{"content":")" + std::string(3'000'000, 'x') + R"("}})";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    std::thread writer([&] {
        while (written < record.size()) {
            const ssize_t n = ::write(fds[1], record.data() + written, record.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::dup2(fds[0], 0);
    const auto id = read_standard_input_hook_record(HOOK_SESSION_ID).session_id;
    ::dup2(saved, 0);
    ::close(saved);
    writer.join();
    char probe = 0;
    EXPECT_EQ(::read(fds[0], &probe, 1), 0);  // nothing was left in the pipe
    ::close(fds[0]);
    EXPECT_EQ(id, std::optional<std::string>("abc"));
    EXPECT_EQ(written, record.size());
}

// Standard input that is no pipe (a file) cannot be spliced: it is read to its end all the same.
TEST(HookCheckTest, ARecordInAFileOnStandardInputIsReadToItsEnd) {
    test::TempHome home;
    const std::string record = R"({"session_id":"abc","tool_input":{"content":")" + std::string(200'000, 'x') + R"("}})";
    const auto path = home.root() / "record.json";
    test::write_text(path, record);
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::dup2(file, 0);
    const auto id = read_standard_input_hook_record(HOOK_SESSION_ID).session_id;
    const off_t at = ::lseek(0, 0, SEEK_CUR);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(id, std::optional<std::string>("abc"));
    EXPECT_EQ(at, static_cast<off_t>(record.size()));
}

}  // namespace
}  // namespace talvo
