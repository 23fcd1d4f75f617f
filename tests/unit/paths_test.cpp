/*
 * Checks which folders and files the path functions name, and which of them get created. The rule
 * running through the tests is that getters only compute a path, while the ensure routines create
 * the folder and report failure as a Result. The fixture supplies a temporary home, and ScopedEnv
 * objects change one variable for the length of a block, so the order of fallbacks can be tried
 * step by step. The naming tests at the end of the file's middle part need no home, as they deal
 * with text alone.
 */
#include "common/records/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "test_support.hpp"

using namespace talvo;
using talvo::test::ScopedEnv;
using talvo::test::TempHome;
using talvo::test::write_text;

namespace {

// The folder's mode where the system keeps one; 0700 where it keeps none.
unsigned mode_of(const fs::path& p) { return test::posix_mode(p).value_or(0700u); }

// The last n components of a path.
std::vector<std::string> tail(const fs::path& p, std::size_t n) {
    std::vector<std::string> all;
    for (const auto& part : p) all.push_back(part.string());
    // A path with fewer than n parts is returned whole; stepping back n from the end would
    // otherwise pass the beginning.
    if (all.size() < n) return all;
    return {all.end() - static_cast<std::ptrdiff_t>(n), all.end()};
}

// Compares the text of the paths without touching the disk, so it also works for folders that do
// not exist. With base /h/talvery, /h/talvery/foo becomes foo and counts as under it, while
// /h/other becomes ../other and does not. An empty result means that no relative path can be
// formed.
bool is_under(const fs::path& p, const fs::path& base) {
    auto rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
}

class PathsTest : public testing::Test {
protected:
    // The tests rely on QEL_HOME naming home() while that folder does not exist yet, which is how
    // they can tell that a getter created nothing.
    TempHome home;
    // The tests that clear QEL_HOME must never reach a real data folder.
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
};

}  // namespace

TEST_F(PathsTest, QelHomeIsTakenVerbatimAndCreatedPrivateWithItsParentsOnlyWhenEnsured) {
    // Three missing levels, so that the creation and the mode of the parents are tested along with
    // the home itself.
    const fs::path wanted = home.root() / "deep" / "er" / "home";
    ScopedEnv env("QEL_HOME", wanted.string());
    EXPECT_EQ(qel_home(), wanted);
    EXPECT_EQ(resolve_qel_home(), wanted);
    // Has to come before ensure_qel_home: it shows that the two lookups above left the disk alone.
    EXPECT_FALSE(fs::exists(home.root() / "deep"));
    EXPECT_EQ(ensure_qel_home(), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_EQ(mode_of(wanted), 0700u);
    EXPECT_EQ(mode_of(home.root() / "deep"), 0700u);
    // An existing home is returned as it is.
    EXPECT_EQ(ensure_qel_home(), wanted);
}

TEST_F(PathsTest, QelHomeEmptyOrUnsetFallsBackToTheDefaultHome) {
    const fs::path local = home.root() / "local";
    // LOCALAPPDATA is looked at first on every system, so setting it fixes the default home
    // wherever the test runs.
    ScopedEnv la("LOCALAPPDATA", local.string());
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv env("QEL_HOME", value);
        EXPECT_EQ(platform_default(), local / "qel");
        EXPECT_EQ(qel_home(), local / "qel") << (value ? "empty" : "unset");
        EXPECT_EQ(ensure_qel_home(), local / "qel") << (value ? "empty" : "unset");
        EXPECT_TRUE(fs::is_directory(local / "qel"));
    }
    // A set QEL_HOME wins over the default.
    EXPECT_EQ(qel_home(), home.home());
}

