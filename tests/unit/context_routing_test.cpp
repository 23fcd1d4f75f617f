/*
 * Exercises the routing of an agent's live_context.md through WrapperState, on real files and git
 * repositories under a temporary home. Each test puts a text in the file, calls route with a
 * prompt, and checks the returned outcome, the log, the routed files and the prompts the
 * dispatcher recorded. The dispatcher is scripted, so a test decides what the file holds when
 * routing reads it a second time. The flag live_ctx_route_in_flight is shared with the code under
 * test: a test can set it beforehand or inspect it afterwards.
 */
#include "live/wrapper/context_routing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/context/context_router.hpp"
#include "common/context/tracked.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Kind = RouteLiveCtxOutcome::Kind;
using test::count_of;

const std::string BOTH = "<live-context>live notes</live-context>\n<project-context>project notes</project-context>\n";
// The same text as BOTH without its project line; with a prompt that had project context, this is
// what triggers a corrective turn.
const std::string LIVE_ONLY = "<live-context>live notes</live-context>\n";
// The CURRENT_PROJECT_CONTEXT line is what makes routing expect a project slice.
const std::string PROMPT_WITH_PROJECT = "...\nCURRENT_PROJECT_CONTEXT (name=webapp):\n...";

// Stands in for the corrective turn: rewrites the file (when given a text) and records the prompt.
struct RewritingDispatcher : ResumeRespawnDispatcher {
    fs::path file;
    std::optional<std::string> rewrite;
    // Checked after the prompt is recorded and before the rewrite, so a failing turn still counts
    // as asked but leaves the file untouched.
    bool fail = false;
    std::vector<std::string> prompts;
    std::pair<std::optional<std::string>, int> resume(std::string_view prompt) override {
        prompts.emplace_back(prompt);
        if (fail) throw std::runtime_error("turn failed");
        if (rewrite) test::write_text(file, *rewrite);
        return {std::nullopt, 0};
    }
};

class ContextRoutingTest : public ::testing::Test {
protected:
    test::GitHome home;
    // Members are initialised in declaration order, so home must stay above repo.
    fs::path repo = home.root() / "webapp";
    WrapperState state;
    fs::path file;
    RewritingDispatcher dispatcher;

    void SetUp() override {
        test::make_repo(repo, "feat: stuff");
        // Routing resolves the project from the cwd in this record; without one the log says
        // project_resolves=false.
        set_self_cwd(repo.string());
        state = WrapperState::create({.self_id = "alpha", .period = 0, .gen = 1, .session_name = "s"});
        auto worktree = ensure_agent_worktree("alpha");
        // A fatal failure here ends SetUp and skips the test body, so the empty optional is not
        // dereferenced below.
        ASSERT_TRUE(worktree);
        file = *worktree / "live_context.md";
        dispatcher.file = file;
    }

    // Replaces alpha's whole record, so a test can call it again midway to take the cwd away.
    static void set_self_cwd(const std::optional<std::string>& cwd) {
        test::write_text(info_file("alpha"), perch_record_text(PerchRecord::create("alpha", "live", 4242, "s", PerchState::Live,
                                                                              std::nullopt, cwd)));
    }
    RouteLiveCtxOutcome route(const std::optional<std::string>& prompt) {
        return state.route_live_context_md_if_changed(prompt, dispatcher);
    }
    // Reads the log from its start, so a match may come from any earlier call in the same test.
    std::string log() const { return test::read_text(state.log_path); }
};

TEST_F(ContextRoutingTest, BothSlicesAreRoutedWithoutACorrectiveTurn) {
    test::write_text(file, BOTH);
    EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome::routed(true, true));
    EXPECT_TRUE(dispatcher.prompts.empty());
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] route for alpha live=Written project=Written"), std::string::npos);
    EXPECT_NE(test::read_text(project_worktree_path("webapp") / "alpha.md").find("project notes"), std::string::npos);
    EXPECT_FALSE(state.live_ctx_route_in_flight);
}

