/*
 * Checks the ledger of an agent's sessions, a file of JSON rows in the agent's git worktree. The
 * format tests work on strings alone; the others run in a temporary GitHome and compare the file
 * and the branch after each call. An append sets up what it needs, then adds a row or refreshes
 * the one with the same session and trigger. A seal commits the rows and leaves the file empty, so
 * rows move from the file into git history. The last tests fork processes to show that this holds
 * under concurrent use.
 */
#include "common/context/sessions_ledger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "common/records/paths.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using test::git_in;

class SessionsLedgerTest : public ::testing::Test {
protected:
    test::GitHome home;

    // Parsing skips unreadable rows, so tests that care about exact bytes read the file itself
    // instead.
    static std::vector<SessionEntry> rows() { return parse_session_lines(test::read_text(sessions_log_path("alpha"))); }
    // Asks the seed repository although the commits are made in the worktree, as linked worktrees
    // share one set of branches. The count stays text, which is enough to compare for equality.
    static std::string commits_on_branch() { return git_in(seed_path(), {"rev-list", "--count", "a-alpha"}); }
};

TEST(SessionsLedgerFormatTest, TriggersAreExactlyTheFourWords) {
    // Words must match exactly: neither case nor surrounding blanks are forgiven.
    for (const std::string ok : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(validate_trigger(ok)) << ok;
    for (const std::string bad : {"", "BOOT", "heartbeat", "gibberish", "pulse ", " pulse", "Pulse"})
        EXPECT_FALSE(validate_trigger(bad)) << bad;
}

TEST(SessionsLedgerFormatTest, ALineIsCompactJsonWithItsLineEnd) {
    EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678", "pulse"),
              "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"e0616fa0-1234-5678-9abc-def012345678\","
              "\"trigger\":\"pulse\"}\n");
    // Line ends inside a value are escaped: the row stays one line.
    const std::string line = compose_session_line("t", "a\nb\r\nc", "boot");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("a\\nb\\r\\nc"), std::string::npos);
    EXPECT_EQ(parse_session_lines(line), (std::vector<SessionEntry>{{"t", "a\nb\r\nc", "boot"}}));
}

TEST(SessionsLedgerFormatTest, UnreadableRowsAreSkipped) {
    const std::string good1 = compose_session_line("t1", "u1", "boot");
    const std::string good2 = compose_session_line("t2", "u2", "pulse");
    const std::vector<SessionEntry> two{{"t1", "u1", "boot"}, {"t2", "u2", "pulse"}};
    // A broken row costs itself and not the rows around it.
    EXPECT_EQ(parse_session_lines(good1 + "not json\n" + good2), two);
    // Blanks, a carriage return, empty lines, unknown keys and the array form are fine.
    EXPECT_EQ(parse_session_lines("  {\"ts\":\"t1\",\"session_uuid\":\"u1\",\"trigger\":\"boot\",\"x\":1} \r\n\n\n"
                                  "[\"t2\",\"u2\",\"pulse\"]"),
              two);
    // Each of these is valid JSON and fails on its shape. An object needs each of the three keys
    // once with a text value, and an array needs exactly three elements.
    for (const std::string bad : {
             "{\"ts\":\"t\",\"session_uuid\":\"u\"}",                                    // missing key
             "{\"ts\":\"t\",\"ts\":\"t\",\"session_uuid\":\"u\",\"trigger\":\"boot\"}",  // key twice
             "{\"ts\":1,\"session_uuid\":\"u\",\"trigger\":\"boot\"}",                   // not a text
             "[\"t\",\"u\"]",
             "[\"t\",\"u\",\"boot\",\"x\"]",
             "\"text\"",
         })
        EXPECT_TRUE(parse_session_lines(bad).empty()) << bad;
    EXPECT_EQ(debug_string(SessionEntry{"t", "u", "boot"}), "SessionEntry { ts: \"t\", session_uuid: \"u\", trigger: \"boot\" }");
}

