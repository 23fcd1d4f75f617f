/*
 * Exercises how a payload is split into a live slice and a project slice, which go to the agent's
 * live_context.md and to the agent's file in the project's worktree. A marker line records the
 * source and time of a slice, and the guard reads it to hold back an llm slice that follows a
 * direct one within the window. A kept copy of the direct live slice lets the router put the file
 * back when something else wrote over it. The fixture records the agent's cwd first, since the
 * project's name comes from it. Results are read from the returned outcome, stderr, the files and
 * git.
 */
#include "common/context/context_router.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/base/clock.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::git_in;
using test::read_text;
using test::write_text;

// Kept as a string, so a test can add the body it expects. The line end is part of the pattern:
// the body has to start on the very next line.
const std::string MARKER_RE = "<!-- qel:source=(\\w+) qel:routed_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ -->\n";

// The attempt times of decision lines, which change from call to call, become "T".
std::string without_times(const std::string& text) {
    // The pattern also matches the tail of "routed_at=", so marker times become T as well. Only
    // times ending in Z are replaced; routed_at=2020-01-01T02:00:00+02:00 stays, and one guard
    // case below expects it in full.
    return std::regex_replace(text, std::regex("at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "at=T");
}

class ContextRouterTest : public ::testing::Test {
protected:
    test::RepoHome home;
    fs::path repo = home.repo();

    // Without this record the router would find no project for alpha, and project slices would be
    // skipped.
    void SetUp() override {
        record_cwd("alpha", repo.string());
    }
    // The agent's perch record, whose cwd names its project.
    void record_cwd(const std::string& id, const std::string& cwd) {
        fs::create_directories(perch_dir(id));
        write_text(info_file(id), perch_record_text(PerchRecord::create(id, "listen", 1, "s", PerchState::Live, {}, cwd)));
    }
    fs::path live_file(const std::string& id = "alpha") { return agent_worktree_path(id) / "live_context.md"; }
    // The file is named after the agent inside the project's folder, so agents of one project do
    // not write over each other.
    fs::path slot_file(const std::string& id = "alpha") { return project_worktree_path("webapp") / (id + ".md"); }

    // Routes for alpha with a fixed kind and summary, which the expected commit subjects repeat.
    // The capture is ended here even when the caller does not ask for the text, because gtest
    // allows only one stderr capture at a time.
    RouteOutcome route(const std::string& payload, const std::string& source, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        RouteOutcome outcome = route_two_slice_with_precedence("alpha", payload, "commune-inbound", "the summary", source);
        const std::string captured = testing::internal::GetCapturedStderr();
        if (err) *err = captured;
        return outcome;
    }
};

TEST_F(ContextRouterTest, LiveSliceGetsTheMarkerAndItsCommit) {
    std::string err;
    const auto outcome = route("<live-context>LIVE_BODY_XYZ</live-context>", "direct", &err);
    EXPECT_EQ(outcome, (RouteOutcome{SliceWriteState::written(), SliceWriteState::skipped_no_slice()}));
    const std::string text = read_text(live_file());
    // regex_match must cover the whole text, so this also shows that the tags are gone and no line
    // end was added after the body.
    EXPECT_TRUE(std::regex_match(text, std::regex("<!-- qel:source=direct qel:routed_at=[^ ]+ -->\nLIVE_BODY_XYZ")))
        << text;
    // There is one line only: the payload has no project slice, so no decision is reported for it.
    EXPECT_EQ(err, "[ROUTE-GUARD] decision=PROCEED for alpha slice=live (source=direct; always writes)\n");
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"log", "-1", "--format=%s"}),
              "commune-inbound: alpha live_context — the summary");
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"status", "--porcelain"}), "");
}