TEST_F(ContextRoutingTest, ARoutingInProgressIsNotEnteredAgain) {
    test::write_text(file, LIVE_ONLY);
    state.live_ctx_route_in_flight = true;
    EXPECT_EQ(route(PROMPT_WITH_PROJECT).kind, Kind::SkippedReentrancyGuard);
    // The skipped call must leave the flag set, because it belongs to the routing already under
    // way; clearing it would let another call in.
    EXPECT_TRUE(state.live_ctx_route_in_flight);
    EXPECT_TRUE(dispatcher.prompts.empty());
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alpha"), std::string::npos);
}

TEST_F(ContextRoutingTest, AMissingProjectSliceGetsOneCorrectiveTurn) {
    test::write_text(file, LIVE_ONLY);
    // The first read finds only the live slice, the one resume call writes BOTH, and the second
    // read finds both slices, which gives Respawned around a Routed result.
    dispatcher.rewrite = BOTH;
    const auto outcome = route(PROMPT_WITH_PROJECT);
    EXPECT_EQ(outcome.kind, Kind::Respawned);
    EXPECT_TRUE(outcome.project_written);
    EXPECT_TRUE(outcome.live_written);
    EXPECT_EQ(debug_string(outcome), "Respawned(Routed { project_written: true, live_written: true })");
    ASSERT_EQ(dispatcher.prompts.size(), 1u);
    EXPECT_EQ(dispatcher.prompts[0], corrective_prompt("alpha"));
    EXPECT_NE(dispatcher.prompts[0].find("did not honor the two-slice envelope contract"), std::string::npos);
    EXPECT_NE(log().find("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alpha"), std::string::npos);
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alpha"), std::string::npos);
}

TEST_F(ContextRoutingTest, ACorrectiveTurnThatStillMissesTheSliceEndsTheRouting) {
    test::write_text(file, LIVE_ONLY);
    dispatcher.rewrite = LIVE_ONLY;
    // The turn writes the same one-slice text again, and the second miss ends the routing: one
    // prompt is recorded, not two.
    EXPECT_EQ(route(PROMPT_WITH_PROJECT).kind, Kind::MalformedRetryExhausted);
    EXPECT_EQ(dispatcher.prompts.size(), 1u);
    EXPECT_NE(log().find("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alpha"), std::string::npos);

    // A file gone after the turn is a failed read.
    dispatcher.rewrite.reset();
    dispatcher.prompts.clear();
    // Deletes the file instead of rewriting it, so the read after the turn has nothing to open.
    struct Remover : RewritingDispatcher {
        std::pair<std::optional<std::string>, int> resume(std::string_view prompt) override {
            prompts.emplace_back(prompt);
            fs::remove(file);
            return {std::nullopt, -1};
        }
    } remover;
    remover.file = file;
    EXPECT_EQ(state.route_live_context_md_if_changed(PROMPT_WITH_PROJECT, remover).kind, Kind::MalformedRetryExhausted);
    // The kind equals that of a second miss, so the suffix in the log is what tells a failed read
    // apart.
    EXPECT_NE(log().find("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=alpha (read failed post-respawn: "),
              std::string::npos);
}

TEST_F(ContextRoutingTest, NoCorrectiveTurnWithoutProjectContextOrAResolvableProject) {
    test::write_text(file, LIVE_ONLY);
    // Both conditions are needed for a corrective turn. The first two calls lack the marker or the
    // whole prompt while the project resolves; the third has the marker but no cwd.
    EXPECT_EQ(route("a prompt without it").kind, Kind::SkippedNoProjectSlice);
    EXPECT_NE(log().find("project_resolves=true prompt_had_project_ctx=false"), std::string::npos);
    EXPECT_EQ(route(std::nullopt).kind, Kind::SkippedNoProjectSlice);
    set_self_cwd(std::nullopt);
    EXPECT_EQ(route(PROMPT_WITH_PROJECT).kind, Kind::SkippedNoProjectSlice);
    EXPECT_NE(log().find("project_resolves=false prompt_had_project_ctx=true"), std::string::npos);
    EXPECT_TRUE(dispatcher.prompts.empty());
    EXPECT_EQ(log().find("respawning"), std::string::npos);
}

