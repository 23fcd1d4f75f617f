/*
 * Tests how a wrapper notices that its Self has gone and what it does then. A test writes the
 * Self's info.json and ready file into a temporary home, calls the function under test and reads
 * the effects back. check_orphan joins the smaller steps: liveness, session id, echo commune,
 * grace period, second liveness test, sign-off. Its effects show in the collected log lines, the
 * fake program's recorded calls and the messages waiting for agent-psyche.
 */
#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>

#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "fake_claude.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view UUID = "12345678-1234-1234-1234-123456789012";

class OrphanTest : public ::testing::Test {
protected:
    // Writes the record but no ready file, so a test that wants a live Self must call self_ready
    // as well. The 1 passed to create is a placeholder: the pid is replaced straight after, which
    // lets a test record BUSY.
    void self_info(std::optional<std::uint32_t> parent_pid, PidValue pid, const std::string& session = std::string(UUID)) {
        auto info = PerchRecord::create("agent", "live", 1, session, PerchState::Live, parent_pid, std::nullopt);
        info.pid = std::move(pid);
        test::write_text(info_file("agent"), perch_record_text(info));
    }
    void self_ready() { test::write_text(ready_file("agent"), ""); }
    // The returned callable holds this fixture's address, so it must not outlive the test. Each
    // view is copied, because the text behind it may be gone after the call.
    LogLine logger() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // The echo commune's stand-in, the fake model program: it records its call and replies "out"
    // and "err-text" with exit status 3.
    void echo_stand_in() {
        fake.script("default", "out", "out\n");
        fake.script("default", "err", "err-text\n");
        fake.script("default", "exit", "3");
    }

    test::TempHome home;
    test::FakeClaude fake;
    // Must stay below fake: members are initialized in declaration order, and this one asks fake
    // for its folder.
    test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", fake.dir().string()};
    WrapperIdentity wrapper{"agent", "agent-psyche", test::FakeClaude::bin_dir() / test::exe_name("claude")};
    std::vector<std::string> lines;
};

TEST_F(OrphanTest, LivenessOfTheSelf) {
    const std::uint32_t live = static_cast<std::uint32_t>(current_pid());
    const auto dead = static_cast<std::uint32_t>(test::ended_pid());
    struct Case {
        const char* what;
        bool ready;
        std::optional<std::uint32_t> parent_pid;
        std::optional<PidValue> pid;  // none: no info.json
        bool alive;
    };
    // Without the ready file the Self is dead whatever the record says. A recorded parent pid then
    // settles it alone: a dead parent outweighs a live pid, and a live parent outweighs a dead
    // one. The record's own pid counts only when no parent is given; BUSY or a missing record
    // counts as alive.
    const std::vector<Case> cases = {
        {"no ready", false, live, PidValue::number(live), false},
        {"dead parent, live pid", true, dead, PidValue::number(live), false},
        {"live parent, dead pid", true, live, PidValue::number(dead), true},
        {"no parent, live pid", true, std::nullopt, PidValue::number(live), true},
        {"no parent, dead pid", true, std::nullopt, PidValue::number(dead), false},
        {"no parent, BUSY", true, std::nullopt, PidValue::busy(), true},
        {"no info.json", true, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Clears the previous case's files; otherwise its ready file or record would answer for a
        // case that writes none.
        fs::remove_all(perch_dir("agent"));
        if (c.ready) self_ready();
        if (c.pid) self_info(c.parent_pid, *c.pid);
        EXPECT_EQ(self_is_alive("agent"), c.alive) << c.what;
    }
    self_ready();
    test::write_text(info_file("agent"), "{not json");
    EXPECT_TRUE(self_is_alive("agent")) << "unreadable info.json";
}

TEST_F(OrphanTest, SessionIdFromTheFlatRecord) {
    EXPECT_EQ(read_self_session_uuid_from_info("agent"), std::nullopt);
    self_info(std::nullopt, PidValue::busy(), "");
    EXPECT_EQ(read_self_session_uuid_from_info("agent"), std::nullopt);
    // The reader hands back text that is not a uuid unchanged; check_orphan is what refuses it, as
    // a later test shows.
    self_info(std::nullopt, PidValue::busy(), "--forward-to-self");
    EXPECT_EQ(read_self_session_uuid_from_info("agent"), "--forward-to-self");
}

TEST_F(OrphanTest, FireArgumentsKeepForceSecond) {
    EXPECT_EQ(build_orphan_fire_args("u", "s", "p"), (std::vector<std::string>{"_echo-commune", "--force", "u", "s", "p"}));
    EXPECT_EQ(build_orphan_fire_args("--forward-to-self", "s", "p")[1], "--force");
}

TEST_F(OrphanTest, DispatchCountsTheStreamsOrReportsTheStart) {
    echo_stand_in();
    const auto ran = dispatch_orphan_fire(wrapper.exe, {"a", "b"});
    const auto* captured = std::get_if<DispatchOutcome::Captured>(&ran.value);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->exit_code, 3);
    // Newlines count: "out" and its newline are 4 bytes, "err-text" and its newline 9.
    EXPECT_EQ(captured->stdout_bytes, 4u);
    EXPECT_EQ(captured->stderr_bytes, 9u);

    const test::TempDir bin;
    const auto missing = dispatch_orphan_fire(bin.path() / "missing", {});
    ASSERT_TRUE(std::holds_alternative<DispatchOutcome::SpawnFailed>(missing.value));
    EXPECT_FALSE(std::get<DispatchOutcome::SpawnFailed>(missing.value).error.empty());
}

