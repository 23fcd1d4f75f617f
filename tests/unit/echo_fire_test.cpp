/*
 * Checks the gate that uses the age of a sentinel file to decide when an `_echo-commune` process
 * is started. No sentinel means nothing happens, a fresh one only shortens the wait until the next
 * look, and an old one starts the process and is consumed. The pure parts, argument list, pulse
 * floor and decision values, come first, then the age reading, then the whole gate against a fake
 * program that records its arguments. Ages are made exact by a pinned clock, or by a file system
 * without creation times, where the modification time can be set freely.
 */
#include "live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/clock.hpp"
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

// Moves only the modification time, measured by the file system's real clock and not by a pinned
// one; a creation time stays as it was.
void age_by(const fs::path& file, std::chrono::seconds age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// The instant a sentinel's age counts from: its creation time where the file system keeps one.
WallTime counted_from(const fs::path& file) {
    const auto times = file_times(file);
    // Throws when neither time can be read, so that a test stops there instead of pinning its
    // clock to a meaningless instant.
    if (!times || !(times->birth || times->modified)) throw std::runtime_error("no times of " + file.string());
    return times->birth ? *times->birth : *times->modified;
}

// The fake model program, which records each call's arguments below FAKE_CLAUDE_DIR.
fs::path fake_program() { return test::FakeClaude::bin_dir() / test::exe_name("claude"); }

// The arguments of the fake's one call, once that call has ended.
std::optional<std::vector<std::string>> wait_for_one_call(const test::FakeClaude& fake) {
    // Waits for `done` and not just for the call to appear, since the started process runs on its
    // own and may still be writing its record. A second call makes the condition false, so an
    // extra start ends in nullopt.
    if (!test::wait_until([&] {
            const auto calls = fake.calls();
            return calls.size() == 1 && calls[0].done;
        }))
        return std::nullopt;
    return fake.calls()[0].argv;
}

TEST(EchoFireTest, ArgumentListKeepsTheOptionsFirst) {
    struct Case {
        EchoForce force;
        ForwardToSelf forward;
        std::vector<std::string> expected;
    };
    // The three positional values keep their order, session id, self, psyche, after whatever
    // options apply; --force comes before --forward-to-self when both are given.
    const std::vector<Case> cases = {
        {EchoForce::yes, ForwardToSelf::yes, {"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"}},
        {EchoForce::yes, ForwardToSelf::no, {"_echo-commune", "--force", "u", "s", "p"}},
        {EchoForce::no, ForwardToSelf::yes, {"_echo-commune", "--forward-to-self", "u", "s", "p"}},
        {EchoForce::no, ForwardToSelf::no, {"_echo-commune", "u", "s", "p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_inner_argv("u", "s", "p", c.force, c.forward), c.expected);
}

TEST(EchoFireTest, ShortPulseHasAFloorOfOneMinute) {
    // Values below 60 are raised to 60 and the rest pass unchanged; 59, 60 and 61 pin the edge.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 60}, {30, 60}, {59, 60}, {60, 60}, {61, 61}, {500, 500}};
    for (const auto& [in, out] : cases) EXPECT_EQ(clamp_short_pulse(in), out) << in;
}

TEST(EchoFireTest, OverrideIsTheTimeLeftForAFreshSentinelOnly) {
    // The override is what is left of 900 s, with the one-minute floor applied: an age of 600
    // leaves 300, while 899 leaves 1, which is raised to 60.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ages = {{14 * 60, 60}, {10 * 60, 300}, {899, 60}, {0, 900}};
    for (const auto& [age, override_secs] : ages)
        EXPECT_EQ(pulse_override_for(EchoFireDecision::skip_sentinel_fresh(AgeSeconds{900 - age})), override_secs) << age;
    // Firing and having no sentinel give no override, so the caller keeps its normal pulse.
    EXPECT_EQ(pulse_override_for(EchoFireDecision::fire()), std::nullopt);
    EXPECT_EQ(pulse_override_for(EchoFireDecision::skip_no_sentinel()), std::nullopt);
}

TEST(EchoFireTest, DecisionsCompareTheirRemainingTimeOnlyWhenFresh) {
    EXPECT_EQ(EchoFireDecision::skip_sentinel_fresh(AgeSeconds{5}), EchoFireDecision::skip_sentinel_fresh(AgeSeconds{5}));
    EXPECT_NE(EchoFireDecision::skip_sentinel_fresh(AgeSeconds{5}), EchoFireDecision::skip_sentinel_fresh(AgeSeconds{6}));
    EXPECT_NE(EchoFireDecision::fire(), EchoFireDecision::skip_no_sentinel());
}

class EchoFireSentinelTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path sentinel = home.root() / "psyche" / ".more-done";
};

TEST_F(EchoFireSentinelTest, NoSentinelSkipsWhateverTheWindow) {
    // A window of zero fires for any sentinel that exists, so a missing file must be recognised
    // before the window is looked at.
    EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{0}), EchoFireDecision::skip_no_sentinel());
    EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{900}), EchoFireDecision::skip_no_sentinel());
    EXPECT_NE(echo_fire_decision(sentinel, AgeSeconds{0}), EchoFireDecision::fire());
    EXPECT_EQ(sentinel_age(sentinel), std::nullopt);
}

