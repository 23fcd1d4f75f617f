/*
 * Covers the end of a live session: reading the has-Psyche word and running `signoff_result`. A
 * full signoff first sends the init-signoff envelope to the Psyche and then moves the commune
 * cursor, stops the Self's perch and saves the final message as live context. The failure tests
 * pin that order from both sides: if the envelope can't be stored nothing else has happened, while
 * a failed context write is reported after the other steps ran. A signoff without the Psyche flag
 * stops the Self alone.
 */
#include "live/signoff.hpp"

#include <gtest/gtest.h>

#include "common/context/sessions_ledger.hpp"
#include "common/context/tracked.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// An absent word means true, but an empty one is an error, so callers must keep the two apart.
// Case is ignored; spaces are not trimmed and short forms such as `y` are refused.
TEST(HasPsycheWordTest, YesNoWordsInAnyCase) {
    const std::vector<std::pair<std::optional<std::string>, bool>> ok{
        {std::nullopt, true}, {"true", true}, {"TRUE", true}, {"1", true},   {"Yes", true},
        {"false", false},     {"False", false}, {"0", false}, {"NO", false}};
    for (const auto& [word, want] : ok) {
        const auto flag = parse_has_psyche(word);
        ASSERT_TRUE(flag.has_value()) << word.value_or("(absent)");
        EXPECT_EQ(*flag, want) << word.value_or("(absent)");
    }
    for (const std::string bad : {"", "maybe", "y", "2", " true"}) {
        const auto flag = parse_has_psyche(bad);
        ASSERT_FALSE(flag.has_value()) << bad;
        EXPECT_EQ(flag.error().message, "INVALID_HAS_PSYCHE: " + bad + " (expected true/false, 1/0 or yes/no)");
    }
}

class LiveSignoffTest : public ::testing::Test {
protected:
    // The project `webapp` is the current folder: a repository where git can run, else a folder.
    static fs::path project(const test::GitHome& home) {
        // Lies inside the test home, so `home` must be declared before `in_project`, whose
        // initializer calls this function.
        const fs::path dir = home.root() / "webapp";
        test::make_repo_if_git(dir, "feat: stuff");
        return dir;
    }
    test::GitHome home;
    test::InFolder in_project{project(home)};

    // The Self's perch recording the given pid, ready, with a message waiting in its inbox.
    static void self_perch(std::uint32_t pid) {
        // The pid is a parameter so that a test can name a process that is known to be running,
        // namely itself.
        PerchRecord info = PerchRecord::create("alpha", "listen", pid, "s", PerchState::Live, std::nullopt, std::nullopt);
        test::write_text(info_file("alpha"), perch_record_text(info));
        test::write_text(ready_file("alpha"), "");
        test::write_text(inbox_dir_at(perch_dir("alpha")) / "1.msg", "m");
    }
    static std::vector<SpooledMessage> psyche_rows() {
        auto rows = peek_all("alpha-psyche", talvery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    }
};

TEST_F(LiveSignoffTest, WithoutThePsycheFlagOnlyTheSelfIsStopped) {
    // The recorded pid is the test process itself: it must survive.
    self_perch(static_cast<std::uint32_t>(current_pid()));
    // The Psyche looks ready, so it is the false flag alone that keeps the envelope from being
    // sent.
    test::write_text(ready_file("alpha-psyche"), "");
    const auto done = signoff_result("alpha", false, std::string("bye"));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, (SignoffOutcome{true, false}));
    EXPECT_TRUE(is_process_alive(current_pid()));
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    // Stopping the Self clears `ready` and the waiting message, but its record stays on disk.
    EXPECT_FALSE(fs::exists(inbox_dir_at(perch_dir("alpha")) / "1.msg"));
    EXPECT_TRUE(fs::exists(info_file("alpha")));
    // The text `bye` was passed in, yet without the Psyche flag it is neither spooled nor counted
    // as a commune.
    EXPECT_TRUE(psyche_rows().empty());
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("alpha")));
}

TEST_F(LiveSignoffTest, AReadyPsycheGetsTheEnvelopeAndTheSignoffIsRecorded) {
    SKIP_WITHOUT_GIT();
    self_perch(static_cast<std::uint32_t>(current_pid()));
    test::write_text(ready_file("alpha-psyche"), "");
    // The session uuid stored here is the one expected in the ledger row further down.
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", WrapperHandoffState{"uuid-s", 1, 0, false}).has_value());
    const auto done = signoff_result("alpha", true, std::string("<live-context>night &amp; </EVENT></live-context>"));
    ASSERT_TRUE(done.has_value());
    const auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << rows[0].body;
    // The message is escaped for the envelope, so its `&amp;` becomes `&amp;amp;` and its closing
    // event tag can't end the envelope.
    EXPECT_NE(rows[0].body.find("FINAL COMMUNE:<br>&lt;live-context&gt;night &amp;amp; &lt;/EVENT&gt;"),
              std::string::npos)
        << rows[0].body;
    EXPECT_GT(std::stoll(test::read_text(last_commune_epoch_path("alpha"))), 0);
    const auto ledger = parse_session_lines(test::read_text(sessions_log_path("alpha")));
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].session_uuid, "uuid-s");
    EXPECT_EQ(ledger[0].trigger, "signoff");
    const std::string live = test::read_text(agent_worktree_path("alpha") / "live_context.md");
    // The file opens with a comment that tells where the text came from.
    EXPECT_TRUE(live.starts_with("<!-- qel:source=direct ")) << live;
    // The saved text is the raw inside of the live-context tags: unlike in the envelope, nothing
    // is escaped.
    EXPECT_NE(live.find("night &amp; </EVENT>"), std::string::npos) << live;
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
}

