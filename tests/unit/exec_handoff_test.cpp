/*
 * Checks how the program finds another installed copy of itself to hand off to. A registry file in
 * JSON names the folder of the installation, extract_install_path reads it, and handoff_available
 * answers the executable there unless it is unusable or is the running one, which is_same_file can
 * tell. The fixture builds the registry and the installation under a temporary home.
 */
#include "common/records/exec_handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(ExecHandoffTest, EnvironmentMarksKeepTheirNames) {
    // These compare against literals because the names live in the environment, where a process
    // started by another build may look for them; changing a constant must fail here.
    EXPECT_EQ(UNDER_WRAPPER_ENV, "TALVO_UNDER_WRAPPER");
    EXPECT_EQ(WRAPPER_HANDOFF_ENV, "QEL_WRAPPER_HANDOFF");
    EXPECT_EQ(HANDOFF_CHILD_ENV, "TALVO_HANDOFF_CHILD");
    EXPECT_EQ(TRAMPOLINE_GUARD_ENV, "QEL_TRAMPOLINE_GUARD");
}

TEST(ExecHandoffTest, SameFileByPathOrByCanonicalForm) {
    test::TempDir dir;
    const fs::path file = dir.path() / "talvo";
    test::write_text(file, "x");
    // Neither path exists, so equal text has to be enough: a canonical form could not be had.
    EXPECT_TRUE(is_same_file("/nonexistent/a/talvo.exe", "/nonexistent/a/talvo.exe"));
    EXPECT_FALSE(is_same_file("/nonexistent/a/talvo.exe", "/nonexistent/b/talvo.exe"));
    EXPECT_TRUE(is_same_file(file, dir.path() / "." / "talvo"));
    EXPECT_FALSE(is_same_file(file, dir.path() / "missing"));
    // The content is the same as in the first file, so this shows that files are compared by
    // identity and not by what they hold.
    test::write_text(dir.path() / "other", "x");
    EXPECT_FALSE(is_same_file(file, dir.path() / "other"));
    SKIP_ON_WINDOWS("no symbolic links can be made");
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_TRUE(is_same_file(file, dir.path() / "link"));
}

TEST(ExecHandoffTest, InstallPathOfTheFirstInstallation) {
    // The first entry of the list decides. A missing key, an empty list or a value of the wrong
    // type gives nullopt and no error. Each text is valid JSON, so it is the shape alone that is
    // tested.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {R"({"version": 2, "plugins": {"qel@orrin": [{"installPath": "/path/to/qel", "version": "1.8.5"}]}})",
         "/path/to/qel"},
        {R"({"plugins": {"qel@orrin": [{"installPath": "/first"}, {"installPath": "/second"}]}})", "/first"},
        {R"({"plugins": {"qel@orrin": []}})", std::nullopt},
        {R"({"plugins": {"other@x": [{"installPath": "/p"}]}})", std::nullopt},
        {R"({"plugins": "not an object"})", std::nullopt},
        {R"({"plugins": {"qel@orrin": [{"version": "1.8.5"}]}})", std::nullopt},
        {R"({"plugins": {"qel@orrin": [{"installPath": 5}]}})", std::nullopt},
        {R"({"plugins": {"qel@orrin": {"installPath": "/p"}}})", std::nullopt},
        {R"({"plugins": {"qel@orrin": ["/p"]}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto json = parse_json_strict(text);
        ASSERT_TRUE(json) << text;
        EXPECT_EQ(extract_install_path(*json), expected) << text;
    }
}

class HandoffAvailableTest : public ::testing::Test {
protected:
    void write_registry(std::string install_path) {
        // The folder as JSON text takes, with "/" for the Windows separator.
        std::replace(install_path.begin(), install_path.end(), '\\', '/');
        test::write_text(config / "plugins" / "installed_plugins.json",
                         R"({"plugins": {"qel@orrin": [{"installPath": ")" + install_path + R"("}]}})");
    }

    test::TempHome home;
    // Declared after home, because members are initialized in order and this one reads it.
    const fs::path config = home.root() / "user" / ".claude";
    const fs::path running = current_executable_path().value();
};

// The steps build on each other: each removes one reason for having no answer, until only the good
// case is left, and then the registry is spoiled in two ways. Reordering them would change what a
// nullopt proves.
TEST_F(HandoffAvailableTest, AnswersAnInstalledExecutableThatIsNotTheRunningOne) {
    EXPECT_EQ(plugin_registry_path(), config / "plugins" / "installed_plugins.json");
    EXPECT_EQ(handoff_available(), std::nullopt) << "no registry";

    const fs::path install = home.root() / "install";
    write_registry(install.string());
    EXPECT_EQ(handoff_available(), std::nullopt) << "nothing installed there";

    // The copy is looked for under the file name of the running executable, so a test program with
    // another name still finds its target.
    const fs::path target = install / running.filename();
    test::write_text(target, "#!/bin/sh\n");
    if (!test::on_windows()) {  // Windows keeps no execute permission
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(handoff_available(), std::nullopt) << "not executable";
        fs::permissions(target, fs::perms::owner_all);
    }
    EXPECT_EQ(handoff_available(), target);

    // The registry naming the running executable's own folder: nothing to hand off to.
    write_registry(running.parent_path().string());
    EXPECT_EQ(handoff_available(), std::nullopt);

    // A registry that cannot be parsed counts as no installation, so the caller simply goes on
    // without a handoff.
    test::write_text(config / "plugins" / "installed_plugins.json", "{broken");
    EXPECT_EQ(handoff_available(), std::nullopt);
}

}  // namespace
}  // namespace talvo
