#include "common/context/stamp.hpp"

#include <gtest/gtest.h>

#include "common/context/git_runner.hpp"
#include "git_support.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::InFolder;

// GoogleTest builds a new fixture object for each test, so each one gets its own home and can
// reuse folder names such as "loose" and "repo".
class StampTest : public ::testing::Test {
protected:
    test::GitHome home;
};

// The braces fill the fields by position: machine, project, branch, head sha, head subject. Each
// value is different, so a renderer that mixes up two fields fails the comparison.
Stamp full_stamp() {
    return Stamp{"m", "p", "b", "abc", "s"};
}

TEST_F(StampTest, OutsideARepositoryOnlyMachineAndProjectArePresent) {
    const fs::path loose = home.root() / "loose-folder";
    fs::create_directories(loose);
    // stamp() takes no folder and works from the current one, so the test has to move there first.
    InFolder in(loose);
    const Stamp s = stamp();
    EXPECT_FALSE(s.machine.empty());
    EXPECT_EQ(s.project, "loose-folder");
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_EQ(s.head_sha, std::nullopt);
    EXPECT_EQ(s.head_subject, std::nullopt);
    // The current folder is still loose-folder here, yet "." gives "unknown": the project name
    // comes from the path as passed, and a bare dot holds no usable name.
    EXPECT_EQ(stamp_at(".").project, "unknown");
}

TEST_F(StampTest, InsideARepositoryEveryFieldIsPresentAndTheProjectIsTheTopLevel) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "webapp";
    // The subject is 100 characters long, so the stamp must hold its first 72 plus an ellipsis,
    // and nothing of the body after the blank line.
    test::make_repo(repo, std::string(100, 'a') + "\n\nbody");
    fs::create_directories(repo / "src" / "deep");
    // Stamping two levels down shows that the project is named after the top level, "webapp", and
    // not after "deep".
    const Stamp s = stamp_at(repo / "src" / "deep");
    EXPECT_EQ(s.project, "webapp");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.head_sha, test::git_in(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(s.head_subject, std::string(72, 'a') + "…");

    test::git_in(repo, {"checkout", "-q", "--detach"});
    // On a detached head the stamp keeps git's own answer, "HEAD", whereas head_branch_or_empty
    // turns the same state into an empty string.
    EXPECT_EQ(stamp_at(repo).branch, "HEAD");
}

// A set COMPUTERNAME is returned untouched, spaces included. An empty one counts as not set, and
// the name then comes from the system.
TEST_F(StampTest, HostnameIsTheComputerNameOrTheSystemsName) {
    {
        test::ScopedEnv name("COMPUTERNAME", " box-1 ");
        EXPECT_EQ(hostname(), " box-1 ");
    }
    test::ScopedEnv name("COMPUTERNAME", "");
    EXPECT_FALSE(hostname().empty());
}

TEST_F(StampTest, WithoutAComputerNameTheHostnameIsTheKernels) {
    SKIP_ON_WINDOWS("the system's own name is the computer name there, not the kernel's host name file");
    test::ScopedEnv name("COMPUTERNAME", "");
    // The kernel's file ends in a line feed, which has to be trimmed before the two names can
    // match.
    EXPECT_EQ(hostname(), std::string(trim_unicode_space(test::read_text("/proc/sys/kernel/hostname"))));
}

// Four states are covered: a checked-out branch gives its name, while a folder outside any
// repository, a folder that doesn't exist and a detached head all give the empty string instead of
// an error.
TEST_F(StampTest, HeadBranchIsEmptyWithoutABranch) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "repo";
    test::make_repo(repo);
    EXPECT_EQ(head_branch_or_empty(repo), "main");
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    EXPECT_EQ(head_branch_or_empty(loose), "");
    EXPECT_EQ(head_branch_or_empty(home.root() / "missing"), "");
    test::git_in(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(head_branch_or_empty(repo), "");
}