// Each sentinel is looked at 3 s after it was made, by a pinned clock.
TEST_F(EchoFireSentinelTest, FreshSentinelWaitsAndWindowZeroFires) {
    test::write_text(sentinel, "");
    {
        const ScopedClock clock(counted_from(sentinel) + 3s);
        EXPECT_EQ(sentinel_age(sentinel), AgeSeconds{3});
        // At an age of 3 s, 900 - 3 = 897 s remain. With a window of zero the same age is already
        // past it, and the decision is to fire.
        EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{900}),
                  EchoFireDecision::skip_sentinel_fresh(AgeSeconds{897}));
        EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{0}), EchoFireDecision::fire());
    }

    fs::remove(sentinel);
    test::write_text(sentinel, "");
    // The replaced file has times of its own, so the instant is read from it again and not reused
    // from the first half.
    const ScopedClock clock(counted_from(sentinel) + 3s);
    EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{900}),
              EchoFireDecision::skip_sentinel_fresh(AgeSeconds{897}));
    EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{0}), EchoFireDecision::fire());
}

// Where the file system keeps creation times, the idle hook's rewrite (and its modification time)
// does not make the sentinel older or younger.
TEST_F(EchoFireSentinelTest, RewriteKeepsTheAgeWhereCreationTimesAreKept) {
    test::write_text(sentinel, "");
    if (!test::keeps_creation_times(sentinel.parent_path())) GTEST_SKIP() << "this file system keeps no creation time";
    // Read before the rewrites. Going by the modification time the file would then look 1000 s old
    // and fire, so an age of 3 s can only come from the creation time.
    const WallTime made = counted_from(sentinel);
    age_by(sentinel, 1000s);
    test::write_text(sentinel, "");
    age_by(sentinel, 1000s);
    // Looked at 3 s after it was first made, by a pinned clock.
    const ScopedClock clock(made + 3s);
    EXPECT_EQ(sentinel_age(sentinel), AgeSeconds{3});
    EXPECT_EQ(echo_fire_decision(sentinel, AgeSeconds{900}).kind, EchoFireDecision::Kind::SkipSentinelFresh);
}

// Repeats the age check on a mounted file system that records no creation time. The skip has to
// happen in SetUp, since that is what keeps the test body from running.
class EchoFireNoBirthTest : public EchoFireSentinelTest {
protected:
    void SetUp() override {
        if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system without creation times here";
        ASSERT_FALSE(file_times(touch()) ->birth);
    }
    fs::path touch() {
        test::write_text(sentinel, "");
        return sentinel;
    }
    // The base class is constructed first, so `sentinel` already has its value when its parent
    // folder is used as the mount point. The mount is in place before SetUp writes the first file.
    test::NoBirthTimeMount mount{sentinel.parent_path()};
};

// The files are dated by a pinned clock, which then reads their ages exactly.
TEST_F(EchoFireNoBirthTest, ModificationTimeGivesTheAgeWithoutCreationTime) {
    const ScopedClock clock(now());
    test::age_file(touch(), 1000s);
    EXPECT_EQ(sentinel_age(sentinel), AgeSeconds{1000});
    // The window is 900 s here: an age of 1000 is past it, and the 600 below leaves 300.
    EXPECT_EQ(echo_fire_decision(sentinel, ECHO_COMMUNE_WINDOW), EchoFireDecision::fire());

    test::age_file(touch(), 600s);
    EXPECT_EQ(echo_fire_decision(sentinel, ECHO_COMMUNE_WINDOW),
              EchoFireDecision::skip_sentinel_fresh(AgeSeconds{300}));
}

class EchoFireGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!folder.ready()) GTEST_SKIP() << "cannot mount a file system without creation times here";
    }
    // Writes the self's perch record, which is where the gate looks up the session id to pass on.
    void self_session(const std::string& session) {
        test::write_text(info_file("agent"), perch_record_text(PerchRecord::create("agent", "live", 4242, session,
                                                                              PerchState::Live, std::nullopt,
                                                                              std::nullopt)));
    }
    // The content is irrelevant, only the date matters. A negative `age` puts the date into the
    // future.
    void sentinel_aged(std::chrono::seconds age) {
        test::write_text(sentinel, "");
        test::age_file(sentinel, age);
    }
    std::optional<std::uint64_t> gate() {
        return fire_echo_commune_if_due(wrapper, [this](std::string_view line) { lines.emplace_back(line); });
    }

    // The order of these members matters: `fake` must exist before its folder is exported, `home`
    // before the sentinel path is worked out, and the sentinel path before `folder` is set up on
    // its parent.
    test::TempHome home;
    test::TempDir bin;
    test::FakeClaude fake;
    test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", fake.dir().string()};
    WrapperIdentity wrapper{"agent", "agent-psyche", fake_program()};
    fs::path sentinel = more_done_path("agent-psyche");
    test::AgeableFolder folder{sentinel.parent_path()};
    std::vector<std::string> lines;
};