// Started on its own, so that what ends the wrapper's group leaves it running (its Windows
// counterpart, out of the job, is in the platform suite).
TEST_F(OrphanTest, TheEchoCommuneRunsInASessionOfItsOwn) {
    SKIP_ON_WINDOWS("the job it leaves there is checked in the platform suite");
    // Field 6 of a Linux stat line is the session id. A session's leader has that same number as
    // its pid, so the shell exits with 0 only when it leads its own session. Inside the command
    // substitution $$ still names the outer shell.
    const auto ran = dispatch_orphan_fire("/bin/sh", {"-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ]"});
    const auto* captured = std::get_if<DispatchOutcome::Captured>(&ran.value);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->exit_code, 0) << "not the leader of a session of its own";
}

TEST_F(OrphanTest, LiveSelfCausesNothing) {
    echo_stand_in();
    self_ready();
    self_info(static_cast<std::uint32_t>(current_pid()), PidValue::busy());
    EXPECT_FALSE(check_orphan(wrapper, logger(), 0ms));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(OrphanTest, GoneSelfGetsTheEchoCommuneThenTheSignoff) {
    echo_stand_in();
    // No ready file is written for the Self, and that alone makes it gone.
    self_info(std::nullopt, PidValue::busy());
    test::write_text(ready_file_at(nested_perch_dir("agent", "agent-psyche")), "");
    EXPECT_TRUE(check_orphan(wrapper, logger(), 0ms));
    // Comparing the whole list checks the order too: the commune has ended before the grace period
    // begins, and its exit status 3 does not hold back the sign-off.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
                         "[ECHO-FIRE] orphan-path: exit=3 stdout_bytes=4 stderr_bytes=9",
                         "Self parent session is gone (orphan detected via parent_pid), entering grace period before "
                         "INIT_SIGNOFF",
                         "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF",
                     }));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"_echo-commune", "--force", std::string(UUID), "agent", "agent-psyche"}));
    const auto rows = peek_all("agent-psyche", talvery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0].body.starts_with(R"(<EVENT type="init_signoff" timestamp=")")) << (*rows)[0].body;
    EXPECT_EQ((*rows)[0].body.find("FINAL COMMUNE:"), std::string::npos);
}

TEST_F(OrphanTest, SessionIdsThatCannotBeNamedSkipTheEchoCommune) {
    echo_stand_in();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune"},
        {"--forward-to-self", "[ECHO-FIRE] orphan-path: Self session id is not a uuid; skipping echo-commune"},
    };
    for (const auto& [session, line] : cases) {
        lines.clear();
        self_info(std::nullopt, PidValue::busy(), session);
        EXPECT_TRUE(check_orphan(wrapper, logger(), 0ms));
        // One skip line replaces the two commune lines of a full run, so four lines become three.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], line);
    }
    EXPECT_TRUE(fake.calls().empty());
    // Without a ready nested Psyche perch nothing is delivered.
    const auto rows = peek_all("agent-psyche", talvery_dir());
    EXPECT_TRUE(!rows || rows->empty());
}

TEST_F(OrphanTest, SelfBackWithinTheGraceIsNotSignedOff) {
    // The Self's perch comes back while the echo commune runs, before the second test: the stand-in
    // writes the ready file into its working folder, the perch directory.
    echo_stand_in();
    fake.files_into("default", fs::relative(ready_file("agent"), talvery_dir()), "");
    fs::create_directories(talvery_dir());
    const test::InFolder in_talvery(talvery_dir());
    self_info(std::nullopt, PidValue::busy());
    // The Psyche's perch is ready, so the missing message below is due to the recovery and not to
    // an absent receiver.
    test::write_text(ready_file_at(nested_perch_dir("agent", "agent-psyche")), "");
    EXPECT_FALSE(check_orphan(wrapper, logger(), 0ms));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Self parent recovered during grace period, continuing normally");
    const auto rows = peek_all("agent-psyche", talvery_dir());
    EXPECT_TRUE(!rows || rows->empty());
}

}  // namespace
}  // namespace talvo