TEST_F(StampTest, CommitCountsAskOnlyForCommitIds) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "repo";
    test::make_repo(repo);
    const std::string first = test::git_in(repo, {"rev-parse", "HEAD"});
    test::git_in(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
    test::git_in(repo, {"commit", "-q", "--allow-empty", "-m", "three"});
    // Two commits follow the first one, so the count leaves out the given commit itself. A
    // seven-digit abbreviation gives the same answer.
    EXPECT_EQ(commits_since_at(repo, first), 2u);
    EXPECT_EQ(commits_since_at(repo, first.substr(0, 7)), 2u);
    EXPECT_EQ(commits_unpulled_at(repo), std::nullopt);  // no upstream

    // A stored sha is outside input: anything but 4 to 64 hex digits never reaches git.
    InFolder in(repo);
    // Each value breaks the rule in its own way: "abc" is one digit too short, 65 digits is one
    // too many, "abcg" has the right length but a letter that isn't hex, and the others are an
    // option, a revision expression, a branch name and nothing at all.
    for (const std::string& bad :
         std::vector<std::string>{"--output=F", "abc", std::string(65, 'a'), "HEAD~1", "main", "", "abcg"})
        EXPECT_EQ(commits_since(bad), std::nullopt) << bad;
    // Had "--output=F" reached git as the start of a range, git would have taken it as an option
    // and created a file, named "F..HEAD" or "F" depending on how the range was joined.
    EXPECT_FALSE(fs::exists(repo / "F..HEAD"));
    EXPECT_FALSE(fs::exists(repo / "F"));

    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    EXPECT_EQ(commits_since_at(loose, first), std::nullopt);
}