TEST_F(ContextRouterTest, BothSlicesLandInTheirWorktrees) {
    const auto outcome = route("<live-context>L</live-context>\n<project-context>PROJECT_BODY</project-context>", "direct");
    EXPECT_EQ(outcome, (RouteOutcome{SliceWriteState::written(), SliceWriteState::written()}));
    const fs::path project = project_worktree_path("webapp");
    EXPECT_TRUE(fs::exists(project / ".git"));
    EXPECT_TRUE(std::regex_match(read_text(slot_file()), std::regex(MARKER_RE + "PROJECT_BODY")));
    EXPECT_EQ(git_in(project, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-webapp");
    EXPECT_EQ(git_in(project, {"log", "-1", "--format=%s"}), "commune-inbound: alpha project_context — the summary");
    EXPECT_EQ(git_in(project, {"show", "--name-only", "--format=", "HEAD"}), "alpha.md");
    // The project's name has to come from the recorded cwd. A folder called "tracked" would mean
    // it was taken from the store itself.
    EXPECT_FALSE(fs::exists(tracked_root() / "projects" / "tracked"));
}

// Without git nothing is versioned, but both slices are kept in the folders the worktrees would
// take, and the agent's worktree made once git is back holds what was written meanwhile.
TEST_F(ContextRouterTest, WithGitMissingBothSlicesAreKeptAndALaterWorktreeTakesThemOver) {
    std::string err;
    {
        // The scope closes before ensure_agent_worktree runs, so git is found again there. Inside
        // it both slices still count as written: a missing commit does not turn a saved slice into
        // a failure.
        test::ScopedEnv path("PATH", test::path_without_git());
        const auto outcome =
            route("<live-context>OFFLINE_LIVE</live-context>\n<project-context>OFFLINE_SLOT</project-context>", "direct",
                  &err);
        EXPECT_EQ(outcome, (RouteOutcome{SliceWriteState::written(), SliceWriteState::written()}));
    }
    EXPECT_EQ(test::count_of(err, "WARNING: git unavailable — tracked-dir not versioned"), 1u) << err;
    EXPECT_TRUE(std::regex_match(read_text(live_file()), std::regex(MARKER_RE + "OFFLINE_LIVE"))) << read_text(live_file());
    EXPECT_TRUE(std::regex_match(read_text(slot_file()), std::regex(MARKER_RE + "OFFLINE_SLOT")));
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha") / ".git"));

    ASSERT_TRUE(ensure_agent_worktree("alpha").has_value());
    EXPECT_TRUE(fs::exists(agent_worktree_path("alpha") / ".git"));
    EXPECT_TRUE(std::regex_match(read_text(live_file()), std::regex(MARKER_RE + "OFFLINE_LIVE")));
}

TEST_F(ContextRouterTest, AMissingSliceLeavesItsFileAlone) {
    ASSERT_TRUE(route("<live-context>first</live-context>", "direct").live == SliceWriteState::written());
    const std::string before = read_text(live_file());
    const auto outcome = route("<project-context>P</project-context>", "direct");
    EXPECT_EQ(outcome.live, SliceWriteState::skipped_no_slice());
    EXPECT_EQ(outcome.project, SliceWriteState::written());
    // The marker line is compared too, so the file is not even given a new time.
    EXPECT_EQ(read_text(live_file()), before);

    // No tags at all: the whole payload, trimmed, is the live slice.
    fs::remove(slot_file());
    EXPECT_EQ(route("  just text \n", "direct"), (RouteOutcome{SliceWriteState::written(), SliceWriteState::skipped_no_slice()}));
    EXPECT_TRUE(std::regex_match(read_text(live_file()), std::regex(MARKER_RE + "just text")));
    EXPECT_FALSE(fs::exists(slot_file()));
}

TEST_F(ContextRouterTest, LlmIsHeldBackBehindAFreshDirectMarker) {
    // The clock is pinned and moved on by the test: the delta is what it moved, however long the
    // direct write's commit took.
    ScopedClock clock(now());
    route("<live-context>DIRECT_BODY</live-context>", "direct");
    // The default window is 60 s and the guard suppresses while the delta is smaller, so 59 is the
    // last whole second that holds the llm slice back.
    clock.advance(std::chrono::seconds(59));
    std::string err;
    const auto outcome = route("<live-context>LLM_BODY_OVERWRITE</live-context>", "llm", &err);
    // A slice held back has no state of its own. In the outcome it looks like a missing one, and
    // only the line on stderr tells them apart.
    EXPECT_EQ(outcome.live, SliceWriteState::skipped_no_slice());
    const std::string text = read_text(live_file());
    EXPECT_NE(text.find("DIRECT_BODY"), std::string::npos);
    EXPECT_EQ(text.find("LLM_BODY"), std::string::npos);
    EXPECT_TRUE(std::regex_match(
        without_times(err),
        std::regex("\\[ROUTE-GUARD\\] decision=SUPPRESS for alpha slice=live \\(existing source=direct routed_at=T; "
                   "attempt source=llm at=T; window=60s; delta=59s\\)\n")))
        << err;
}

TEST_F(ContextRouterTest, ThePsychesOwnWriteOfTheFileDoesNotEraseTheDirectSlice) {
    const std::string psyche_body =
        "<live-context>older context</live-context>\n"
        "<project-context>older project</project-context>";
    // What the Psyche's Write may leave on line 1: nothing, its own marker, or an old direct one.
    const std::string heads[] = {"", "<!-- qel:source=llm qel:routed_at=2099-01-01T00:00:00Z -->\n",
                                 "<!-- qel:source=direct qel:routed_at=2020-01-01T00:00:00Z -->\n"};
    for (const auto& head : heads) {
        // A direct write is not held back by what is there, so this gives every round the same
        // starting point, whatever the round before left.
        route("<live-context>FINAL: the user's words</live-context>", "direct");
        const std::string stated = read_text(live_file());
        write_text(live_file(), head + psyche_body);

        std::string err;
        const auto outcome = route(psyche_body, "llm", &err);
        // The slices are judged separately: the slot file carries no direct marker, so the project
        // slice goes through while the live one is held back.
        EXPECT_EQ(outcome, (RouteOutcome{SliceWriteState::skipped_no_slice(), SliceWriteState::written()})) << head;
        EXPECT_EQ(read_text(live_file()), stated) << head;
        EXPECT_NE(err.find("decision=SUPPRESS for alpha slice=live (existing source=direct"), std::string::npos) << err;
        EXPECT_NE(err.find("[ROUTE-GUARD] kept the direct live slice of alpha"), std::string::npos) << err;
        EXPECT_NE(read_text(slot_file()).find("older project"), std::string::npos);
        // The text put back is the same as the last committed one, so git sees no change in the
        // file.
        EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"status", "--porcelain", "live_context.md"}), "");
    }

    // Outside the window the Psyche's write stands, and no longer puts anything back.
    write_text(repo / ".planning" / "config.json", R"({"route_guard_window_secs": 0})");
    write_text(live_file(), psyche_body);
    EXPECT_EQ(route(psyche_body, "llm").live, SliceWriteState::written());
    EXPECT_NE(read_text(live_file()).find("older context"), std::string::npos);
    EXPECT_FALSE(keep_direct_live_slice("alpha", "llm-post-write"));
    EXPECT_NE(read_text(live_file()).find("older context"), std::string::npos);
}

