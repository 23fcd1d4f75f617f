/*
 * Checks how names for the current repository are derived: from the text of a remote address, and
 * from the folder the process stands in. The second test runs the real git, so git must be
 * installed.
 */
#include "talvo/perch_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/spawn.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Runs the body with the process's current folder set to `dir`, then restores it.
class InFolder {
public:
    // The old folder is stored before the change, since members are initialized ahead of the body.
    // The current folder belongs to the whole process, not to one thread.
    explicit InFolder(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

TEST(PerchListTest, RemoteBasenameTakesTheLastPathPartWithoutGit) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"git@github.com:org/repo.git", "repo"},
        {"https://github.com/org/repo", "repo"},
        {"https://github.com/org/repo.git", "repo"},
        {"host:repo.git", "repo"},
        {"repo", "repo"},
        {"", std::nullopt},
        {"https://github.com/org/", std::nullopt},
        {".git", std::nullopt},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(remote_basename(address), expected) << address;
}

TEST(PerchListTest, RepoNamesAreTheRepositoryFolderAndItsOriginOrTheFolderItself) {
    test::TempDir dir;
    const fs::path repo = dir.path() / "myproj";
    fs::create_directories(repo / "src");
    ASSERT_EQ(spawn_capture_no_inherit("git", {"-C", repo.string(), "init", "-q"})->exit_code, 0);
    {
        // Starting in src shows that the name comes from the repository's top folder, not the
        // current one.
        InFolder in(repo / "src");
        EXPECT_EQ(current_repo_names(), (std::vector<std::string>{"myproj"}));
    }
    ASSERT_EQ(spawn_capture_no_inherit(
                  "git", {"-C", repo.string(), "remote", "add", "origin", "git@example.com:org/upstream.git"})
                  ->exit_code,
              0);
    {
        InFolder in(repo / "src");
        EXPECT_EQ(current_repo_names(), (std::vector<std::string>{"myproj", "upstream"}));
    }
    const fs::path loose = dir.path() / "loose";
    fs::create_directories(loose);
    // Declared after dir and so destroyed first: the process leaves the folder before dir is
    // cleaned up.
    InFolder in(loose);
    EXPECT_EQ(current_repo_names(), (std::vector<std::string>{"loose"}));
}

}  // namespace
}  // namespace talvo
