#include "live/wrapper/wrapper_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "common/base/time_texts.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "git_support.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string UUID = "0123abcd-1111-4222-8333-444455556666";

std::int64_t seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::seconds>(a > b ? a - b : b - a).count();
}

TEST(WrapperClockTest, EpochsBecomeMonotonicPointsAndBack) {
    const std::int64_t now = unix_now_or_stop();
    // Now, the future and ages that do not fit all give the monotonic now.
    for (const std::int64_t epoch : {now, now + 10, std::int64_t{9999999999}, std::numeric_limits<std::int64_t>::min(),
                                     -(std::int64_t{1} << 62)})
        EXPECT_LE(seconds_between(epoch_to_instant(epoch), Clock::now()), 2) << epoch;
    const std::int64_t recent = now - 3600;
    EXPECT_LE(std::abs(instant_to_epoch(epoch_to_instant(recent)) - recent), 2);
    const std::int64_t two_days = now - 2 * 86400;
    EXPECT_GE(seconds_between(Clock::now(), epoch_to_instant(two_days)), 2 * 86400 - 2);
    EXPECT_LE(std::abs(instant_to_epoch(Clock::now()) - now), 2);
}

TEST(WrapperLoopPiecesTest, PulseTriggerIsALineThatBeginsWithTheWordOnceTrimmed) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"PULSE_TRIGGER (2026-01-01T00:00:00Z)\n", true},
        {"first line\n   PULSE_TRIGGER and more\n", true},
        {"\tPULSE_TRIGGER", true},
        {"x PULSE_TRIGGER\n", false},
        {R"(<EVENT type="msg" from="b">see PULSE_TRIGGER here</EVENT>)", false},
        {"pulse_trigger\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_pulse_trigger(text), expected) << text;
}

TEST(WrapperLoopPiecesTest, InnerPollArgumentsAndTheOneShotOverride) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(inner_poll_args("a-psyche", 0), (Args{"poll", "a-psyche", "listen", "--psyche", "--once"}));
    EXPECT_EQ(inner_poll_args("a-psyche", 1200),
              (Args{"poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}));

    test::TempHome home;
    WrapperState state = WrapperState::create({.self_id = "a", .period = 1200, .gen = 1, .session_name = "s"});
    state.next_pulse_override = 120;
    EXPECT_EQ(state.select_pulse_period(), 120u);
    EXPECT_FALSE(state.next_pulse_override);
    EXPECT_EQ(state.select_pulse_period(), 1200u);
    state.period = 0;
    state.next_pulse_override = 90;
    EXPECT_EQ(state.select_pulse_period(), 90u);
    EXPECT_EQ(state.select_pulse_period(), 0u);
}

class WrapperStateTest : public ::testing::Test {
protected:
    test::TempHome home;

    static WrapperState make(bool pulse = false, std::uint32_t gen = 5) {
        return WrapperState::create({.self_id = "alpha", .period = 60, .gen = gen, .session_name = "s", .pulse_psyche = pulse});
    }
    static void write_state_file(const WrapperHandoffState& state) {
        ASSERT_TRUE(write_wrapper_state("alpha-psyche", state));
    }
};

TEST_F(WrapperStateTest, ColdStateFromTheCommandLine) {
    const WrapperState s = make(true);
    EXPECT_EQ(s.psyche_id, "alpha-psyche");
    EXPECT_EQ(s.session_uuid, "");
    EXPECT_EQ(s.gen, 5u);
    EXPECT_TRUE(s.pulse_psyche);
    EXPECT_EQ(s.cli_binary, "claude");
    EXPECT_EQ(s.iteration, 0u);
    EXPECT_FALSE(s.hydrated_from_handoff);
    EXPECT_FALSE(s.live_ctx_route_in_flight);
    EXPECT_EQ(s.log_path, qel_home() / "logs" / "psyche-wrapper-alpha.log");
    EXPECT_TRUE(fs::is_directory(s.log_path.parent_path()));
}

TEST_F(WrapperStateTest, HandOffStateLoadsOnlyForASuccessor) {
    const WrapperHandoffState saved{.session_uuid = UUID, .gen = 9, .last_fresh_launch_epoch = 1000, .pulse_psyche = true};
    write_state_file(saved);
    {
        // A cold start leaves a previous wrapper's file alone and takes nothing from it.
        const WrapperState cold = make(false);
        EXPECT_FALSE(cold.hydrated_from_handoff);
        EXPECT_EQ(cold.session_uuid, "");
        EXPECT_EQ(read_wrapper_state("alpha-psyche"), saved);
    }
    test::ScopedEnv handoff("QEL_WRAPPER_HANDOFF", "1");
    const WrapperState hydrated = make(false, 2);
    EXPECT_TRUE(hydrated.hydrated_from_handoff);
    EXPECT_EQ(hydrated.session_uuid, UUID);
    EXPECT_EQ(hydrated.gen, 9u);
    EXPECT_TRUE(hydrated.pulse_psyche);
    // Republished for the readers that never delete it.
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), saved);
}