// The kept copy goes back only where the direct words are gone: a file that still holds them,
// with lines added around them by hand or by the Psyche's own write, is left as it is.
TEST_F(ContextRouterTest, AFileThatStillHoldsTheDirectWordsIsNotWrittenOver) {
    route("<live-context>FINAL: the user's words</live-context>", "direct");
    const std::string kept = read_text(direct_live_copy_path("alpha"));
    // The first text keeps the marker and gains a line; the second has no marker and sets the
    // words between other notes. Both count as holding them, so what matters is that the words
    // occur, not the marker or an exact match.
    const std::string holding[] = {
        read_text(live_file()) + "\nadded by hand\n",
        "<live-context>notes before\nFINAL: the user's words\nand notes after</live-context>",
    };
    for (const auto& text : holding) {
        write_text(live_file(), text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(keep_direct_live_slice("alpha", "llm-post-write")) << text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_text(live_file()), text);
        EXPECT_EQ(err.find("kept the direct live slice"), std::string::npos) << err;
        // The added lines must not get into the kept copy, or a later restore would bring them
        // back as part of the direct slice.
        EXPECT_EQ(read_text(direct_live_copy_path("alpha")), kept);
    }
}

// Only a direct marker can hold an llm write back. The second write follows the first at once and
// still proceeds, and its line names no window or delta because neither plays a part.
TEST_F(ContextRouterTest, TwoLlmWritesInARowBothProceed) {
    std::string first, second;
    EXPECT_EQ(route("<live-context>one</live-context>", "llm", &first).live, SliceWriteState::written());
    EXPECT_EQ(route("<live-context>two</live-context>", "llm", &second).live, SliceWriteState::written());
    EXPECT_EQ(without_times(first),
              "[ROUTE-GUARD] decision=PROCEED for alpha slice=live (no existing marker; attempt source=llm at=T)\n");
    EXPECT_EQ(without_times(second), "[ROUTE-GUARD] decision=PROCEED for alpha slice=live (existing source=llm "
                                     "routed_at=T; attempt source=llm at=T)\n");
    EXPECT_TRUE(std::regex_match(read_text(live_file()), std::regex(MARKER_RE + "two")));
}

