/*
 * Checks the exact JSON text that pick_spec_json returns, both with no name and with a name to
 * resolve, and the folder prefix put before starter ids. The fixture makes a throwaway home and
 * current folder. Its helpers then write an id list and perch files, so each case sets up its
 * state on disk first and calls the function afterwards. Comparisons are on whole strings, so a
 * change in key order, punctuation or wording fails a case just as a wrong choice does. Ages
 * depend on the clock, so the expected texts carry tokens that are filled in at comparison time.
 */
#include "common/live/pick_spec.hpp"

#include <gtest/gtest.h>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/base/time_texts.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Decides only whether make_perch writes the ready file; the perch record says Live and names a
// running process either way.
enum class Online { yes, no };

// A temporary home and a project folder named "repo" that is the current folder.
class PickSpecTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir projects;
    // Members are built in declaration order, so the folder exists before in_repo takes it, and
    // are destroyed in reverse, so in_repo goes before the temporary folders do. Keep this order.
    fs::path repo = make_folder(projects.path() / "repo");
    test::InFolder in_repo{repo};

    static fs::path make_folder(const fs::path& path) {
        fs::create_directories(path);
        return path;
    }

    // Entries are stored in the order given, so a case can pass them unsorted to test the sorting.
    // A failed ASSERT here marks the test as failed but returns only from this helper, not from
    // the calling test.
    void list_agents(const std::vector<std::pair<std::string, std::string>>& agents) {
        agent_ids::AgentIdsState state;
        for (const auto& [id, last_active] : agents) state.ids.push_back({id, last_active});
        ASSERT_TRUE(agent_ids::write_to(agent_ids::project_local_ids_path(), state).has_value());
    }

    // A flat perch recording this test process (alive) as its listener.
    void make_perch(const std::string& id, Online online, std::optional<fs::path> cwd = std::nullopt,
                    std::optional<std::string> talvo_id = std::nullopt) {
        // Stays empty when no cwd is given, which gives a perch with no recorded folder.
        std::optional<std::string> folder;
        if (cwd) folder = cwd->string();
        // A perch's folder name and its recorded talvo_id normally agree; passing talvo_id makes
        // them differ, which is how a worker of another agent is set up.
        const PerchRecord info = PerchRecord::create(talvo_id.value_or(id), "listen", static_cast<std::uint32_t>(talvo::current_pid()),
                                               "sess", PerchState::Live, std::nullopt, folder);
        // Creating the inbox also creates the perch folder above it, which the files written next
        // need.
        fs::create_directories(perch_dir(id) / "inbox");
        test::write_text(info_file(id), perch_record_text(info));
        if (online == Online::yes) test::write_text(ready_file(id), "");
    }

    // The text with "@{year}" replaced by the relative age of that year's first second (June 1st
    // for 2010), as the picker renders it now.
    static std::string with_ages(std::string text) {
        const std::int64_t now = unix_now().value_or(0);
        for (const auto& [token, iso] :
             {std::pair{"@2020", "2020-01-01T00:00:00Z"}, std::pair{"@2010", "2010-06-01T00:00:00Z"},
              std::pair{"@2000", "2000-01-01T00:00:00Z"}, std::pair{"@1970", "1970-01-01T00:00:00Z"}})
            text = replace_all(text, token, relative_time(iso_to_epoch(iso), now));
        return text;
    }
};