// Every attribute starts with a space, so the result can directly follow a tag name. Absent fields
// are left out instead of being written empty.
TEST(StampRenderingTest, EventAttrsWriteThePresentFieldsEscaped) {
    EXPECT_EQ(event_attrs(Stamp{"m", "p", {}, {}, {}}), " machine=\"m\" project=\"p\"");
    EXPECT_EQ(event_attrs(full_stamp()),
              " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
    EXPECT_EQ(event_attrs(Stamp{"m", "p", {}, {}, "feat: <script> \"x\" & y"}),
              " machine=\"m\" project=\"p\" head_subject=\"feat: &lt;script&gt; &quot;x&quot; &amp; y\"");
}

// The project scope leaves out the Project line and the agent scope keeps it. A value is cut at
// its first line end, so "first\nsecond\nthird" becomes "first" and can't add trailers of its own;
// the carriage return after "main" goes too.
TEST(StampRenderingTest, CommitTrailersKeepOneLinePerValue) {
    const Stamp s{"host1", "proj", "main", "abc123", "feat: stuff"};
    EXPECT_EQ(commit_trailers(s, TrailerScope::Agent),
              "Machine: host1\nProject: proj\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers(s, TrailerScope::Project),
              "Machine: host1\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
    EXPECT_EQ(commit_trailers(Stamp{"host1", "proj", {}, {}, {}}, TrailerScope::Agent),
              "Machine: host1\nProject: proj");
    EXPECT_EQ(commit_trailers(Stamp{"host1", "proj", {}, {}, {}}, TrailerScope::Project), "Machine: host1");
    EXPECT_EQ(commit_trailers(Stamp{"h", "p", "main\r", {}, "first\nsecond\nthird"}, TrailerScope::Project),
              "Machine: h\nBranch: main\nHead-Subject: first");
}

TEST(StampRenderingTest, FrontMatterQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(yaml_frontmatter(Stamp{"m", "p", {}, {}, {}}), "---\nmachine: m\nproject: p\n---\n");
    EXPECT_EQ(yaml_frontmatter(full_stamp()),
              "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
    // Quotes appear for a colon followed by a space, a leading hash, a double quote, or a space at
    // either end. A backslash alone needs none, but inside a quoted value it is doubled, as "a\b:
    // c" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"feat: refactor", "\"feat: refactor\""},
        {"#comment", "\"#comment\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b: c", "\"a\\\\b: c\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"plain text", "plain text"},
        {"back\\slash", "back\\slash"},
        // Only the first line: a line feed in a value adds no key.
        {"one\nmachine: evil", "one"},
        {"crlf\r\nrest", "crlf"},
    };
    for (const auto& [value, written] : cases)
        EXPECT_EQ(yaml_frontmatter(Stamp{"m", "p", {}, {}, value}),
                  "---\nmachine: m\nproject: p\nhead_subject: " + written + "\n---\n")
            << value;
    // The cut to the first line also holds for the project, not just for the subject.
    EXPECT_EQ(yaml_frontmatter(Stamp{"m", "odd\nproject: x", {}, {}, {}}), "---\nmachine: m\nproject: odd\n---\n");
}

// The ellipsis comes on top of the 72 characters, so 73 letters become 72 plus the mark, while
// exactly 72 stay as they are. Eighty emoji take 320 bytes, and a cap counted in bytes would keep
// only 18 of them.
TEST(StampRenderingTest, SubjectCapCountsCharactersNotBytes) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
    std::string many;
    for (int i = 0; i < 80; ++i) many += emoji;
    std::string seventy_two;
    for (int i = 0; i < 72; ++i) seventy_two += emoji;
    const std::pair<std::string, std::string> cases[] = {
        {std::string(100, 'a'), std::string(72, 'a') + "…"},
        {std::string(72, 'a'), std::string(72, 'a')},
        {std::string(73, 'a'), std::string(72, 'a') + "…"},
        {many, seventy_two + "…"},
        {seventy_two, seventy_two},
        {"first line\nsecond line", "first line"},
        {"  padded  \r\nnext", "padded"},
        {"", ""},
    };
    for (const auto& [text, capped] : cases) {
        EXPECT_EQ(cap_subject_72(text), capped) << text;
        EXPECT_TRUE(is_valid_utf8(cap_subject_72(text)));
    }
    EXPECT_EQ(utf8_length(cap_subject_72(many)), 73u);
}

// Machine and project are printed bare because they are always present; the optional fields are
// wrapped as Some or None.
TEST(StampRenderingTest, DebugFormNamesEveryField) {
    EXPECT_EQ(debug_string(Stamp{"m", "p\"q", "b", {}, {}}),
              "Stamp { machine: \"m\", project: \"p\\\"q\", branch: Some(\"b\"), head_sha: None, head_subject: None }");
}

// The real git behind a stand-in on PATH that notes each run: a stamp asks git nothing more once
// it said that the folder is in no repository, and a warning says what happened, or nothing when
// nothing is amiss.
TEST_F(StampTest, OutsideARepositoryGitIsAskedOnceAndNothingIsWarned) {
    SKIP_WITHOUT_GIT();
    SKIP_WITHOUT_FORK();
    const std::string path = std::getenv("PATH");
    std::string real_git;
    // Walks the PATH entries up to the first that holds a git. With "/a:/b" the pieces start at 0
    // and 3; after the last one, end is the string's length, so at passes it and the loop stops.
    for (std::size_t at = 0; real_git.empty() && at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        if (const fs::path candidate = fs::path(path.substr(at, end - at)) / "git"; fs::exists(candidate))
            real_git = candidate.string();
        at = end + 1;
    }
    ASSERT_FALSE(real_git.empty());
    const fs::path bin = home.root() / "bin";
    const fs::path calls = home.root() / "git-calls";
    // The script logs its arguments as one line, then runs the real git by its full path. Looking
    // git up on PATH would find the script again.
    test::write_script(bin / "git", "echo \"$*\" >> '" + calls.string() + "'\nexec '" + real_git + "' \"$@\"\n");

    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    const fs::path repo = home.root() / "webapp";
    test::make_repo(repo);
    const fs::path fresh = home.root() / "fresh";  // a repository without a commit yet
    test::git_cmd({"init", "-q", fresh.string()});
    struct Case {
        fs::path dir;
        // Git runs expected for a single stamp; each case makes two, hence the doubled count
        // below.
        std::size_t runs;
        std::string warning;
    };
    const Case cases[] = {
        {loose, 1, ""},
        {repo / "src", 4, ""},
        {fresh, 4, "WARNING: git gave no HEAD commit in " + fresh.string() + "; stamping machine+project only\n"},
    };
    // The second case names this folder, so it has to exist before the loop stamps it.
    fs::create_directories(repo / "src");
    for (const auto& c : cases) {
        // Starts an empty log, so that the line count belongs to this case alone.
        fs::remove(calls);
        const std::string err = test::stderr_of_child([&] {
            test::ScopedEnv with_stand_in("PATH", bin.string() + ":" + path);
            (void)stamp_at(c.dir);
            (void)stamp_at(c.dir);  // warned once
        });
        EXPECT_EQ(err, c.warning) << c.dir;
        EXPECT_EQ(test::count_of(test::read_text(calls), "\n"), 2 * c.runs) << test::read_text(calls);
    }
}

// Git that cannot be started: one warning per process, saying whether the program is missing.
TEST_F(StampTest, WithoutGitTheStampWarnsOnceAndSaysWhy) {
    SKIP_WITHOUT_FORK();
    const auto gits = test::make_unstartable_gits(home.root());
    const std::pair<fs::path, std::string_view> cases[] = {
        {gits.missing, WARN_STAMP_GIT_NOT_FOUND},
        {gits.unrunnable, WARN_STAMP_WITHOUT_GIT},
    };
    for (const auto& [bin, warning] : cases) {
        const std::string err = test::stderr_of_child([&] {
            test::ScopedEnv path("PATH", bin.string());
            for (int i = 0; i < 3; ++i) {
                const Stamp s = stamp_at(gits.missing);
                // A failed expectation in the child would not reach the parent's results, so the
                // child prints to stderr instead, and the comparison with the warning then fails.
                if (s.project != "empty" || s.head_sha || s.branch) std::fputs("unexpected stamp\n", stderr);
            }
        });
        EXPECT_EQ(err, warning) << bin;
    }
}

// A git that hangs: the stamp's first question runs to its limit, and that tells that git will
// not answer the others either.
TEST_F(StampTest, AGitThatTimedOutIsAskedNothingMore) {
    SKIP_WITHOUT_FORK();
    const fs::path bin = home.root() / "bin";
    const fs::path calls = home.root() / "git-calls";
    test::write_hanging_git(bin, calls);
    const fs::path loose = home.root() / "loose";
    fs::create_directories(loose);
    // The program's own limit first; on a loaded machine it can pass before the script has noted
    // its start, and the stamp is then made again with a longer one.
    const std::optional<std::string> scales[] = {std::nullopt, "2", "4", "8", "16"};
    for (const auto& scale : scales) {
        fs::remove(calls);
        const std::string err = test::stderr_of_child([&] {
            test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
            test::ScopedEnv limits(GIT_LIMIT_SCALE_VARIABLE, scale);
            const Stamp s = stamp_at(loose);
            // The machine name is copied from the result because it differs between hosts; the
            // comparison therefore checks the other four fields.
            if (s != Stamp{s.machine, "loose", {}, {}, {}}) std::fputs("unexpected stamp\n", stderr);
        });
        // No log means that the limit passed before the script got going, so this round proves
        // nothing and the next scale is tried.
        if (!fs::exists(calls)) continue;
        // Exactly one line: the question about the top level was asked, and no other followed.
        EXPECT_EQ(test::read_text(calls), "-C " + loose.string() + " rev-parse --show-toplevel\n");
        EXPECT_EQ(err, WARN_STAMP_GIT_TIMED_OUT);
        return;
    }
    FAIL() << "the fake git never noted its start within its limit";
}

}  // namespace
}  // namespace talvo