TEST_F(ContextRouterTest, GuardDecisionsFollowMarkerAndWindow) {
    // Decided at 2026-06-01T00:00:00Z, 202435200 s after the old marker.
    const ScopedClock clock(WallTime(std::chrono::seconds(1780272000)));
    const std::string old_direct = "2020-01-01T00:00:00Z";
    const std::string future = "2026-06-01T01:00:00Z";
    struct Case {
        std::optional<PrecedenceMarker> marker;
        std::optional<std::string> config;  // .planning/config.json
        bool suppress;
        std::string line;  // a regular expression
    };
    // The rule is delta < window. 202435200 is not below 60, so the first case proceeds; it is
    // below 99999999999, a window too large for 32 bits, so the second is held back. The future
    // marker gives -3600, which is below -5, so it is held back as well.
    const Case cases[] = {
        {PrecedenceMarker{"direct", old_direct}, std::nullopt, false,
         "PROCEED for alpha slice=project \\(existing source=direct routed_at=T; attempt "
         "source=llm at=T; window=60s; delta=202435200s — outside window\\)"},
        {PrecedenceMarker{"direct", old_direct}, R"({"route_guard_window_secs": 99999999999})", true,
         "SUPPRESS for alpha slice=project \\(existing source=direct routed_at=T; attempt "
         "source=llm at=T; window=99999999999s; delta=202435200s\\)"},
        {PrecedenceMarker{"direct", future}, R"({"route_guard_window_secs": -5})", true,
         "SUPPRESS for alpha slice=project \\(existing source=direct routed_at=T; attempt source=llm at=T; "
         "window=-5s; delta=-3600s\\)"},
        {PrecedenceMarker{"direct", "yesterday"}, std::nullopt, false,
         "PROCEED for alpha slice=project \\(malformed routed_at=yesterday; attempt source=llm at=T\\)"},
        {PrecedenceMarker{"direct", "2020-01-01T02:00:00+02:00"}, R"({"route_guard_window_secs": 0})", false,
         "PROCEED for alpha slice=project \\(existing source=direct routed_at=2020-01-01T02:00:00\\+02:00; attempt "
         "source=llm at=T; window=0s; delta=202435200s — outside window\\)"},
        {PrecedenceMarker{"", ""}, std::nullopt, false,
         "PROCEED for alpha slice=project \\(existing source= routed_at=; attempt source=llm at=T\\)"},
    };
    for (const auto& c : cases) {
        // Clears the settings of the case before, so that a case without a config gets the default
        // window of 60 s.
        fs::remove_all(repo / ".planning");
        if (c.config) write_text(repo / ".planning" / "config.json", *c.config);
        // The call passes no source for the attempt, and the lines name llm: a direct write
        // proceeds whatever the marker says. 02:00 at +02:00 is midnight UTC, so that case has the
        // same delta as the first. An empty source is not direct, so its empty time is not
        // reported as malformed.
        const RouteGuardDecision decision = route_guard_decision(c.marker, "alpha", "project");
        EXPECT_EQ(decision.suppress, c.suppress) << decision.line;
        EXPECT_TRUE(std::regex_match(without_times(decision.line), std::regex("\\[ROUTE-GUARD\\] decision=" + c.line)))
            << decision.line;
    }
}

