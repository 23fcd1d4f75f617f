/*
 * Checks how a control message turns into an action: two arms parse the raw text and either
 * dispatch it or let it fall through, and process_file_drop then consumes the file that a drop
 * names. Recording doubles replace the dispatchers and the agent's turns, so tests can compare
 * exact calls and log lines. The arm tests work on strings alone, while the process_file_drop
 * tests use real files in a temporary home. There a drop is checked and read, given its turn, and
 * then deleted or retained according to how the turn went and what became of the file meanwhile.
 */
#include "live/wrapper/control_arms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "common/fabric/event_lines.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view UUID = "12345678-1234-1234-1234-123456789012";

// The interface's methods are const, so the recording vectors are mutable to let the overrides
// append to them.
struct RecordingFire : FireDispatcher {
    void dispatch_force(std::string_view uuid, bool forward, std::string_view source) const override {
        forced.emplace_back(std::string(uuid), forward, std::string(source));
    }
    void log_line(std::string_view text) const override { lines.emplace_back(text); }
    mutable std::vector<std::tuple<std::string, bool, std::string>> forced;
    mutable std::vector<std::string> lines;
};

struct RecordingDrop : FileDropDispatcher {
    FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) const override {
        drops.emplace_back(std::string(kind), std::string(path));
        // A different answer for each kind lets a test see that the arm passes the dispatcher's
        // outcome back unchanged.
        return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
    }
    void log_line(std::string_view text) const override { lines.emplace_back(text); }
    mutable std::vector<std::pair<std::string, std::string>> drops;
    mutable std::vector<std::string> lines;
};

// The body is escaped, so markup inside it arrives as text and cannot pass for an envelope of its
// own.
std::string msg(std::string_view body) {
    return fmt::format(R"(<EVENT type="msg" from="agent">{}</EVENT>)", event_body_escape(body)) + "\n";
}

// Kind and path go in unescaped, so callers must pass values without quotes or angle brackets.
std::string drop_envelope(std::string_view kind, std::string_view path) {
    return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="agent"></EVENT>)", kind, path) + "\n";
}