TEST_F(SessionsLedgerTest, TheFirstAppendCreatesTheLedgerWithOneRow) {
    // Nothing was set up for this agent before, so the append also has to create the worktree.
    ASSERT_TRUE(append_session_entry("alpha", "uuid-1", "boot"));
    const std::string text = test::read_text(sessions_log_path("alpha"));
    // The time is UTC in whole seconds, and the pattern spans the whole file, including the final
    // line end.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","session_uuid":"uuid-1","trigger":"boot"\}\n)")))
        << text;
    // The lock lies beside the worktree: the worktree stays clean.
    EXPECT_TRUE(fs::exists(tracked_root() / "agents" / ".alpha.sessions.lock"));
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"status", "--porcelain", "--", "."}), "?? sessions.log");
}

TEST_F(SessionsLedgerTest, OneRowPerSessionAndTriggerKeepingItsPlace) {
    // This first append creates the file that the handwritten rows are then added to.
    ASSERT_TRUE(append_session_entry("alpha", "uuid-0", "boot"));
    // An old pulse row of uuid-1 between two others: the next pulse of uuid-1 refreshes it in place.
    test::write_text(sessions_log_path("alpha"), test::read_text(sessions_log_path("alpha")) +
                                                     compose_session_line("2000-01-01T00:00:00Z", "uuid-1", "pulse") +
                                                     compose_session_line("2000-01-01T00:00:00Z", "uuid-2", "boot"));
    ASSERT_TRUE(append_session_entry("alpha", "uuid-1", "pulse"));
    auto now = rows();
    // Three rows and not four: the pulse replaced its old row, and its neighbour keeps its old
    // time.
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].session_uuid, "uuid-1");
    EXPECT_EQ(now[1].trigger, "pulse");
    EXPECT_NE(now[1].ts, "2000-01-01T00:00:00Z");
    EXPECT_EQ(now[2].ts, "2000-01-01T00:00:00Z");

    // The four triggers of one session give four rows, in order.
    for (const std::string trigger : {"boot", "pulse", "commune", "signoff"})
        ASSERT_TRUE(append_session_entry("alpha", "uuid-3", trigger));
    now = rows();
    // A row is identified by session and trigger together, so one session adds four rows to the
    // three above, at indexes 3 to 6.
    ASSERT_EQ(now.size(), 7u);
    const std::string order[] = {"boot", "pulse", "commune", "signoff"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(now[3 + i].session_uuid, "uuid-3");
        EXPECT_EQ(now[3 + i].trigger, order[i]);
    }
}

TEST_F(SessionsLedgerTest, RefusalsTouchNothing) {
    EXPECT_EQ(append_session_entry("../etc", "u", "boot").error(), ContextError::invalid_id("../etc"));
    EXPECT_EQ(append_session_entry("alpha", "u", "gibberish").error(), ContextError::invalid_trigger("gibberish"));
    EXPECT_EQ(seal_and_rotate("../etc", 1).error(), ContextError::invalid_id("../etc"));
    // The id and the trigger are checked before anything is created, so a refused call leaves no
    // repository or directory behind.
    EXPECT_FALSE(fs::exists(seed_path()));
    EXPECT_FALSE(fs::exists(tracked_root() / "agents"));
}

TEST_F(SessionsLedgerTest, SealCommitsTheRowsAndEmptiesTheLedger) {
    for (const std::string uuid : {"u1", "u2", "u3"}) ASSERT_TRUE(append_session_entry("alpha", uuid, "boot"));
    const std::string before = test::read_text(sessions_log_path("alpha"));
    // The number given here appears in the commit subject as the generation.
    ASSERT_TRUE(seal_and_rotate("alpha", 2));

    EXPECT_EQ(test::read_text(sessions_log_path("alpha")), "");
    const fs::path worktree = agent_worktree_path("alpha");
    EXPECT_EQ(git_in(worktree, {"log", "-1", "--format=%s"}), "sessions: alpha seal gen 2");
    // The output of git_in comes without its last line end, which is added back to compare with
    // the bytes of the file.
    EXPECT_EQ(git_in(worktree, {"show", "HEAD:sessions.log"}) + "\n", before);
    EXPECT_EQ(parse_session_lines(before).size(), 3u);

    // Sealing the now empty ledger, or one of blanks only, adds no commit; so does no ledger at all.
    const std::string commits = commits_on_branch();
    ASSERT_TRUE(seal_and_rotate("alpha", 3));
    test::write_text(sessions_log_path("alpha"), "\n\n  \n");
    ASSERT_TRUE(seal_and_rotate("alpha", 3));
    // A ledger of blanks is left as it is and not emptied, since there was nothing to commit.
    EXPECT_EQ(test::read_text(sessions_log_path("alpha")), "\n\n  \n");
    fs::remove(sessions_log_path("alpha"));
    ASSERT_TRUE(seal_and_rotate("alpha", 3));
    EXPECT_FALSE(fs::exists(sessions_log_path("alpha")));
    EXPECT_EQ(commits_on_branch(), commits);
}