TEST_F(ContextRouterTest, MarkerGoesAfterAFrontMatterOfAtMostTenLines) {
    const std::string ten = "---\nk1: v\nk2: v\nk3: v\nk4: v\nk5: v\nk6: v\nk7: v\nk8: v\nk9: v\nk10: v\n---\n";
    // One line over the limit, so the block is not taken as front matter and the marker goes above
    // its first fence.
    const std::string eleven = "---\nk1: v\nk2: v\nk3: v\nk4: v\nk5: v\nk6: v\nk7: v\nk8: v\nk9: v\nk10: v\nk11: v\n---\n";
    const std::string llm_marker = "<!-- qel:source=llm qel:routed_at=2026-01-01T00:00:00Z -->\n";
    // An earlier marker in that place is replaced, not stacked, even one cut off before its end.
    // With CRLF line ends the first line is not exactly "---", so there is no front matter and the
    // marker goes on top.
    const std::pair<std::string, std::string> cases[] = {
        // content, expected with "M" for the fresh marker line
        {"<live-context>body</live-context>\n", "M<live-context>body</live-context>\n"},
        {"---\nmachine: m1\nproject: p\n---\nbody_xyz", "---\nmachine: m1\nproject: p\n---\nMbody_xyz"},
        // "---\n" plus ten lines of content is ten lines between the fences when the closing fence follows.
        {ten + "body", ten + "Mbody"},
        {eleven + "body", "M" + eleven + "body"},
        {"---\nincomplete yaml\nmore body\n", "M---\nincomplete yaml\nmore body\n"},
        {"---\r\nmachine: m\r\n---\r\nbody", "M---\r\nmachine: m\r\n---\r\nbody"},
        {llm_marker + "kept body\n", "Mkept body\n"},
        {"---\nmachine: m\n---\n" + llm_marker + "kept body\n", "---\nmachine: m\n---\nMkept body\n"},
        {"<!-- qel:source=llm", "M"},
        {"", "M"},
    };
    for (const auto& [content, expected] : cases) {
        const std::string result = prepend_precedence_marker(content, "direct");
        const std::string shape = std::regex_replace(result, std::regex(MARKER_RE), "M");
        EXPECT_EQ(shape, expected) << content;
        EXPECT_EQ(test::count_of(result, "qel:source="), 1u) << result;
        // Reads the marker back, so writer and reader must agree on the place in every case,
        // including those where the front matter is refused.
        EXPECT_EQ(parse_precedence_marker(result)->source, "direct") << result;
    }
}

TEST_F(ContextRouterTest, MarkersAreReadOnlyFromTheirPlace) {
    // A marker needs both attributes and must close at the end of its line, so a carriage return
    // after it spoils it. When a key is repeated the last value wins: a, then c, gives c. The tab
    // ends that value, and the bare word "other" is passed over. Empty values still make a marker.
    const std::pair<std::string, std::optional<PrecedenceMarker>> cases[] = {
        {"<!-- qel:source=direct qel:routed_at=2026-05-22T18:30:00Z -->\nbody\n",
         PrecedenceMarker{"direct", "2026-05-22T18:30:00Z"}},
        {"---\nmachine: m\n---\n<!-- qel:source=llm qel:routed_at=2026-05-22T18:30:00Z -->\n",
         PrecedenceMarker{"llm", "2026-05-22T18:30:00Z"}},
        {"plain body\nno marker\n", std::nullopt},
        {"<!-- qel:source=direct -->\nbody\n", std::nullopt},
        {"<!-- qel:source=direct qel:routed_at=x -->\r\nbody\n", std::nullopt},
        // After a front matter only the line after it counts.
        {"---\nmachine: m\n---\nbody\n<!-- qel:source=llm qel:routed_at=x -->\n", std::nullopt},
        // A block too long is no front matter: line 1 is "---".
        {"---\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n---\n<!-- qel:source=llm qel:routed_at=x -->\n", std::nullopt},
        {"<!-- qel:source=a qel:routed_at=b qel:source=c\tother -->", PrecedenceMarker{"c", "b"}},
        {"<!-- qel:source= qel:routed_at= -->", PrecedenceMarker{"", ""}},
    };
    for (const auto& [content, marker] : cases) EXPECT_EQ(parse_precedence_marker(content), marker) << content;
    EXPECT_EQ(parse_marker_attrs("<!-- -->"), std::nullopt);
}

TEST_F(ContextRouterTest, UnresolvableProjectsWriteNothing) {
    const std::string payload = "<project-context>P</project-context>";
    // No perch record; a cwd inside the tracked store ("tracked" is no project); a cwd ending in "..".
    const std::vector<std::pair<std::string, std::optional<std::string>>> agents = {
        {"nobody", std::nullopt},
        {"inside", (tracked_root() / "agents").string()},
        {"dotdot", (repo / "sub" / "..").string()},
    };
    // Makes the folder so that the cwd ending in ".." exists, and is turned down for its name and
    // not for being missing.
    fs::create_directories(repo / "sub");
    // The tracked root looks like a repository from inside: its name is still no project.
    fs::create_directories(tracked_root() / "agents");
    fs::create_directories(tracked_root() / ".git");
    for (const auto& [id, cwd] : agents) {
        if (cwd) record_cwd(id, *cwd);
        testing::internal::CaptureStderr();
        const auto outcome = route_two_slice_with_precedence(id, payload, "k", "s", "direct");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.project, SliceWriteState::skipped_no_project_name()) << id;
        // Project folders lie under "projects", so a project named ".." would lead to this very
        // path, one level up in the store's root.
        EXPECT_FALSE(fs::exists(tracked_root() / (id + ".md"))) << id;
    }
    EXPECT_FALSE(fs::exists(tracked_root() / "projects" / "tracked"));
}