TEST_F(LiveSignoffTest, AnInitSignoffThatCannotBeStoredIsAnErrorAndSignsNothingOff) {
    self_perch(static_cast<std::uint32_t>(current_pid()));
    test::write_text(ready_file("alpha-psyche"), "");
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", WrapperHandoffState{"uuid-s", 1, 0, false}).has_value());
    // A folder where the Psyche's spool belongs: every write to it fails, as on a full disk.
    fs::create_directories(perch_dir("alpha-psyche") / "spool.db");
    const auto done = signoff_result("alpha", true, std::string("<live-context>bye</live-context>"));
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message.starts_with("SPOOL_FAILED: alpha-psyche: ")) << done.error().message;
    // Run again once the spool can be written, it does the whole signoff.
    EXPECT_TRUE(fs::exists(ready_file("alpha")));
    EXPECT_TRUE(fs::exists(inbox_dir_at(perch_dir("alpha")) / "1.msg"));
    // Cursor, context and ledger are checked too, because a partial signoff would leave the Self
    // half stopped and its last message lost to the Psyche.
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("alpha")));
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha") / "live_context.md"));
    EXPECT_FALSE(fs::exists(sessions_log_path("alpha")));
}

// Without git nothing is versioned, but the signoff runs whole and its final commune is kept in
// the agent's plain context folder.
TEST_F(LiveSignoffTest, WithoutGitThePsycheStillGetsItsSignoffAndTheFinalCommuneIsKept) {
    // Needs a name: an unnamed temporary would be destroyed at once and git would be found again.
    // The fixture was built before this, so its own setup still saw the normal path.
    test::ScopedEnv path("PATH", test::path_without_git());
    self_perch(static_cast<std::uint32_t>(current_pid()));
    test::write_text(ready_file("alpha-psyche"), "");
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", WrapperHandoffState{"uuid-s", 1, 0, false}).has_value());
    const auto done = signoff_result("alpha", true, std::string("<live-context>night</live-context>"));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    const auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << rows[0].body;
    EXPECT_NE(rows[0].body.find("FINAL COMMUNE:<br>&lt;live-context&gt;night"), std::string::npos) << rows[0].body;
    EXPECT_GT(std::stoll(test::read_text(last_commune_epoch_path("alpha"))), 0);
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    // The tags are stripped and no line break is added after the text.
    EXPECT_TRUE(test::read_text(agent_worktree_path("alpha") / "live_context.md").ends_with("night"));
    // The missing `.git` shows that this is a plain folder and not a worktree.
    EXPECT_FALSE(fs::exists(agent_worktree_path("alpha") / ".git"));
}

TEST_F(LiveSignoffTest, AFinalCommuneThatCannotBeWrittenIsAnErrorOnceTheSignoffRan) {
    SKIP_WITHOUT_GIT();
    self_perch(static_cast<std::uint32_t>(current_pid()));
    test::write_text(ready_file("alpha-psyche"), "");
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", WrapperHandoffState{"uuid-s", 1, 0, false}).has_value());
    // A folder where the live slice belongs: its write fails, as on a full disk.
    const auto worktree = ensure_agent_worktree("alpha");
    ASSERT_TRUE(worktree.has_value());
    // The inner folder keeps `live_context.md` from being empty, so a plain remove can't clear it
    // out of the way.
    fs::create_directories(*worktree / "live_context.md" / "in-the-way");
    const auto done = signoff_result("alpha", true, std::string("<live-context>bye</live-context>"));
    ASSERT_FALSE(done.has_value());
    // The message names the failing step, the agent and the file, which tells this case from a
    // spool failure, where the signoff can simply be repeated.
    EXPECT_TRUE(done.error().message.starts_with("CONTEXT_WRITE_FAILED: alpha: write ")) << done.error().message;
    EXPECT_NE(done.error().message.find("live_context.md"), std::string::npos) << done.error().message;
    // The Psyche has its signoff, so the rest of the signoff ran.
    EXPECT_EQ(psyche_rows().size(), 1u);
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    EXPECT_TRUE(fs::exists(last_commune_epoch_path("alpha")));
}

TEST_F(LiveSignoffTest, ARefusedIdTouchesNothing) {
    // A path in place of an id is refused even with no final message to save.
    const auto done = signoff_result("../x", true, std::nullopt);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message.starts_with("INVALID_ID: "));
}

}  // namespace
}  // namespace talvo