TEST_F(PathsTest, QelHomeThatIsAFileIsReturnedUnchanged) {
    const fs::path file = home.root() / "plain-file";
    write_text(file, "x");
    ScopedEnv env("QEL_HOME", file.string());
    // No error at this point: the failure shows up only when a folder below the file has to be
    // made, as FolderThatCannotBeCreatedGivesItsMessage checks.
    EXPECT_EQ(ensure_qel_home(), file);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(PathsTest, PlatformDefaultPrefersLocalAppDataThenUserProfileThenTheUsersDataFolder) {
    const fs::path root = home.root();
    {
        // With both variables set LOCALAPPDATA wins. It already names the local data folder, so
        // only qel is added, whereas USERPROFILE needs AppData/Local in between.
        ScopedEnv la("LOCALAPPDATA", (root / "la").string());
        ScopedEnv up("USERPROFILE", (root / "up").string());
        EXPECT_EQ(platform_default(), root / "la" / "qel");
    }
    {
        // An empty LOCALAPPDATA counts as unset and passes the choice on to USERPROFILE.
        ScopedEnv la("LOCALAPPDATA", "");
        ScopedEnv up("USERPROFILE", (root / "up").string());
        EXPECT_EQ(platform_default(), root / "up" / "AppData" / "Local" / "qel");
    }
    {
        // An empty USERPROFILE is used unchanged, as on the machines that set it.
        ScopedEnv up("USERPROFILE", "");
        // Joining onto an empty path adds no separator, so the result is a relative path.
        EXPECT_EQ(platform_default(), fs::path("AppData") / "Local" / "qel");
    }
    // Windows has no default beyond its own two variables (the platform suite checks the stop).
    if (test::on_windows()) return;
    {
        ScopedEnv x("XDG_DATA_HOME", (root / "data").string());
        EXPECT_EQ(platform_default(), root / "data" / "qel");
    }
    {
        // Unlike USERPROFILE, an empty XDG_DATA_HOME is treated as unset, and the folder under the
        // user's home is taken.
        ScopedEnv x("XDG_DATA_HOME", "");
        EXPECT_EQ(platform_default(), root / "user" / ".local" / "share" / "qel");
    }
    // Here the fixture's own setting applies again, with XDG_DATA_HOME unset; the answer is the
    // same as for the empty value.
    EXPECT_EQ(platform_default(), root / "user" / ".local" / "share" / "qel");
}

// The getters name the folders and create nothing; their ensure routines create them private with
// the home, and again after they were deleted.
TEST_F(PathsTest, FixedFoldersAreCreatedPrivateUnderTheHomeOnlyWhenEnsured) {
    struct Case {
        const char* name;
        std::function<fs::path()> getter;
        std::function<Result<fs::path>()> ensure;
        fs::path relative;
    };
    // psyche_dir and tracked_root name the same folder, which is why both rows share one ensure
    // routine.
    const std::vector<Case> cases = {
        {"talvery_dir", talvery_dir, ensure_talvery_dir, "talvery"},
        {"psyche_dir", psyche_dir, ensure_psyche_dir, fs::path("psyches") / "tracked"},
        {"tracked_root", tracked_root, ensure_psyche_dir, fs::path("psyches") / "tracked"},
        {"status_dir", status_dir, ensure_status_dir, "status"},
        {"pulse_dir", pulse_dir, ensure_pulse_dir, "pulses"},
    };
    for (const auto& c : cases) {
        // Removing the whole home makes each ensure routine create the home as well, not just its
        // own folder.
        fs::remove_all(home.home());
        const fs::path expected = home.home() / c.relative;
        EXPECT_EQ(c.getter(), expected) << c.name;
        EXPECT_FALSE(fs::exists(home.home())) << c.name;
        EXPECT_EQ(c.ensure(), expected) << c.name;
        EXPECT_TRUE(fs::is_directory(expected)) << c.name;
        EXPECT_EQ(mode_of(expected), 0700u) << c.name;
        EXPECT_EQ(mode_of(home.home()), 0700u) << c.name;
        // This time the home stays and only the folder goes. A routine that merely remembered
        // having created it would fail the next two checks.
        fs::remove_all(expected);
        EXPECT_EQ(c.ensure(), expected) << c.name;
        EXPECT_TRUE(fs::is_directory(expected)) << c.name;
    }
    EXPECT_EQ(bin_dir(), home.home() / "bin");
    EXPECT_EQ(last_seen_version_path(), home.home() / "last-seen-version.json");
    // The last round of the loop left the home in place, so the two paths are checked themselves
    // rather than the home.
    EXPECT_FALSE(fs::exists(home.home() / "bin"));
    EXPECT_FALSE(fs::exists(home.home() / "last-seen-version.json"));
}

TEST_F(PathsTest, PerchPathsJoinTheIdAndCreateNothing) {
    const fs::path talvery = home.home() / "talvery";
    EXPECT_EQ(perch_dir("foo"), talvery / "foo");
    EXPECT_FALSE(fs::exists(home.home()));

    const fs::path nested = nested_perch_dir("foo", "foo-psyche");
    EXPECT_EQ(tail(nested, 3), (std::vector<std::string>{"foo", "nested", "foo-psyche"}));
    EXPECT_TRUE(is_under(nested, talvery_dir()));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_FALSE(fs::exists(talvery / "foo"));

    const fs::path worker = nested_perch_dir("foo", "foo-w1");
    // The _at forms take a folder and so serve nested perches too; the forms that take an id go
    // through perch_dir and reach flat perches.
    EXPECT_EQ(info_file_at(worker), worker / "info.json");
    EXPECT_EQ(ready_file_at(worker), worker / "ready");
    EXPECT_EQ(inbox_dir_at(worker), worker / "inbox");
    EXPECT_EQ(info_file("foo"), info_file_at(perch_dir("foo")));
    EXPECT_EQ(ready_file("foo"), ready_file_at(perch_dir("foo")));
    // Bare ids name the flat folder, also for a Psyche id.
    EXPECT_EQ(info_file("foo-psyche"), talvery / "foo-psyche" / "info.json");
    EXPECT_EQ(last_commune_epoch_path("foo"), talvery / "foo" / ".last-commune-epoch");
    EXPECT_FALSE(fs::exists(home.home()));
}

TEST_F(PathsTest, TrackedStorePathsCreateNothing) {
    const fs::path root = tracked_root();
    EXPECT_EQ(tail(root, 2), (std::vector<std::string>{"psyches", "tracked"}));
    EXPECT_EQ(seed_path(), root / "seed");
    EXPECT_EQ(agent_worktree_path("alpha"), root / "agents" / "alpha");
    EXPECT_EQ(project_worktree_path("my_proj"), root / "projects" / "my_proj");
    EXPECT_EQ(tracked_agent_info_path("alpha"), root / "agents" / "alpha" / "info.json");
    EXPECT_EQ(echo_input_path(1713600000), psyche_dir() / "echo-input-1713600000.jsonl");
    EXPECT_FALSE(fs::exists(home.home()));
    // The prefixes keep an agent and a project of the same name on separate branches: x gives a-x
    // and p-x.
    EXPECT_EQ(agent_branch("alpha"), "a-alpha");
    EXPECT_EQ(project_branch("my_proj"), "p-my_proj");
}

TEST_F(PathsTest, ClaudeProjectsRootFollowsConfigDirThenUserProfileThenHome) {
    const fs::path root = home.root();
    {
        ScopedEnv cfg("CLAUDE_CONFIG_DIR", (root / "cfg").string());
        ScopedEnv up("USERPROFILE", (root / "up").string());
        // CLAUDE_CONFIG_DIR stands for the .claude folder itself, so projects follows it directly.
        // The two fallbacks add .claude first.
        EXPECT_EQ(claude_projects_root(), root / "cfg" / "projects");
    }
    {
        ScopedEnv cfg("CLAUDE_CONFIG_DIR", "");
        ScopedEnv up("USERPROFILE", (root / "up").string());
        EXPECT_EQ(claude_projects_root(), root / "up" / ".claude" / "projects");
    }
    if (!test::on_windows()) {  // Windows takes no HOME (the platform suite checks the stop)
        ScopedEnv cfg("CLAUDE_CONFIG_DIR", std::nullopt);
        EXPECT_EQ(claude_projects_root(), root / "user" / ".claude" / "projects");
    }
    EXPECT_FALSE(fs::exists(root / "cfg"));
    EXPECT_FALSE(fs::exists(root / "user" / ".claude"));
}

TEST(PathsNamingTest, EncodeProjectPathKeepsOnlyAsciiLettersDigitsAndHyphens) {
    // Each other character turns into one hyphen and runs are not merged: in C:\Work the colon and
    // the backslash give C--Work. The mapping cannot be undone, since my_app and my-app both give
    // my-app.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Work\\my_app", "C--Work-my-app"},
        {"C:\\Work\\.cache", "C--Work--cache"},
        {"/home/u/My Project", "-home-u-My-Project"},
        {"a--b", "a--b"},
        {"caf\xC3\xA9", "caf-"},      // one hyphen per character, not per byte
        {"\xF0\x9F\x98\x80x", "-x"},  // four-byte character
        {"a\xFF"
         "b",
         "a-b"},  // a byte that is not UTF-8 becomes one character
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_project_path(utf8_to_path(in)), out) << in;
}