TEST_F(PickSpecTest, PromptNewOffersTheStarterPoolUnderTheFolderPrefix) {
    // The x delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw literal. Inside raw literals \n is two characters, the
    // JSON escape, not a line break. Only the first three starters become options; the addendum
    // lists all ten.
    const std::string want =
        R"x({"kind":"prompt-new","header":"Agent","question":"No agents in this repo's history yet. Pick a starter or type your own.",)x"
        R"x("options":[{"label":"repo-bug-handler","description":"starter: bug investigation specialist"},)x"
        R"x({"label":"repo-executor","description":"starter: task execution"},)x"
        R"x({"label":"repo-planner","description":"starter: planning and design"}],)x"
        R"x("body_addendum":"No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n)x"
        R"x(Full starter pool:\n)x"
        R"x(- repo-bug-handler — starter: bug investigation specialist\n)x"
        R"x(- repo-executor — starter: task execution\n)x"
        R"x(- repo-planner — starter: planning and design\n)x"
        R"x(- repo-reviewer — starter: code review\n)x"
        R"x(- repo-architect — starter: system architecture\n)x"
        R"x(- repo-debugger — starter: debugging deep-dives\n)x"
        R"x(- repo-scout — starter: codebase exploration\n)x"
        R"x(- repo-mapper — starter: dependency/structure mapping\n)x"
        R"x(- repo-tester — starter: test authoring\n)x"
        R"x(- repo-runner — starter: build/CI runs\n\n)x"
        R"x((Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)"})x";
    EXPECT_EQ(pick_spec_json(std::nullopt), want);
    // A list holding only ids that are not agent ids is no list.
    list_agents({{"../etc", "2026-01-01T00:00:00Z"}, {"$(touch x)", "2026-01-01T00:00:00Z"}});
    EXPECT_EQ(pick_spec_json(std::nullopt), want);
}

TEST_F(PickSpecTest, AutoWhenExactlyOneAgentIsOffline) {
    // Of three entries one survives: "bad id" is dropped for its space and beta is live, so alpha
    // is chosen without a question although it is the oldest.
    list_agents(
        {{"beta", "2026-01-02T00:00:00Z"}, {"alpha", "2020-01-01T00:00:00Z"}, {"bad id", "2026-01-01T00:00:00Z"}});
    make_perch("beta", Online::yes);
    EXPECT_EQ(pick_spec_json(std::nullopt), R"x({"kind":"auto","id":"alpha"})x");
}

TEST_F(PickSpecTest, AllLiveOffersForks) {
    test::TempDir elsewhere;
    list_agents(
        {{"gamma", "2020-01-01T00:00:00Z"}, {"delta", "2010-06-01T00:00:00Z"}, {"eps", "2000-01-01T00:00:00Z"}});
    // With no recorded folder gamma is still described as "this repo", as eps is with the folder
    // recorded; only delta's differing folder gives "other repo".
    make_perch("gamma", Online::yes);
    make_perch("delta", Online::yes, elsewhere.path());
    make_perch("eps", Online::yes, repo);
    // @2020 and the like stand for the relative age of that year's time.
    const std::string want =
        R"x({"kind":"all-live","header":"Agent","question":"All known agents in this repo are currently live. Fork one or type a fresh name in Other.",)x"
        R"x("options":[{"label":"Fork gamma","description":"live (@2020, this repo)"},)x"
        R"x({"label":"Fork delta","description":"live (@2010, other repo)"},)x"
        R"x({"label":"Fork eps","description":"live (@2000, this repo)"}]})x";
    EXPECT_EQ(pick_spec_json(std::nullopt), with_ages(want));
}

TEST_F(PickSpecTest, PickListsOfflineAgentsNewestFirst) {
    // Covers the ordering rules together: a and b share a time and come out by id although b is
    // listed first, "../x" is dropped despite the newest time, and c's unreadable time counts as
    // 1970, so it sorts last. Four agents remain, but the options stop at three, so c appears only
    // in the addendum.
    list_agents({{"d", "2001-01-01T00:00:00Z"},
                 {"b", "2020-01-01T00:00:00Z"},
                 {"a", "2020-01-01T00:00:00Z"},
                 {"../x", "2030-01-01T00:00:00Z"},
                 {"c", "not a time"},
                 {"e", "2010-06-01T00:00:00Z"}});
    make_perch("d", Online::yes);  // live agents are not offered
    const std::string want =
        R"x({"kind":"pick","header":"Agent","question":"Which agent to launch?","options":[)x"
        R"x({"label":"a","description":"@2020"},{"label":"b","description":"@2020"},{"label":"e","description":"@2010"}],)x"
        R"x("body_addendum":"All known agents in this repo:\n- a — @2020\n- b — @2020\n- e — @2010\n- c — @1970)x"
        R"x(\n\n(Or type a different name as 'Other'.)"})x";
    EXPECT_EQ(pick_spec_json(std::nullopt), with_ages(want));
}

