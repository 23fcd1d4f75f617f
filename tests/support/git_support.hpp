// Helpers for suites that run the real `git` in a temporary home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::test {

// A temporary home (TempHome) in which git reads no system or user configuration and commits of
// test repositories are made by a fixed test identity.
class GitHome {
public:
    GitHome();
    const fs::path& root() const { return m_home.root(); }

private:
    TempHome m_home;
    ScopedEnv m_nosystem;
    ScopedEnv m_global;
    ScopedEnv m_author_name;
    ScopedEnv m_author_email;
    ScopedEnv m_committer_name;
    ScopedEnv m_committer_email;
    ScopedEnv m_git_dir;
    ScopedEnv m_work_tree;
    ScopedEnv m_computername;
};

// A GitHome holding the repository `webapp` (one commit "feat: stuff" on main), which is the current
// folder for the object's lifetime.
class RepoHome {
public:
    RepoHome();
    const fs::path& root() const { return m_home.root(); }
    const fs::path& repo() const { return m_repo; }

private:
    GitHome m_home;
    fs::path m_repo;
    std::optional<InFolder> m_in;
};

// Runs `git -C dir args...` and returns its standard output without the final line feed; a failure
// is a test failure (the output is then what git printed).
std::string git_in(const fs::path& dir, const std::vector<std::string>& args);
// The same without "-C".
std::string git_cmd(const std::vector<std::string>& args);

// A repository at `dir` (created) with one commit whose subject is `subject`, on branch main.
void make_repo(const fs::path& dir, const std::string& subject = "first commit");
// make_repo where git can run (can_run_git); elsewhere only the folder, which the program then
// meets as a project folder with git missing.
void make_repo_if_git(const fs::path& dir, const std::string& subject = "first commit");

// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body);

// Writes `bin/git`: a git that hangs until it is killed (so every limit of the program passes),
// after it has added one line to `calls`: what the shell words `note` expand to, then its
// arguments. POSIX (a shell script).
void write_hanging_git(const fs::path& bin, const fs::path& calls, const std::string& note = "");

// Writes `bin/git`: the real git (as found along PATH when it is written), except that it refuses
// `git -C DIR add -- FILE` of the file named `file` while `refuse` exists (status 1, "refused by
// the test" on standard error), as a git refuses a file it cannot stage. POSIX (a shell script).
void write_refusing_git(const fs::path& bin, const std::string& file, const fs::path& refuse);

// Two folders below `root` to put first on PATH where git cannot be started: `missing` holds no
// git, `unrunnable` a `git` that is no program (not executable). POSIX (file modes).
struct UnstartableGits {
    fs::path missing;
    fs::path unrunnable;
};
UnstartableGits make_unstartable_gits(const fs::path& root);

// Runs the body in a forked child of this process and returns what it wrote to standard error,
// so process-wide once-only state starts fresh. Only where can_fork().
std::string stderr_of_child(const std::function<void()>& body);
// Runs the body in a forked child whose address space may grow by at most `extra_bytes` over this
// process's present size and gives the child's exit status: the body's result, 3 when the bound
// could not be set, 2 when the body threw, -1 when the child did not exit by itself. Only where
// can_fork().
int exit_status_under_memory_bound(std::uint64_t extra_bytes, const std::function<int()>& body);
#define SKIP_WITHOUT_FORK()                                                                               \
    do {                                                                                                  \
        if (!::talvo::test::can_fork()) GTEST_SKIP() << "needs a forked child for fresh once-only state"; \
    } while (false)

// Number of times `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace talvo::test