TEST(PathsNamingTest, ToForwardSlashConvertsSeparatorsAndStripsTheVerbatimPrefix) {
    // The row //?/x shows that the verbatim prefix is also recognized when it is already written
    // with forward slashes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\?\\C:\\Work\\notes.md", "C:/Work/notes.md"},
        {"C:\\Work\\notes.md", "C:/Work/notes.md"},
        {"/already/forward", "/already/forward"},
        {"//?/x", "x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_forward_slash(in), out) << in;
}

TEST(PathsNamingTest, UniqueStampDiffersPerCallAndEndsWithThePid) {
    std::set<std::string> seen;
    // A thousand calls in a tight loop can fall within one clock tick, so this would expose a
    // stamp that relied on a coarse time alone.
    for (int i = 0; i < 1000; ++i) {
        const std::string stamp = unique_stamp();
        EXPECT_TRUE(seen.insert(stamp).second) << stamp;
        const auto dash = stamp.find('-');
        // Stops here when there is no hyphen, as npos + 1 wraps to 0 and the next check would
        // compare the whole stamp with the pid.
        ASSERT_NE(dash, std::string::npos);
        EXPECT_EQ(stamp.substr(dash + 1), std::to_string(talvo::current_pid()));
        EXPECT_EQ(stamp.substr(0, dash).find_first_not_of("0123456789"), std::string::npos);
    }
}

// A regular file where the home should be makes every fixed folder below it impossible: each
// ensure routine gives its own text, and the process goes on.
TEST_F(PathsTest, FolderThatCannotBeCreatedGivesItsMessage) {
    const fs::path file = home.root() / "blocker";
    write_text(file, "x");
    struct Case {
        const char* name;
        std::function<Result<fs::path>()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"talvery", ensure_talvery_dir, "Failed to create talvery directory"},
        {"psyches", ensure_psyche_dir, "Failed to create psyche directory"},
        {"status", ensure_status_dir, "Failed to create status directory"},
        {"pulses", ensure_pulse_dir, "Failed to create pulse directory"},
    };
    // The home itself is accepted although it is a file, so each routine gets as far as its own
    // folder and reports its own message.
    ScopedEnv env("QEL_HOME", file.string());
    for (const auto& c : cases) {
        const auto made = c.call();
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().message, c.message) << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(PathsTest, HomeThatCannotBeCreatedGivesItsMessage) {
    const fs::path file = home.root() / "blocker";
    write_text(file, "x");
    {
        ScopedEnv env("QEL_HOME", (file / "home").string());
        // With the home below a regular file, the home is what fails first. The folder routines
        // therefore pass on the home's message instead of their own.
        for (const auto& made : {ensure_qel_home(), ensure_talvery_dir(), ensure_status_dir()}) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, "Failed to create QEL_HOME directory");
        }
    }
    // The default home has a message of its own, distinct from the one for a home named by
    // QEL_HOME. It would be qel below the blocking file.
    ScopedEnv unset("QEL_HOME", std::nullopt);
    ScopedEnv la("LOCALAPPDATA", file.string());
    const auto made = ensure_qel_home();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "Failed to create qel home directory");
}