TEST_F(PickSpecTest, ResolveInvalidNames) {
    // The name is pasted into the expected JSON unescaped, which works because neither sample
    // holds a quote or backslash. The remaining fields are still present beside the error.
    for (const std::string name : {"../etc/passwd", ""})
        EXPECT_EQ(
            pick_spec_json(name),
            R"x({"kind":"resolve","name":")x" + name + R"x(","error":"invalid id: invalid agent_id ')x" + name +
                R"x(': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})x");
}

TEST_F(PickSpecTest, ResolveReportsHistoryLivenessAndOtherRepositories) {
    test::TempDir elsewhere;
    const fs::path other = make_folder(elsewhere.path() / "other-repo");
    list_agents(
        {{"listed", "2026-01-01T00:00:00Z"}, {"here", "2026-01-01T00:00:00Z"}, {"away", "2026-01-01T00:00:00Z"}});
    make_perch("here", Online::yes, repo);
    // The trailing slash must not lead to an empty repository name: "other-repo" is expected all
    // the same. Being offline does not keep the perch out of other_repos.
    make_perch("away", Online::no, other.string() + "/");
    // If it were counted, away would turn live and gain a second entry in other_repos.
    make_perch("away-w1", Online::yes, projects.path(), "away");  // a worker of it: never counted
    // Neither listed nor given a folder, so it is reported under "<unknown>".
    make_perch("stray", Online::no);
    struct Case {
        std::string name;
        std::string rest;
    } cases[] = {
        {"listed", R"x("in_this_repo_history":true,"live":false,"other_repos":[])x"},
        {"here", R"x("in_this_repo_history":true,"live":true,"other_repos":[])x"},
        {"away", R"x("in_this_repo_history":true,"live":false,"other_repos":["other-repo"])x"},
        {"stray", R"x("in_this_repo_history":false,"live":false,"other_repos":["<unknown>"])x"},
        {"nobody", R"x("in_this_repo_history":false,"live":false,"other_repos":[])x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_spec_json(c.name), R"x({"kind":"resolve","name":")x" + c.name + R"x(",)x" + c.rest + "}")
            << c.name;

    // Adding the ready file alone turns live from false to true; the rest of the answer stays the
    // same.
    test::write_text(ready_file("away"), "");
    EXPECT_EQ(
        pick_spec_json("away"),
        R"x({"kind":"resolve","name":"away","in_this_repo_history":true,"live":true,"other_repos":["other-repo"]})x");
}

TEST(PickSpecPrefixTest, RepoPrefix) {
    // Dots, spaces and parentheses are dropped and hyphens kept; a name with nothing left gives no
    // prefix. The cut at 52 leaves room for a hyphen and the longest starter, "bug-handler": 52 +
    // 1 + 11 = 64, the longest id allowed.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"my.project", "myproject"}, {"foo bar", "foobar"},
        {"repo(1)", "repo1"},        {"traceable-reqs", "traceable-reqs"},
        {".", std::nullopt},         {"...", std::nullopt},
        {"", std::nullopt},          {std::string(60, 'q'), std::string(52, 'q')},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(repo_prefix(name), want) << name;
}

TEST(PickSpecPrefixTest, EveryStarterUnderTheLongestPrefixIsAValidId) {
    test::TempHome home;
    test::TempDir dir;
    const fs::path folder = dir.path() / std::string(60, 'q');
    fs::create_directories(folder);
    test::InFolder in{folder};
    // No id list is written here, so the spec is the starter offer, whose addendum carries the
    // labels to check.
    const Json spec = build_no_arg_spec();
    const std::string addendum = spec.at("body_addendum").get<std::string>();
    int starters = 0;
    // This is the decoded JSON string, so the search is for real line breaks.
    for (std::size_t at = addendum.find("\n- "); at != std::string::npos; at = addendum.find("\n- ", at + 1)) {
        const auto end = addendum.find(" — ", at);
        // Skips the three characters of the match: with at = 20 and end = 87 the label starts at
        // 23 and is 64 long.
        const std::string label = addendum.substr(at + 3, end - at - 3);
        EXPECT_TRUE(label.starts_with(std::string(52, 'q') + "-")) << label;
        EXPECT_TRUE(validate_agent_id(label).has_value()) << label;
        ++starters;
    }
    // Without this count the test would pass even if the loop found no label at all.
    EXPECT_EQ(starters, 10);
}

}  // namespace
}  // namespace talvo
