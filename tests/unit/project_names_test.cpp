/*
 * Checks how a project's name is derived from folders, git remotes and a perch's recorded working
 * folder, and how a config number and a context file's body are read. The fixture gives its tests
 * a GitHome, and they build their paths below its root. Where the function under test takes no
 * path, the test enters a folder through a scoped InFolder first. Tests that need real
 * repositories skip when git is absent; others write a `.git` entry by hand, so they run without
 * the program.
 */
#include "common/context/project_names.hpp"

#include <gtest/gtest.h>

#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::InFolder;
using test::write_text;

class ProjectNamesTest : public ::testing::Test {
protected:
    test::GitHome home;
};

TEST(RemoteBasenameTest, TakesTheLastPathPartWithoutGit) {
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
    for (const auto& [address, expected] : cases) EXPECT_EQ(parse_remote_basename(address), expected) << address;
}

TEST_F(ProjectNamesTest, TheNearestRepositoryNamesTheProject) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "myproj";
    test::make_repo(repo);
    fs::create_directories(repo / "src" / "deep");

    // With a trailing slash, the standard path's filename() is empty, so the name cannot simply be
    // the filename of the path as given.
    const std::pair<fs::path, std::optional<std::string>> cases[] = {
        {repo / "src" / "deep", "myproj"},
        {repo, "myproj"},
        {fs::path(repo.string() + "/"), "myproj"},
    };
    for (const auto& [dir, name] : cases) EXPECT_EQ(project_name_from_cwd_path(dir), name) << dir;
}

TEST_F(ProjectNamesTest, AGitFileNamesAProjectAndAFolderOutsideAnyRepositoryNone) {
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    // A worktree's `.git` is a file; it counts as well.
    const fs::path worktree_like = home.root() / "wt";
    // The target does not exist, yet the folder is still expected to be a project under its own
    // name, `wt`.
    write_text(worktree_like / ".git", "gitdir: /nowhere\n");

    // A folder that does not exist and a relative path give no name, just like a real folder
    // outside any repository; neither is an error.
    const std::pair<fs::path, std::optional<std::string>> cases[] = {
        {worktree_like, "wt"},
        {loose, std::nullopt},
        {home.root() / "missing" / "deeper", std::nullopt},
        {fs::path("relative/only"), std::nullopt},
    };
    for (const auto& [dir, name] : cases) EXPECT_EQ(project_name_from_cwd_path(dir), name) << dir;
}

// The `.git` folder makes the root look like a repository, so an empty answer can only come from
// the exclusion of the store. Without it the checks would also pass for a folder that merely has
// no git data.
TEST_F(ProjectNamesTest, TheTrackedRootAndItsFoldersAreNoProject) {
    const fs::path root = tracked_root();
    write_text(root / ".git" / "HEAD", "x");  // the store's root holds git data
    fs::create_directories(root / "agents" / "alpha");
    EXPECT_EQ(project_name_from_cwd_path(root), std::nullopt);
    EXPECT_EQ(project_name_from_cwd_path(root / "agents" / "alpha"), std::nullopt);
    EXPECT_TRUE(is_inside_psyche_dir(root / "agents"));
    EXPECT_FALSE(is_inside_psyche_dir(home.root()));
}

TEST_F(ProjectNamesTest, ARepositoryNamedTrackedOutsideTheStoreIsAProject) {
    SKIP_WITHOUT_GIT();
    // The exclusion must go by location: a folder called `tracked` elsewhere keeps its name as a
    // project.
    const fs::path real = home.root() / "work" / "tracked";
    test::make_repo(real);
    EXPECT_EQ(project_name_from_cwd_path(real), "tracked");
    EXPECT_FALSE(is_inside_psyche_dir(real));
}

TEST_F(ProjectNamesTest, CurrentNamesAddTheOrigin) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "myproj";
    test::make_repo(repo);
    fs::create_directories(repo / "src");
    {
        InFolder in(repo / "src");
        EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"myproj"}));
    }
    test::git_in(repo, {"remote", "add", "origin", "git@example.com:org/upstream.git"});
    {
        InFolder in(repo / "src");
        // The repository folder's name comes first and the remote's name second.
        // first_current_repo_name gives the front one, so a remote does not change it.
        EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"myproj", "upstream"}));
        EXPECT_EQ(first_current_repo_name(), "myproj");
        // The result is the last part of the remote's address, `upstream`, and not the address
        // itself.
        EXPECT_EQ(git_remote_origin_url(repo), "upstream");
    }
    // Now the remote's last part equals the folder's name, and a name found both ways is listed
    // once.
    test::git_in(repo, {"remote", "set-url", "origin", "https://example.com/org/myproj.git"});
    {
        InFolder in(repo);
        EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"myproj"}));
    }
}

// project_name_from_cwd_path gives nothing for such a folder, while the current names fall back to
// the folder's own name, so the list is not empty here.
TEST_F(ProjectNamesTest, OutsideARepositoryTheCurrentNameIsTheFolderItself) {
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    InFolder in(loose);
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"loose"}));
    EXPECT_EQ(first_current_repo_name(), "loose");
    EXPECT_EQ(git_remote_origin_url(loose), std::nullopt);
}

// Writes a live perch record where the lookup by id reads it. The folder has to exist before the
// file is written, and an empty `cwd` leaves that member out of the JSON.
void record_perch(const std::string& id, std::optional<std::string> cwd) {
    fs::create_directories(perch_dir(id));
    write_text(info_file(id), perch_record_text(PerchRecord::create(id, "listen", 1, "s", PerchState::Live, {}, cwd)));
}