// Without any variable that names a home, the getters give the error (the path getters throw it),
// nothing is created and the process goes on.
TEST_F(PathsTest, EnvironmentWithoutAnyUserFolderGivesTheErrorAndCreatesNothing) {
    ScopedEnv q("QEL_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt);
    // The same text is expected on every system, even though it speaks of Windows.
    const std::string no_home = "LOCALAPPDATA or USERPROFILE must be set on Windows";
    for (const auto& found : {platform_default(), resolve_qel_home(), ensure_qel_home(), ensure_talvery_dir(),
                              ensure_psyche_dir(), ensure_pulse_dir()}) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, no_home);
    }
    // These two lookups answer with nothing where the ones above return an error.
    EXPECT_EQ(named_qel_home(), std::nullopt);
    EXPECT_EQ(existing_talvery_dir(), std::nullopt);
    try {
        (void)perch_dir("foo");
        // Needed because a normal return would skip the catch block and let the test pass without
        // checking anything.
        ADD_FAILURE() << "perch_dir named a folder without a home";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), no_home);
    }
    const auto projects = claude_projects_root();
    ASSERT_FALSE(projects);
    EXPECT_EQ(projects.error().message, "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
    // The temporary root is still empty, so none of the failed calls left a folder behind.
    EXPECT_TRUE(fs::is_empty(home.root()));
}