TEST(ForcedEchoArmTest, ValidControlTextDispatchesItsTriple) {
    // The control text counts both bare and inside a msg envelope. The second case also changes
    // the flag and the source, so a fixed or swapped field would show.
    const std::vector<std::pair<std::string, std::tuple<std::string, bool, std::string>>> cases = {
        {fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear", UUID),
         {std::string(UUID), true, "clear"}},
        {msg(fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=false source=compact", UUID)),
         {std::string(UUID), false, "compact"}},
    };
    for (const auto& [message, triple] : cases) {
        RecordingFire fire;
        EXPECT_TRUE(handle_fire_echo_commune_arm(fire, message));
        // Comparing with a one-element vector also proves that the message was dispatched just
        // once.
        EXPECT_EQ(fire.forced, (std::vector{triple}));
        EXPECT_EQ(fire.lines, (std::vector<std::string>{
                                  "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                  fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                              std::get<0>(triple), std::get<1>(triple), std::get<2>(triple)),
                              }));
    }
}

TEST(ForcedEchoArmTest, BadUuidFallsThroughWithItsLengthOnly) {
    const std::string message = msg("FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear");
    RecordingFire fire;
    // False hands the message on to ordinary dispatch, so a malformed control text is not
    // swallowed.
    EXPECT_FALSE(handle_fire_echo_commune_arm(fire, message));
    EXPECT_TRUE(fire.forced.empty());
    EXPECT_EQ(fire.lines, (std::vector<std::string>{
                              "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                              fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                                          message.size()),
                          }));
}

TEST(ControlArmsTest, OrdinaryMessagesPassBothArmsSilently) {
    // These are near misses: prose that opens with the control word, a different trigger, and a
    // file_drop envelope that msg has escaped into plain text. Unlike a malformed payload, they
    // must not leave even a "received" line.
    for (const std::string& message :
         {msg("hello"), msg("FIRE_ECHO_COMMUNE_NOW is what the hook sends; FIRE_ECHO_COMMUNE_NOW again"),
          std::string("PULSE_TRIGGER\n"), msg(R"(<EVENT type="file_drop" kind="commune">)")}) {
        RecordingFire fire;
        RecordingDrop drop;
        EXPECT_FALSE(handle_fire_echo_commune_arm(fire, message)) << message;
        EXPECT_EQ(handle_file_drop_arm(drop, message), FileDropOutcome::Miss) << message;
        EXPECT_TRUE(fire.lines.empty() && drop.lines.empty() && fire.forced.empty() && drop.drops.empty()) << message;
    }
}

TEST(FileDropArmTest, DropsAreDispatchedOnceWithTheirOutcome) {
    const std::vector<std::tuple<std::string, std::string, FileDropOutcome>> cases = {
        {"commune", "/home/u/proj/.claude/agent-commune.md", FileDropOutcome::Continue},
        {"signoff", "/home/u/proj/.claude/agent-signoff.md", FileDropOutcome::BreakLoop},
    };
    for (const auto& [kind, path, outcome] : cases) {
        RecordingDrop drop;
        EXPECT_EQ(handle_file_drop_arm(drop, drop_envelope(kind, path)), outcome);
        EXPECT_EQ(drop.drops, (std::vector<std::pair<std::string, std::string>>{{kind, path}}));
        EXPECT_EQ(drop.lines, (std::vector<std::string>{"[FILE-DROP] received file_drop control message",
                                                        fmt::format("[FILE-DROP] dispatching: kind={} path={}", kind,
                                                                    path)}));
    }
}

TEST(FileDropArmTest, EnvelopesNamingNoDropFileFallThrough) {
    // Each entry breaks a different rule: the parent directory is not .claude, the file name
    // disagrees with the kind, the path climbs through "..", or the kind is unknown although the
    // file name matches it.
    for (const auto& [kind, path] : std::vector<std::pair<std::string, std::string>>{
             {"commune", "/home/u/proj/agent-commune.md"},
             {"commune", "/home/u/proj/.claude/agent-signoff.md"},
             {"commune", "/home/u/proj/.claude/../../etc/.claude/agent-commune.md"},
             {"other", "/home/u/proj/.claude/agent-other.md"}}) {
        const std::string message = drop_envelope(kind, path);
        RecordingDrop drop;
        // Miss differs from Continue: it means the arm did not take the message, which then goes
        // to MSG dispatch.
        EXPECT_EQ(handle_file_drop_arm(drop, message), FileDropOutcome::Miss) << path;
        EXPECT_TRUE(drop.drops.empty());
        EXPECT_EQ(drop.lines,
                  (std::vector<std::string>{"[FILE-DROP] received file_drop control message",
                                            fmt::format("[FILE-DROP] payload parse failed (body_len={}); falling "
                                                        "through to MSG dispatch",
                                                        message.size())}));
    }
}

struct RecordingTurns : DropTurns {
    int resume_session_with_exit(const std::string& envelope) const override {
        commune_turns.push_back(envelope);
        // The hook runs after the envelope is recorded and before the turn returns, so it changes
        // the disk while the turn counts as running. The test for an empty hook is needed because
        // calling an empty std::function throws.
        if (during_turn) during_turn();
        return status;
    }
    void final_session(const std::string& envelope) const override {
        final_turns.push_back(envelope);
        if (during_turn) during_turn();
    }
    void log_line(std::string_view text) const override { lines.emplace_back(text); }
    // For lines whose position among the others is not fixed; it needs the whole line, not a part
    // of it.
    bool logged(std::string_view text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // What a commune turn returns: 0 lets the file be deleted, and 1 makes it stay. Final turns
    // have no status to return.
    int status = 0;
    std::function<void()> during_turn;
    mutable std::vector<std::string> commune_turns;
    mutable std::vector<std::string> final_turns;
    mutable std::vector<std::string> lines;
};

class ProcessFileDropTest : public ::testing::Test {
protected:
    fs::path drop_file(const std::string& kind, const std::string& body) {
        // This is the one shape accepted for the id "agent": a .claude directory, then the id, a
        // hyphen and the kind.
        const fs::path path = project / ".claude" / fmt::format("agent-{}.md", kind);
        test::write_text(path, body);
        return path;
    }
    FileDropOutcome process(const std::string& kind, const fs::path& path) {
        return process_file_drop("agent", kind, path.string(), turns);
    }

    test::TempHome home;
    fs::path project = home.root() / "proj";
    RecordingTurns turns;
};

TEST_F(ProcessFileDropTest, SuccessfulCommuneIsRoutedTurnedAndDeleted) {
    SKIP_ON_WINDOWS("routing the commune needs git");
    const auto path = drop_file("commune", "<live-context>drop live</live-context>\nand more");
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    ASSERT_EQ(turns.commune_turns.size(), 1u);
    EXPECT_TRUE(turns.commune_turns[0].starts_with(R"(<EVENT type="commune" timestamp=")"));
    // The body is escaped for the envelope: angle brackets become entities and the newline becomes
    // <br>, so a two-line body still travels on one line.
    EXPECT_NE(turns.commune_turns[0].find("&lt;live-context&gt;drop live&lt;/live-context&gt;<br>and more</EVENT>"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(path));
    // Guards the first and last element read below, which would be undefined on an empty vector.
    ASSERT_FALSE(turns.lines.empty());
    // The prefix stops at "project=", which leaves the project slice's result open; this test sets
    // up no project repository.
    EXPECT_TRUE(turns.lines[0].starts_with("[FILE-DROP] route_inbound_commune_body for agent (commune-inbound; live=Written, project="))
        << turns.lines[0];
    EXPECT_EQ(turns.lines.back(), fmt::format("[FILE-DROP] consumed kind=commune path={} (deleted)", path.string()));
}

TEST_F(ProcessFileDropTest, FailedCommuneTurnKeepsTheFile) {
    const auto path = drop_file("commune", "body");
    turns.status = 1;
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    // A turn that failed may not have taken the body in, so the file stays as it was for another
    // attempt.
    EXPECT_EQ(test::read_text(path), "body");
    EXPECT_EQ(turns.lines.back(),
              fmt::format("[FILE-DROP] retained kind=commune path={} exit=1 (will retry on next consume)", path.string()));
}

TEST_F(ProcessFileDropTest, SignoffEndsTheLoopWithItsFinalTurn) {
    const auto path = drop_file("signoff", "last words");
    turns.status = 1;  // not consulted
    // With no status from the final turn, nothing can mark it as failed, and the file is deleted
    // even though status is 1.
    EXPECT_EQ(process("signoff", path), FileDropOutcome::BreakLoop);
    ASSERT_EQ(turns.final_turns.size(), 1u);
    EXPECT_TRUE(turns.final_turns[0].starts_with(R"(<EVENT type="init_signoff" timestamp=")"));
    EXPECT_NE(turns.final_turns[0].find("<br><br>FINAL COMMUNE:<br>last words</EVENT>"), std::string::npos);
    EXPECT_TRUE(turns.commune_turns.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ProcessFileDropTest, FileRewrittenDuringTheTurnStays) {
    const auto path = drop_file("commune", "first");
    // The body "first" has been read by the time this runs. The turn succeeds, but deleting now
    // would lose "second", which no turn has seen.
    turns.during_turn = [&] { test::write_text(path, "second"); };
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    EXPECT_EQ(test::read_text(path), "second");
    EXPECT_EQ(turns.lines.back(),
              fmt::format("[FILE-DROP] retained kind=commune path={} (rewritten during the turn)", path.string()));
}

TEST_F(ProcessFileDropTest, FileGoneDuringTheTurnReportsTheFailedDelete) {
    const auto path = drop_file("commune", "first");
    // A vanished file is not taken for a rewritten one: the drop counts as consumed, and only its
    // delete is reported as failed.
    turns.during_turn = [&] { fs::remove(path); };
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    // Only the prefix is compared, because the error text after it depends on the system.
    EXPECT_TRUE(turns.lines.back().starts_with(
        fmt::format("[FILE-DROP] consumed kind=commune path={} delete-failed err=", path.string())))
        << turns.lines.back();
}

TEST_F(ProcessFileDropTest, MissingFileRunsNoTurn) {
    const fs::path path = project / ".claude" / "agent-commune.md";
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    // A signoff whose file is missing gives Continue, not BreakLoop, so the loop does not end
    // without a final turn.
    EXPECT_EQ(process("signoff", project / ".claude" / "agent-signoff.md"), FileDropOutcome::Continue);
    EXPECT_TRUE(turns.commune_turns.empty() && turns.final_turns.empty());
    // One line for each of the two calls, so a missing file is reported once and nothing is
    // routed.
    ASSERT_EQ(turns.lines.size(), 2u);
    EXPECT_EQ(turns.lines[0], fmt::format("[FILE-DROP] dropped kind=commune path={} (file gone)", path.string()));
    EXPECT_EQ(turns.lines[0].find("retaining"), std::string::npos);
}

TEST_F(ProcessFileDropTest, UnreadableFileIsRetained) {
    // The bytes FF and FE never occur in UTF-8, so the file exists but cannot be read as text. The
    // space after \xfe matters: a hex escape takes every hex digit that follows, and the b of
    // "bytes" is one.
    const auto path = drop_file("commune", "bad \xff\xfe bytes");
    EXPECT_EQ(process("commune", path), FileDropOutcome::Continue);
    EXPECT_TRUE(turns.commune_turns.empty());
    ASSERT_EQ(turns.lines.size(), 1u);
    EXPECT_TRUE(turns.lines[0].starts_with(fmt::format("[FILE-DROP] read failed kind=commune path={} err=", path.string())));
    EXPECT_TRUE(turns.lines[0].ends_with("; retaining"));
    // Unlike a file that is gone, this one is kept, so its content is not lost to a failed read.
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ProcessFileDropTest, FilesThatAreNotThisAgentsDropAreRefused) {
    SKIP_ON_WINDOWS("symbolic links cannot be made here");
    const fs::path claude = project / ".claude";
    test::write_text(claude / "other-commune.md", "someone else's");
    test::write_text(project / "notes" / "agent-commune.md", "not a drop");
    test::write_text(project / "secret.txt", "secret");
    fs::create_directories(project / "sub" / ".claude");
    // The link has the right name in the right directory, so only a check of the file type can
    // stop the text behind it from reaching a turn.
    fs::create_symlink(project / "secret.txt", project / "sub" / ".claude" / "agent-commune.md");
    fs::create_directories(project / "dir" / ".claude" / "agent-commune.md");
    // In order: another agent's file, a path that leaves .claude through "..", a right name in a
    // wrong directory, a symbolic link, and a directory bearing the drop's name.
    const std::vector<fs::path> forged = {
        claude / "other-commune.md",
        claude / ".." / "notes" / "agent-commune.md",
        project / "notes" / "agent-commune.md",
        project / "sub" / ".claude" / "agent-commune.md",
        project / "dir" / ".claude" / "agent-commune.md",
    };
    for (const auto& path : forged) {
        // Cleared for each path so that the exact comparison sees one refusal line and nothing
        // else, which also shows that no routing was logged.
        turns.lines.clear();
        EXPECT_EQ(process("commune", path), FileDropOutcome::Continue) << path;
        EXPECT_EQ(turns.lines, (std::vector<std::string>{fmt::format(
                                   "[FILE-DROP] refused kind=commune path={} (not this agent's drop file)",
                                   path.string())}));
    }
    EXPECT_TRUE(turns.commune_turns.empty());
    EXPECT_EQ(test::read_text(claude / "other-commune.md"), "someone else's");
    EXPECT_EQ(test::read_text(project / "notes" / "agent-commune.md"), "not a drop");
    EXPECT_EQ(test::read_text(project / "secret.txt"), "secret");
    // A signoff under a commune name is no drop of that kind either.
    const auto commune = drop_file("commune", "c");
    turns.lines.clear();
    // The path is valid for a commune, but the kind must agree with the file name. The refusal
    // gives Continue, so a mismatched signoff cannot end the loop.
    EXPECT_EQ(process_file_drop("agent", "signoff", commune.string(), turns), FileDropOutcome::Continue);
    EXPECT_TRUE(turns.final_turns.empty());
    EXPECT_TRUE(fs::exists(commune));
}

TEST_F(ProcessFileDropTest, RoutingFailureIsLoggedAndTheTurnStillRuns) {
    // An id the router refuses makes both slices IoError.
    const fs::path path = project / ".claude" / "a.b-commune.md";
    test::write_text(path, "body");
    EXPECT_EQ(process_file_drop("a.b", "commune", path.string(), turns), FileDropOutcome::Continue);
    ASSERT_GE(turns.lines.size(), 2u);
    EXPECT_TRUE(turns.lines[0].find("live=IoError(") != std::string::npos) << turns.lines[0];
    EXPECT_TRUE(turns.lines[1].starts_with("[FILE-DROP] route failed for a.b (commune continues): live=IoError("))
        << turns.lines[1];
    // Routing and the turn are separate steps: the agent still gets the body when neither slice
    // could be written.
    EXPECT_EQ(turns.commune_turns.size(), 1u);
}

TEST_F(ProcessFileDropTest, ACommitOfTheCommuneThatFailedIsLoggedAndTheTurnStillRuns) {
    SKIP_WITHOUT_GIT();
    const fs::path refuse = home.root() / "refuse";
    test::write_text(refuse, "");
    test::write_refusing_git(home.root() / "bin", "live_context.md", refuse);
    // Puts the refusing git ahead of the system one until the test ends; it is set up to refuse
    // live_context.md.
    const test::ScopedEnv path("PATH", (home.root() / "bin").string() + ":/usr/bin:/bin");
    const auto drop = drop_file("commune", "<live-context>drop live</live-context>");
    EXPECT_EQ(process("commune", drop), FileDropOutcome::Continue);
    // Searched for anywhere in the log, since the routing and consumed lines are written around
    // it.
    EXPECT_TRUE(turns.logged("[FILE-DROP] tracked commit failed in " + to_forward_slash(agent_worktree_path("agent")) +
                             ": git failed: refused by the test (payload still on disk; the next commit there takes "
                             "it along)"))
        << ::testing::PrintToString(turns.lines);
    EXPECT_EQ(turns.commune_turns.size(), 1u);
    // The failed commit does not undo the write: the slice is on disk for a later commit to
    // include.
    EXPECT_NE(test::read_text(agent_worktree_path("agent") / "live_context.md").find("drop live"), std::string::npos);
}

}  // namespace
}  // namespace talvo