TEST_F(ContextRoutingTest, AJustStatedDirectSliceSurvivesTheTurnsOwnWrite) {
    // The final turn after a signoff (no prompt): its write has no project slice and is not routed;
    // a turn whose corrective rewrite carries both slices: routed, the live one held back.
    struct Case {
        std::optional<std::string> prompt;
        std::optional<std::string> rewrite;
        Kind kind;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, Kind::SkippedNoProjectSlice},
                          {PROMPT_WITH_PROJECT, BOTH, Kind::Respawned}};
    for (const auto& c : cases) {
        // Only one stderr capture may be open at a time, so each pass must close its own before
        // the next begins.
        testing::internal::CaptureStderr();
        (void)route_two_slice_with_precedence("alpha", "<live-context>FINAL: keep this</live-context>", "signoff",
                                              "FINAL: keep this", "direct");
        // Holds the file as the direct routing left it. The next write plays the turn's own
        // overwrite, and the file must equal this text again afterwards, even in the case whose
        // outcome is a skip.
        const std::string stated = test::read_text(file);
        test::write_text(file, LIVE_ONLY);
        dispatcher.rewrite = c.rewrite;
        const auto outcome = route(c.prompt);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_FALSE(outcome.live_written);
        EXPECT_EQ(test::read_text(file), stated);
    }
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] kept the direct live slice self_id=alpha"), std::string::npos);
    EXPECT_NE(test::read_text(project_worktree_path("webapp") / "alpha.md").find("project notes"), std::string::npos);
}

// The router fails no caller on a commit it could not make; the wrapper says it in its log, where
// it says what it met, and the slice stays written for the next commit there.
TEST_F(ContextRoutingTest, ACommitThatFailedIsSaidInTheLog) {
    const fs::path refuse = home.root() / "refuse";
    test::write_text(refuse, "");
    test::write_refusing_git(home.root() / "bin", "alpha.md", refuse);
    // The bin directory comes first, so its git is found before the system one. SetUp has already
    // made the repo and worktree with the ordinary PATH.
    const test::ScopedEnv path("PATH", (home.root() / "bin").string() + ":/usr/bin:/bin");
    test::write_text(file, BOTH);
    // The outcome is the same as for a route whose commits succeed; the failure shows in the log
    // alone.
    EXPECT_EQ(route(PROMPT_WITH_PROJECT), RouteLiveCtxOutcome::routed(true, true));
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] tracked commit failed in " +
                         to_forward_slash(project_worktree_path("webapp")) +
                         ": git failed: refused by the test (payload still on disk; the next commit there takes it "
                         "along)"),
              std::string::npos)
        << log();
    // Two slices are written but one failure is logged, since the refusal is set up for alpha.md
    // only.
    EXPECT_EQ(count_of(log(), "tracked commit failed"), 1u) << log();
    EXPECT_NE(test::read_text(project_worktree_path("webapp") / "alpha.md").find("project notes"), std::string::npos);
}

TEST_F(ContextRoutingTest, AMissingFileIsSkippedAndTheGuardClearsOnAFailure) {
    // SetUp makes the worktree but not the file, so this first call has nothing to read.
    EXPECT_EQ(route(PROMPT_WITH_PROJECT).kind, Kind::SkippedNoFile);
    EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id=alpha"), std::string::npos);

    test::write_text(file, LIVE_ONLY);
    dispatcher.fail = true;
    EXPECT_THROW(route(PROMPT_WITH_PROJECT), std::runtime_error);
    // The exception leaves through route, so the flag has to be cleared on that path too; left
    // set, it would turn later calls into SkippedReentrancyGuard.
    EXPECT_FALSE(state.live_ctx_route_in_flight);
}

}  // namespace
}  // namespace talvo