TEST_F(SessionsLedgerTest, ALedgerThatIsNotTextSurvivesAppendsAndIsSealed) {
    ASSERT_TRUE(append_session_entry("alpha", "u1", "boot"));
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file no longer counts as text.
    const std::string damaged = test::read_text(sessions_log_path("alpha")) + "\xff\xfe broken\n";
    test::write_text(sessions_log_path("alpha"), damaged);

    // The append is refused with an Io error and leaves the damaged file byte for byte as it was.
    const auto appended = append_session_entry("alpha", "u2", "boot");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, ContextError::Kind::Io);
    EXPECT_EQ(test::read_text(sessions_log_path("alpha")), damaged);

    // Sealing does not depend on readable rows: the damaged bytes are committed unchanged, and the
    // emptied ledger takes appends again.
    ASSERT_TRUE(seal_and_rotate("alpha", 1));
    EXPECT_EQ(test::read_text(sessions_log_path("alpha")), "");
    EXPECT_EQ(git_in(agent_worktree_path("alpha"), {"show", "HEAD:sessions.log"}) + "\n", damaged);
    EXPECT_TRUE(append_session_entry("alpha", "u2", "boot"));
}

TEST_F(SessionsLedgerTest, TwoProcessesAppendingAtOnceLoseNoRow) {
    // Creates the repository and the worktree before the fork, so the children compete for the
    // ledger alone. Racing to create them is left to the next test.
    ASSERT_TRUE(append_session_entry("alpha", "warm-up", "boot"));
    constexpr int per_process = 50;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // The child reports through its exit code. It leaves by _exit, which runs no
            // destructors, so the temporary home stays in place for the parent and the other
            // child.
            int failures = 0;
            for (int i = 0; i < per_process; ++i)
                if (!append_session_entry("alpha", "p" + std::to_string(p) + "-" + std::to_string(i), "pulse")) ++failures;
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first and a
        // child killed by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The ids differ between the children and in each round, so no append refreshes another row: 1
    // warm-up row and 2 * 50 others make 101.
    EXPECT_EQ(rows().size(), 1u + 2 * per_process);
}

TEST(SessionsLedgerFreshHomeTest, NewAgentsStartingAtOnceAllGetTheirWorktreeAndRows) {
    test::GitHome home;
    constexpr int agents = 6;
    // The children wait on the pipe until the parent closes it, so that they start together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[agents];
    for (int k = 0; k < agents; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            ::close(go[1]);
            // The read returns at end of file, which comes when no process holds the write end
            // open any more. Each child must therefore close its own copy first, or it would keep
            // itself and the others waiting.
            char byte;
            (void)::read(go[0], &byte, 1);
            const std::string id = "n" + std::to_string(k);
            // The seal between the two appends moves the u row into a commit, so the v row should
            // be the one left in the file.
            const bool ok = append_session_entry(id, "u" + std::to_string(k), "boot") && seal_and_rotate(id, 1) &&
                            append_session_entry(id, "v" + std::to_string(k), "boot");
            ::_exit(ok ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int k = 0; k < agents; ++k) {
        const std::string id = "n" + std::to_string(k);
        EXPECT_TRUE(fs::exists(agent_worktree_path(id) / ".git")) << id;
        const auto now = parse_session_lines(test::read_text(sessions_log_path(id)));
        ASSERT_EQ(now.size(), 1u) << id;
        EXPECT_EQ(now[0].session_uuid, "v" + std::to_string(k));
        // The quotes around the id make the search match the whole value, and it must be in the
        // commit and not in the file.
        EXPECT_NE(git_in(agent_worktree_path(id), {"show", "HEAD:sessions.log"}).find("\"u" + std::to_string(k) + "\""),
                  std::string::npos)
            << id;
    }
}

}  // namespace
}  // namespace talvo