TEST_F(EchoFireGateTest, OldSentinelStartsOneEchoCommuneAndIsConsumed) {
    self_session(std::string(UUID));
    sentinel_aged(1000s);
    // A start returns no override, just like having nothing to do; only the log line and the
    // missing sentinel show that something was started.
    EXPECT_EQ(gate(), std::nullopt);
    EXPECT_FALSE(fs::exists(sentinel));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ECHO-FIRE] spawned _echo-commune pid=")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(fmt::format(" session={}", UUID))) << lines[0];
    EXPECT_EQ(wait_for_one_call(fake), (std::vector<std::string>{"_echo-commune", std::string(UUID), "agent", "agent-psyche"}));

    lines.clear();
    // The sentinel was the only trigger, so with it gone a second look does nothing and logs
    // nothing. This is what limits one sentinel to one start.
    EXPECT_EQ(gate(), std::nullopt);
    EXPECT_TRUE(lines.empty());
}

TEST_F(EchoFireGateTest, SentinelDatedInTheFutureFiresAtOnce) {
    self_session(std::string(UUID));
    sentinel_aged(-3600s);
    // Ages are unsigned, so a date an hour ahead can't be a negative age. It is reported as the
    // largest value instead, which is past any window and keeps a wrong clock from holding the
    // sentinel back for long.
    EXPECT_EQ(sentinel_age(sentinel), AgeSeconds{std::numeric_limits<std::uint64_t>::max()});
    EXPECT_EQ(echo_fire_decision(sentinel, ECHO_COMMUNE_WINDOW), EchoFireDecision::fire());
    EXPECT_EQ(gate(), std::nullopt);
    EXPECT_FALSE(fs::exists(sentinel));
    EXPECT_TRUE(wait_for_one_call(fake));
}

TEST_F(EchoFireGateTest, YoungerSentinelShortensTheNextPoll) {
    self_session(std::string(UUID));
    // Dated and looked at by a pinned clock.
    const ScopedClock clock(now());
    sentinel_aged(600s);
    EXPECT_EQ(gate(), 300u);
    sentinel_aged(899s);
    // One second is left of the window, but the floor of a minute applies here as well.
    EXPECT_EQ(gate(), 60u);
    // A sentinel that is still waiting must survive the look, or it could never come due.
    EXPECT_TRUE(fs::exists(sentinel));
    EXPECT_TRUE(lines.empty());
}

TEST_F(EchoFireGateTest, SessionIdThatIsNoUuidStartsNothingAndDropsTheSentinel) {
    // The first two values would be read as options if they reached the child's command line, and
    // the third is an empty id.
    for (const std::string session : {"--forward-to-self", "-h", ""}) {
        self_session(session);
        sentinel_aged(1000s);
        lines.clear();
        EXPECT_EQ(gate(), std::nullopt);
        // The sentinel goes although nothing was started: it is already past its window, so
        // keeping it would bring the gate back to the same refusal on each look.
        EXPECT_FALSE(fs::exists(sentinel)) << session;
        EXPECT_EQ(lines, std::vector<std::string>{"[ECHO-FIRE] cadence: no usable Self session id; sentinel dropped"});
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(EchoFireGateTest, StartThatFailsKeepsTheSentinelForTheNextTurn) {
    self_session(std::string(UUID));
    sentinel_aged(1000s);
    // Points at a file that doesn't exist, so that the start itself fails after the session id has
    // been accepted.
    wrapper.exe = bin.path() / "missing";
    EXPECT_EQ(gate(), std::nullopt);
    // Unlike an unusable session id, a failed start may work next time, so the sentinel stays and
    // the next look tries again.
    EXPECT_TRUE(fs::exists(sentinel));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ECHO-FIRE] spawn FAILED: ")) << lines[0];
}

TEST(EchoFireForceTest, ForcedStartLogsItsTripleAndPassesForce) {
    test::TempHome home;
    test::FakeClaude fake;
    test::ScopedEnv fake_dir{"FAKE_CLAUDE_DIR", fake.dir().string()};
    const WrapperIdentity wrapper{"agent", "agent-psyche", fake_program()};
    std::vector<std::string> lines;
    // A forced start takes the session id from its caller and needs neither a sentinel nor a perch
    // record, so neither is set up here.
    fire_echo_commune_force(wrapper, [&](std::string_view line) { lines.emplace_back(line); }, UUID, true, "clear");
    ASSERT_EQ(lines.size(), 2u);
    // The first line names session, forwarding and source, so the log ties the start to what
    // caused it.
    EXPECT_EQ(lines[0], fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self=true "
                                    "source=clear",
                                    UUID));
    EXPECT_EQ(wait_for_one_call(fake), (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self",
                                                                 std::string(UUID), "agent", "agent-psyche"}));
}

}  // namespace
}  // namespace talvo