TEST_F(ContextRouterTest, RefusedIdsWriteNothing) {
    for (const std::string& id : std::vector<std::string>{"../escape", std::string(65, 'a'), ""}) {
        const auto outcome = route_two_slice_with_precedence(id, "<live-context>L</live-context><project-context>P"
                                                                 "</project-context>",
                                                             "k", "s", "direct");
        // The id of 65 letters meets the character rule in the message, so it is its length that
        // is refused. Both slices carry the same error, since the id is part of both paths.
        const auto refused = SliceWriteState::io_error("invalid id: " + id + " (must match [A-Za-z0-9_-]+)");
        EXPECT_EQ(outcome, (RouteOutcome{refused, refused})) << id;
    }
    EXPECT_FALSE(fs::exists(tracked_root() / "projects"));
    EXPECT_FALSE(fs::exists(tracked_root() / "escape.md"));
    EXPECT_FALSE(fs::exists(tracked_root() / "agents" / std::string(65, 'a')));
}

TEST_F(ContextRouterTest, WriteFailuresAreReportedInTheOutcome) {
    fs::create_directories(live_file());  // a folder where the file should go
    const auto outcome = route("<live-context>L</live-context>", "direct");
    // The failure comes back as a value with path and reason instead of an exception, and it
    // concerns the live slice alone.
    EXPECT_EQ(outcome.live, SliceWriteState::io_error("write " + live_file().string() + ": Is a directory"));
    EXPECT_EQ(debug_string(outcome), "RouteOutcome { live: IoError(\"write " + live_file().string() +
                                         ": Is a directory\"), project: SkippedNoSlice }");
}

TEST(SliceWriteStateTest, DebugTexts) {
    EXPECT_EQ(debug_string(SliceWriteState::written()), "Written");
    EXPECT_EQ(debug_string(SliceWriteState::skipped_no_slice()), "SkippedNoSlice");
    EXPECT_EQ(debug_string(SliceWriteState::skipped_no_project_name()), "SkippedNoProjectName");
    // Quotes inside the message are escaped, so the end of the text stays clear when it is nested
    // in a RouteOutcome.
    EXPECT_EQ(debug_string(SliceWriteState::io_error("write x: \"y\"")), "IoError(\"write x: \\\"y\\\"\")");
    EXPECT_EQ(debug_string(RouteOutcome{SliceWriteState::written(), SliceWriteState::io_error("write x: y")}),
              "RouteOutcome { live: Written, project: IoError(\"write x: y\") }");
    // The message takes part in equality; the tests that compare whole outcomes depend on that to
    // notice a wrong error text.
    EXPECT_NE(SliceWriteState::io_error("a"), SliceWriteState::io_error("b"));
}

TEST_F(ContextRouterTest, TheOldestRouterPrintsAndGoesOn) {
    // Its project comes from the current directory.
    testing::internal::CaptureStderr();
    // A missing live slice is only reported here, so the call still succeeds. This router adds no
    // marker and prints no guard decision, which is why the slot file holds just "P2".
    EXPECT_TRUE(route_two_slice("alpha", "<project-context>P2</project-context>", "signoff", "s"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "route_two_slice: psyche output missing <live-context> slice for alpha; preserving existing "
              "live_context.md\n");
    EXPECT_EQ(read_text(slot_file()), "P2");
    EXPECT_FALSE(fs::exists(live_file()));
    EXPECT_EQ(git_in(project_worktree_path("webapp"), {"log", "-1", "--format=%s"}), "signoff: alpha project_context — s");

    // Here a refused id fails the whole call, while route_two_slice_with_precedence reports it in
    // the state of both slices. An empty id has its own wording.
    const auto empty = route_two_slice("", "x", "k", "s");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "route_two_slice: empty self_id");
    const auto refused = route_two_slice("../x", "x", "k", "s");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "route_two_slice: invalid id: ../x (must match [A-Za-z0-9_-]+)");
}

}  // namespace
}  // namespace talvo
