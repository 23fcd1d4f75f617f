#include "git_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace talvo::test {

// The members are set up in declaration order, so m_home exists before m_global names a file in
// it. GIT_DIR and GIT_WORK_TREE are removed because inherited values would lead git to another
// repository in spite of -C.
GitHome::GitHome()
    : m_nosystem("GIT_CONFIG_NOSYSTEM", "1"),
      m_global("GIT_CONFIG_GLOBAL", (m_home.root() / "gitconfig").string()),
      m_author_name("GIT_AUTHOR_NAME", "Test Author"),
      m_author_email("GIT_AUTHOR_EMAIL", "author@example.invalid"),
      m_committer_name("GIT_COMMITTER_NAME", "Test Author"),
      m_committer_email("GIT_COMMITTER_EMAIL", "author@example.invalid"),
      m_git_dir("GIT_DIR", std::nullopt),
      m_work_tree("GIT_WORK_TREE", std::nullopt),
      m_computername("COMPUTERNAME", std::nullopt) {
    std::ofstream(m_home.root() / "gitconfig") << "[init]\n\tdefaultBranch = main\n";
}

RepoHome::RepoHome() : m_repo(m_home.root() / "webapp") {
    make_repo(m_repo, "feat: stuff");
    // Entered only now, because the folder exists only after make_repo. Being declared last, m_in
    // is also destroyed before m_home.
    m_in.emplace(m_repo);
}

std::string git_cmd(const std::vector<std::string>& args) {
    auto run = spawn_capture_no_inherit("git", args);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_text : run.error().message);
    if (!run) return {};
    std::string out = run->stdout_text;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return git_cmd(full);
}

void make_repo(const fs::path& dir, const std::string& subject) {
    fs::create_directories(dir);
    git_in(dir, {"init", "-q", "-b", "main"});
    git_in(dir, {"commit", "-q", "--allow-empty", "-m", subject});
}

void make_repo_if_git(const fs::path& dir, const std::string& subject) {
    if (can_run_git()) make_repo(dir, subject);
    else fs::create_directories(dir);
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

void write_hanging_git(const fs::path& bin, const fs::path& calls, const std::string& note) {
    // The double quotes let the shell expand `note` when git is called. With exec the sleep takes
    // over the shell's process id, so killing that id leaves no sleeping child behind.
    write_script(bin / "git", "echo \"" + note + "$*\" >> '" + calls.string() + "'\nexec sleep 30\n");
}

void write_refusing_git(const fs::path& bin, const std::string& file, const fs::path& refuse) {
    // Looked up now and written into the script as a path: a lookup by name from inside the script
    // could find the script itself.
    const auto real = find_program("git");
    if (!real) throw std::runtime_error("no git to stand in front of");
    // For `git -C DIR add -- FILE` the shell sees add as $3 and FILE as $5.
    write_script(bin / "git", "if [ -e '" + refuse.string() + "' ] && [ \"$3\" = add ] && [ \"$5\" = '" + file +
                                  "' ]; then echo 'refused by the test' >&2; exit 1; fi\nexec '" + real->string() +
                                  "' \"$@\"\n");
}

UnstartableGits make_unstartable_gits(const fs::path& root) {
    UnstartableGits gits{root / "empty", root / "unrunnable"};
    fs::create_directories(gits.missing);
    fs::create_directories(gits.unrunnable);
    write_text(gits.unrunnable / "git", "#!/bin/sh\n");
    fs::permissions(gits.unrunnable / "git", fs::perms::owner_read | fs::perms::owner_write);
    return gits;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace talvo::test