TEST_F(ProjectNamesTest, ThePerchsRecordedCwdNamesItsProject) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "webapp";
    test::make_repo(repo);
    // The `src` folder is not created, so a recorded folder that is gone still leads up to the
    // repository around it.
    record_perch("alpha", (repo / "src").string());
    EXPECT_EQ(resolve_self_project_name_via_info_cwd("alpha"), "webapp");
}

TEST_F(ProjectNamesTest, APerchWithoutACwdOrAValidIdNamesNone) {
    // A perch whose folder is a worktree-like project, so that reaching it would name one.
    const fs::path worktree_like = home.root() / "wt";
    write_text(worktree_like / ".git", "gitdir: /nowhere\n");
    record_perch("alpha", path_to_utf8(worktree_like));
    // Proves that alpha's record resolves, so the empty answers below come from the record or the
    // id and not from a broken setup.
    ASSERT_EQ(resolve_self_project_name_via_info_cwd("alpha"), "wt");
    record_perch("nocwd", std::nullopt);
    EXPECT_EQ(resolve_self_project_name_via_info_cwd("nocwd"), std::nullopt);
    EXPECT_EQ(resolve_self_project_name_via_info_cwd("ghost"), std::nullopt);
    // An id that is no perch id never becomes a path.
    write_text(home.root() / "home" / "info.json", "{}");
    EXPECT_EQ(resolve_self_project_name_via_info_cwd("../talvery/alpha"), std::nullopt);
    EXPECT_EQ(resolve_self_project_name_via_info_cwd(".."), std::nullopt);
}

// The config is looked up from the current folder, hence the InFolder. A missing file, broken
// JSON, a value that is no object and a member of the wrong type all give 60.
TEST_F(ProjectNamesTest, RouteGuardWindowIsAWholeNumberOrSixty) {
    const fs::path dir = home.root() / "proj";
    fs::create_directories(dir / ".planning");
    InFolder in(dir);
    EXPECT_EQ(read_route_guard_window_secs(), 60);
    // Zero and negative numbers are returned as they are. 9223372036854775807 is the largest
    // 64-bit signed value; one more does not fit and gives 60 instead of wrapping.
    const std::pair<std::string, std::int64_t> cases[] = {
        {R"({"route_guard_window_secs": 120})", 120},
        {R"({"route_guard_window_secs": 0})", 0},
        {R"({"route_guard_window_secs": -5})", -5},
        {R"({"route_guard_window_secs": 9223372036854775807})", 9223372036854775807},
        {R"({"route_guard_window_secs": 9223372036854775808})", 60},
        {R"({"route_guard_window_secs": 12.5})", 60},
        {R"({"route_guard_window_secs": "120"})", 60},
        {R"({"other": 1})", 60},
        {R"([120])", 60},
        {"not json", 60},
    };
    for (const auto& [config, window] : cases) {
        write_text(dir / ".planning" / "config.json", config);
        EXPECT_EQ(read_route_guard_window_secs(), window) << config;
    }
}

TEST_F(ProjectNamesTest, ContextBodyLosesOnlyTheMarkerInItsTwoPlaces) {
    const std::string marker = "<!-- qel:source=direct routed_at=2026-01-01T00:00:00Z -->";
    const std::string front = "---\nmachine: m\nproject: p\n---\n";
    // Eleven lines between the fences, against two in `front`. A block this long is not taken as
    // front matter, so a marker after it stays.
    std::string eleven = "---\n";
    for (int i = 0; i < 11; ++i) eleven += "k" + std::to_string(i) + ": v\n";
    eleven += "---\n";
    // The marker goes, together with its line feed, only at the very start or directly after
    // closed front matter. A cut-off marker, an unclosed block, fences ending in `\r\n` and a
    // marker further down leave the text unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {marker + "\nbody\nmore\n", "body\nmore\n"},
        {marker + "\n", ""},
        {marker, ""},
        {front + marker + "\nbody\n", front + "body\n"},
        {front + marker, front},
        {front + "body\n", front + "body\n"},
        {"plain body\n", "plain body\n"},
        {"<!-- other comment -->\nbody\n", "<!-- other comment -->\nbody\n"},
        {"<!-- qel:sourc\nbody\n", "<!-- qel:sourc\nbody\n"},
        {eleven + marker + "\nbody\n", eleven + marker + "\nbody\n"},
        {"---\nunclosed: yes\n" + marker + "\nbody\n", "---\nunclosed: yes\n" + marker + "\nbody\n"},
        {"body\n" + marker + "\n", "body\n" + marker + "\n"},
        {"---\r\nmachine: m\r\n---\r\n" + marker + "\nbody\n", "---\r\nmachine: m\r\n---\r\n" + marker + "\nbody\n"},
    };
    const fs::path file = home.root() / "ctx.md";
    for (const auto& [text, stripped] : cases) {
        write_text(file, text);
        const auto body = read_context_body_stripped(file);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, stripped) << text;
    }
    EXPECT_FALSE(read_context_body_stripped(home.root() / "missing.md"));
    // The byte 0xff never occurs in UTF-8, so the file gives no body at all instead of a repaired
    // one.
    write_text(file, "bad \xff bytes");
    EXPECT_FALSE(read_context_body_stripped(file));
}

}  // namespace
}  // namespace talvo