TEST_F(WrapperStateTest, MalformedHandOffStatesStartCold) {
    test::ScopedEnv handoff("QEL_WRAPPER_HANDOFF", "1");
    for (const std::string& text :
         {std::string("{not json"),
          std::string(R"({"session_uuid":"--dangerous","gen":1,"last_fresh_launch_epoch":1,"pulse_psyche":true})"),
          std::string(R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":1})")}) {
        test::write_text(wrapper_state_path("alpha-psyche"), text);
        const WrapperState s = make();
        EXPECT_FALSE(s.hydrated_from_handoff) << text;
        EXPECT_EQ(s.session_uuid, "") << text;
        EXPECT_FALSE(fs::exists(wrapper_state_path("alpha-psyche"))) << text;
    }
    // A state without the pulse member counts as off whatever the argument says.
    test::write_text(wrapper_state_path("alpha-psyche"),
                     R"({"session_uuid":")" + UUID + R"(","gen":1,"last_fresh_launch_epoch":9999999999})");
    const WrapperState s = make(true);
    EXPECT_TRUE(s.hydrated_from_handoff);
    EXPECT_FALSE(s.pulse_psyche);
    EXPECT_LE(seconds_between(s.last_fresh_launch, Clock::now()), 2);
}

TEST_F(WrapperStateTest, LogLinesAndStreamBlocks) {
    const WrapperState s = make();
    s.log("hello");
    s.log_stdio_block("[H] header:", "a\n\nb\n");
    s.log_stdio_block("[H] blank:", "  \n ");
    const std::string text = test::read_text(s.log_path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start))
        lines.push_back(text.substr(start, lf - start));
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_TRUE(lines[0].ends_with("] hello"));
    EXPECT_EQ(lines[0].size(), std::string("[00:00:00] hello").size());
    EXPECT_TRUE(lines[1].ends_with("] [H] header:"));
    EXPECT_EQ(lines[2], ">>>  a");
    EXPECT_EQ(lines[3], ">>>  ");
    EXPECT_EQ(lines[4], ">>>  b");
    EXPECT_TRUE(lines[5].ends_with("] [H] blank:"));
    EXPECT_EQ(lines[6], ">>>  (empty)");

    // A log whose folder is gone loses its lines quietly.
    WrapperState lost = make();
    lost.log_path = qel_home() / "missing" / "x.log";
    lost.log("dropped");
    lost.log_stdio_block("h", "b");
    EXPECT_FALSE(fs::exists(lost.log_path));
}

TEST_F(WrapperStateTest, DrainDiscardsOnlyRawSignoffEnvelopes) {
    const WrapperState s = make();
    const fs::path root = talvery_dir();
    const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">x</EVENT>)";
    s.drain_stale_init_signoffs();
    EXPECT_FALSE(fs::exists(s.log_path));  // an empty spool logs nothing
    for (const std::string& body : {std::string(R"(<EVENT type="echo_commune" from="a">e</EVENT>)"), signoff,
                                    std::string(R"(<EVENT type="msg" from="b">&lt;EVENT type="init_signoff"&gt;</EVENT>)"),
                                    signoff, std::string("plain")})
        ASSERT_TRUE(spool_message("alpha-psyche", "alpha", body, root));
    s.drain_stale_init_signoffs();
    auto rows = peek_all("alpha-psyche", root);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (const auto& row : *rows) EXPECT_NE(row.body, signoff);
    EXPECT_NE(test::read_text(s.log_path).find("discarded 2 stale INIT_SIGNOFF(s) from spool for alpha-psyche"),
              std::string::npos);
}

TEST_F(WrapperStateTest, CleanupTakesThePerchesDownAndItsOwnPidFileOnly) {
    const WrapperState s = make();
    const fs::path nested = nested_perch_dir("alpha", "alpha-psyche");
    for (const fs::path& perch : {perch_dir("alpha"), nested, perch_dir("alpha-psyche")}) {
        test::write_text(perch / "info.json", "{}");
        test::write_text(perch / "ready", "");
    }
    const fs::path pid_file = talvery_dir() / ".psyche-wrapper-alpha.pid";
    test::write_text(pid_file, "1\n");
    s.cleanup();
    for (const fs::path& perch : {perch_dir("alpha"), nested, perch_dir("alpha-psyche")}) {
        EXPECT_FALSE(fs::exists(perch / "ready")) << perch;
        EXPECT_TRUE(fs::exists(perch / "info.json")) << perch;
    }
    EXPECT_TRUE(fs::exists(pid_file));  // another process's
    test::write_text(pid_file, std::to_string(::getpid()) + "\n");
    s.cleanup();
    EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(WrapperStateTest, StartMarksTheNestedPsycheOnlineKeepingOtherMembers) {
    const WrapperState s = make();
    const fs::path info = info_file_at(nested_perch_dir("alpha", "alpha-psyche"));
    test::write_text(info, R"({"id":"alpha-psyche","pid":"BUSY","extra":[1]})");
    s.mark_psyche_online();
    EXPECT_EQ(test::read_text(info), R"({"id":"alpha-psyche","pid":)" + std::to_string(::getpid()) + R"(,"extra":[1]})");
}

}  // namespace
}  // namespace talvo
