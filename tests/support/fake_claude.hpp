// The fake `claude` (tests/fixtures/fake-claude/): scripting its replies and reading its calls back.
// The contract of the fake itself is written at the top of tests/fixtures/fake-claude/claude.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::test {

// One recorded call of the fake.
struct FakeClaudeCall {
    std::vector<std::string> argv;  // the arguments, without the program name
    std::string name;               // "claude" or "ccs"
    std::string cwd;
    std::map<std::string, std::string> env;
    std::string stdin_text;
    bool done = false;  // the call ran to its end
};

// A folder for the fake (FAKE_CLAUDE_DIR) inside a temporary folder of its own.
class FakeClaude {
public:
    FakeClaude();
    const fs::path& dir() const { return m_dir; }

    // The fixture folder holding `claude` and `ccs`.
    static fs::path bin_dir();
    // The fixture folder, then the current PATH.
    static std::string path_with_fake();
    // The fixture folder, then the current PATH with git taken out (path_without_git).
    static std::string path_with_fake_without_git();
    // FAKE_CLAUDE_DIR and PATH for a child's environment.
    std::map<std::string, std::optional<std::string>> env() const;

    // Writes script/{which}.{kind} ("default" or a call number): "out", "err", "exit", "delay",
    // "hold", "nostdin" are files; files_into writes one file below script/{which}.files/.
    void script(const std::string& which, const std::string& kind, const std::string& content) const;
    void files_into(const std::string& which, const fs::path& relative, const std::string& content) const;
    // Lets call N (1-based), scripted to "hold", go on; false when that call has not started.
    bool release(std::size_t call) const;

    // Every call recorded so far, in call order.
    std::vector<FakeClaudeCall> calls() const;

    // The ids of this fake's programs that are running now (found by the FAKE_CLAUDE_DIR in their
    // environment); the programs they started themselves are not counted.
    std::vector<int> running() const;

private:
    TempDir m_temp;
    fs::path m_dir;
};

// The calls recorded in a FAKE_CLAUDE_DIR folder, in call order.
std::vector<FakeClaudeCall> read_fake_claude_calls(const fs::path& dir);

}  // namespace talvo::test
