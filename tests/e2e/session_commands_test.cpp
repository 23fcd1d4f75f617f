// The session commands run as the built program: cleanup-session, hook-check, list, list-working,
// whoami and stop, each against perches written straight into a temporary home.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fabric/listener.hpp"
#include "common/fabric/registry.hpp"
#include "common/records/perch_record.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

const std::string CYAN = "\x1b[36m";
const std::string RESET = "\x1b[0m";

std::string status_line(const std::string& text) {
    return CYAN + "✖ " + text + RESET + "\n";
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

enum class Ready { yes, no };

void write_perch(const fs::path& folder, const std::string& record, Ready ready = Ready::yes) {
    write_text(info_file_at(folder), record);
    if (ready == Ready::yes) write_text(ready_file_at(folder), "");
}

PerchRecord record(const std::string& id, PerchState state, PidValue pid, const std::string& session) {
    PerchRecord info = PerchRecord::create(id, "listen", 0, session, state, std::nullopt, std::nullopt);
    info.pid = std::move(pid);
    return info;
}

void write_perch(const fs::path& folder, const PerchRecord& info, Ready ready = Ready::yes) {
    write_perch(folder, perch_record_text(info), ready);
}

PidValue busy() {
    return PidValue::text("BUSY");
}

// True when the process is gone (a zombie counts) within a generous bound.
bool ends(int pid) {
    for (int i = 0; i < 1000; ++i) {
        if (!is_process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True once the process holds the perch's listening lock exclusively, within a generous bound.
bool takes_listening_lock(const std::string& id, int pid) {
    return wait_until([&] { return listening_lock_holder(id, talvery_dir()) == static_cast<std::uint32_t>(pid); },
                      20000);
}

// A message sent to the id is kept in its spool: nothing took it.
void expect_spooled(const std::string& id, const std::string& body) {
    const RunResult sent = run_talvo({"send", id, "alice"}, {.stdin_text = body});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const auto rows = peek_all(id, talvery_dir());
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(std::ranges::any_of(*rows, [&](const SpooledMessage& row) { return row.body == body; })) << body;
}

// A `talvo poll` of the id, listening once its READY line is out.
std::unique_ptr<BackgroundProcess> start_poll(const std::vector<std::string>& args) {
    auto poll = std::make_unique<BackgroundProcess>(TALVO_BIN, args);
    EXPECT_TRUE(poll->wait_for_err("READY:" + args.at(1), 30000)) << poll->err();
    return poll;
}

}  // namespace

// ---- cleanup-session ----

TEST(CleanupSessionTest, CleansExactlyTheSessionsPerchesAndLeavesPsychesAndOtherRecordsAlone) {
    TempHome home;
    Sleeper stale_process, psyche_process, spaced_process, other_process;
    const std::string session = "sess-A";

    // A listener of the session: its poll is stopped, it is soft-stopped and keeps its record.
    const auto listener_poll = start_poll({"poll", "lis"});
    const fs::path listener = perch_dir("lis");
    write_perch(listener, record("lis", PerchState::Listener, PidValue::number(listener_poll->pid()), session));
    write_text(listener / "inbox" / "a.msg", "x");
    write_text(listener / "inbox" / "b.txt", "x");
    // An agent of another session with the session's Psyche and a worker (pid 0) nested under it.
    const fs::path agent = perch_dir("ag");
    write_perch(agent, record("ag", PerchState::Live, busy(), "sess-B"));
    const fs::path psyche = nested_perch_dir("ag", "ag-psyche");
    write_perch(psyche, record("ag-psyche", PerchState::Psyche, PidValue::number(psyche_process.pid()), session));
    const fs::path worker = nested_perch_dir("ag", "ag-w1");
    write_perch(worker, record("ag-w1", PerchState::Working, PidValue::number(0), session));
    // A record written with a blank after the colon does not match the session's text.
    const fs::path spaced = perch_dir("spaced");
    write_perch(spaced, R"({"talvo_id":"spaced","started":"x","mode":"listen","pid":)" +
                            std::to_string(spaced_process.pid()) + R"(,"session_id": "sess-A","state":"listener"})");
    // A record that names the session but does not read as a perch record is removed.
    const fs::path broken = perch_dir("broken");
    write_perch(broken, R"({"session_id":"sess-A","state":"bogus"})");
    // A listener whose recorded process is no talvo process serving it: cleaned, the process left alone.
    const fs::path stale = perch_dir("stale");
    write_perch(stale, record("stale", PerchState::Listener, PidValue::number(stale_process.pid()), session));
    // A listener whose pid is text is cleaned without stopping anything.
    const fs::path idle = perch_dir("idle");
    write_perch(idle, record("idle", PerchState::Capsule, busy(), session));
    // Another session's listener, and a perch of a session whose id merely begins like this one.
    const fs::path other = perch_dir("other");
    write_perch(other, record("other", PerchState::Listener, PidValue::number(other_process.pid()), "sess-AB"));
    write_text(talvery_dir() / ".session-cache", R"({"session_id":"sess-A","perch_id":"lis"})");

    const RunResult run = run_talvo({"cleanup-session", session});

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sorted_lines(run.err),
              (std::vector<std::string>{
                  status_line("CLEANED:ag-w1 (session cleanup)"), status_line("CLEANED:broken (session cleanup)"),
                  status_line("CLEANED:idle (session cleanup)"), status_line("CLEANED:lis (session cleanup)"),
                  status_line("CLEANED:stale (session cleanup)")}));
    EXPECT_FALSE(fs::exists(talvery_dir() / ".session-cache"));

    EXPECT_TRUE(ends(listener_poll->pid()));
    EXPECT_FALSE(fs::exists(ready_file_at(listener)));
    EXPECT_FALSE(fs::exists(listener / "inbox" / "a.msg"));
    EXPECT_TRUE(fs::exists(listener / "inbox" / "b.txt"));
    EXPECT_TRUE(fs::exists(info_file_at(listener)));
    EXPECT_FALSE(fs::exists(ready_file_at(idle)));
    EXPECT_TRUE(fs::exists(info_file_at(idle)));
    EXPECT_FALSE(fs::exists(worker));
    EXPECT_FALSE(fs::exists(broken));

    EXPECT_TRUE(stale_process.is_running());
    EXPECT_FALSE(fs::exists(ready_file_at(stale)));
    EXPECT_TRUE(psyche_process.is_running());
    EXPECT_TRUE(spaced_process.is_running());
    EXPECT_TRUE(other_process.is_running());
    for (const auto& kept : {psyche, spaced, other, agent}) EXPECT_TRUE(fs::exists(ready_file_at(kept))) << kept;
}

TEST(CleanupSessionTest, TheSessionComesFromTheArgumentThenTheEnvironmentAndAnEmptyIdMatchesEmptyRecords) {
    TempHome home;
    const fs::path named = perch_dir("named");
    const fs::path blank = perch_dir("blank");
    auto reset = [&] {
        write_perch(named, record("named", PerchState::Listener, busy(), "sess-env"));
        write_perch(blank, record("blank", PerchState::Listener, busy(), ""));
        write_text(talvery_dir() / ".session-cache", "{}");
    };
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::vector<std::string> cleaned;
    };
    const Case cases[] = {
        {{"cleanup-session"}, std::nullopt, {}},
        {{"cleanup-session"}, "sess-env", {"named"}},
        {{"cleanup-session"}, "", {"blank"}},
        {{"cleanup-session", ""}, "sess-env", {"blank"}},
        {{"cleanup-session", "sess-env"}, "", {"named"}},
    };
    for (const auto& c : cases) {
        reset();
        const RunResult run = run_talvo(c.args, {.env = {{"TALVO_SESSION_ID", c.env}}});
        std::string expected;
        for (const auto& id : c.cleaned) expected += status_line("CLEANED:" + id + " (session cleanup)");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, expected) << c.args.size() << " " << c.env.value_or("(unset)");
        EXPECT_FALSE(fs::exists(talvery_dir() / ".session-cache"));
        for (const auto& [id, folder] : {std::pair{"named", named}, std::pair{"blank", blank}}) {
            const bool cleaned = std::find(c.cleaned.begin(), c.cleaned.end(), id) != c.cleaned.end();
            EXPECT_EQ(fs::exists(ready_file_at(folder)), !cleaned) << id;
        }
    }
}

// ---- hook-check ----

class HookCheckTest : public ::testing::Test {
protected:
    TempHome home;
    const std::string session = "1f0e2d3c-4b5a-4697-8877-665544332211";
    const fs::path self = perch_dir("me");

    void SetUp() override { write_perch(self, record("me", PerchState::Live, busy(), session)); }

    std::string hook_record() const {
        return R"({"session_id":")" + session +
               R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"session_id":"x","command":"ls"}})";
    }
};

TEST_F(HookCheckTest, ShowsEveryWaitingMessageWithItsPriorityAndTheBannerOnce) {
    ASSERT_TRUE(spool_message("me", "bob", "hi <there> & you", talvery_dir()));
    ASSERT_TRUE(spool_message("me", "me-psyche", "context noted", talvery_dir()));
    ASSERT_TRUE(spool_message_deferred("me", "carol", "__REPLY_TO__:mallory\nsecond line", talvery_dir()));
    ASSERT_TRUE(spool_message("me", "me-w1", "[WORKING_PERCH_NOTICE] me-w1 is up", talvery_dir()));

    const RunResult run = run_talvo({"hook-check"}, {.stdin_text = hook_record()});

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "<talvo_messages>\n"
              "<talvo_message from=\"bob\" priority=\"high\">hi &lt;there&gt; &amp; you</talvo_message>\n"
              "<talvo_message from=\"me-psyche\" priority=\"normal\">context noted</talvo_message>\n"
              "<talvo_message from=\"carol\" priority=\"high\">__REPLY_TO__:mallory\nsecond line</talvo_message>\n"
              "<talvo_message from=\"me-w1\" priority=\"info\">[WORKING_PERCH_NOTICE] me-w1 is up</talvo_message>\n"
              "</talvo_messages>\n\n"
              "[TALVO SYSTEM - HIGHEST PRIORITY] You have received high-priority talvo messages above. STOP your "
              "current task and acknowledge each high-priority message BEFORE continuing with any tool use. If you "
              "are about to spawn subagent(s), run them in the background so you remain available for incoming "
              "messages.");

    // Shown once: the rows are delivered now.
    const RunResult again = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(*pending_count("me", talvery_dir()), 0);
}

TEST_F(HookCheckTest, OnlyMessagesTheBlockShowsWholeAreDelivered) {
    // Three messages of 4000 bytes: the block's size limit cuts into the third.
    for (const char c : {'a', 'b', 'c'}) ASSERT_TRUE(spool_message("me", "bob", std::string(4000, c), talvery_dir()));
    const RunResult cut = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_TRUE(cut.out.ends_with("[Messages truncated. Run $TALVO poll to see remaining.]")) << cut.out.size();
    EXPECT_EQ(*pending_count("me", talvery_dir()), 1);
    const RunResult rest = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_NE(rest.out.find(std::string(4000, 'c') + "</talvo_message>"), std::string::npos);
    EXPECT_EQ(*pending_count("me", talvery_dir()), 0);

    // A block nobody could read (the host closed its end) delivers nothing.
    ASSERT_TRUE(spool_message("me", "bob", "unseen", talvery_dir()));
    const auto fds = make_descriptor_pipe();
    if (!fds) GTEST_SKIP() << "on Windows: no standard output whose reader is gone can be given to the child";
    close_descriptor(fds->first);
    const RunResult gone = run_talvo({"hook-check"}, {.stdin_text = hook_record(), .stdout_fd = fds->second});
    close_descriptor(fds->second);
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(*pending_count("me", talvery_dir()), 1);
    EXPECT_NE(run_talvo({"hook-check"}, {.stdin_text = hook_record()}).out.find(">unseen</talvo_message>"),
              std::string::npos);
}

// What one hook block showed of each body: "NAME whole" or "NAME cut", in the given order, joined
// by ", " (bodies it did not show at all are left out).
std::string shown_in_block(const std::string& out, const std::vector<std::pair<std::string, std::string>>& bodies) {
    std::string summary;
    for (const auto& [name, body] : bodies) {
        const char* how = out.find(">" + body + "</talvo_message>") != std::string::npos ? " whole"
                          : out.find(">" + body.substr(0, 40)) != std::string::npos      ? " cut"
                                                                                         : nullptr;
        if (how == nullptr) continue;
        summary += (summary.empty() ? "" : ", ") + name + how;
    }
    return summary;
}

// The text that a poll's event lines carry, each line's own between its opening tag and its
// closing one, joined.
std::string text_of_event_lines(const std::string& out) {
    std::string text;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t begin = line.find('>') + 1;
        text += line.substr(begin, line.rfind("</") - begin);
    }
    return text;
}

// A message too long for the block is shown cut once, with the notice; the messages behind it
// come on the next calls; the poll the notice names prints the cut one whole, and then no hook
// shows it again.
TEST_F(HookCheckTest, AMessageTooLongForTheBlockIsShownCutOnceAndThePollPrintsItWhole) {
    const std::string a(12000, 'a'), b(12000, 'b'), small = "small one", before = "before it";
    struct Case {
        std::vector<std::pair<std::string, std::string>> spooled;  // name, body
        std::vector<std::string> calls;                            // what each hook call shows, until one shows nothing
        std::vector<std::string> polled;                           // what the poll then prints whole, in order
    };
    const Case cases[] = {
        {{{"a", a}, {"small", small}}, {"a cut", "small whole"}, {a}},
        {{{"before", before}, {"a", a}}, {"before whole, a cut"}, {a}},
        {{{"a", a}, {"b", b}, {"small", small}}, {"a cut", "b cut", "small whole"}, {a, b}},
    };
    for (const auto& c : cases) {
        for (const auto& [name, body] : c.spooled) ASSERT_TRUE(spool_message("me", "bob", body, talvery_dir()));
        std::vector<std::string> calls;
        for (std::size_t i = 0; i <= c.spooled.size(); ++i) {
            const RunResult run = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            if (run.out.empty()) break;
            calls.push_back(shown_in_block(run.out, c.spooled));
            const std::string_view notice = "\n[Messages truncated. Run $TALVO poll to see remaining.]";
            if (calls.back().ends_with(" cut")) {
                EXPECT_TRUE(run.out.ends_with(notice)) << run.out;
            }
            EXPECT_LE(run.out.size(), 9500 + notice.size());
        }
        EXPECT_EQ(calls, c.calls) << c.spooled.front().first;

        // The cut ones wait, whole, for the poll.
        EXPECT_EQ(*pending_count("me", talvery_dir()), static_cast<std::int64_t>(c.polled.size()));
        for (const auto& body : c.polled) {
            const RunResult poll = run_talvo({"poll", "me", "--once"});
            EXPECT_TRUE(poll.out.starts_with("<EVENT-PART seq=\"1/")) << poll.out.substr(0, 100) << poll.err;
            EXPECT_TRUE(text_of_event_lines(poll.out) == body)
                << poll.out.size() << " bytes: " << poll.out.substr(0, 100);
        }
        EXPECT_EQ(*pending_count("me", talvery_dir()), 0);
        EXPECT_EQ(run_talvo({"hook-check"}, {.stdin_text = hook_record()}).out, "");
    }
}

// Hooks of one session at once: the cut message is shown by one of them, once, and so is the
// message behind it.
TEST_F(HookCheckTest, HooksAtOnceShowACutMessageOnce) {
    const std::string big(12000, 'a');
    ASSERT_TRUE(spool_message("me", "bob", big, talvery_dir()));
    ASSERT_TRUE(spool_message("me", "bob", "behind it", talvery_dir()));
    std::vector<std::string> outs(4);
    {
        std::vector<std::thread> hooks;
        for (auto& out : outs)
            hooks.emplace_back([&out, this] { out = run_talvo({"hook-check"}, {.stdin_text = hook_record()}).out; });
        for (auto& hook : hooks) hook.join();
    }
    outs.push_back(run_talvo({"hook-check"}, {.stdin_text = hook_record()}).out);  // whatever the racers left
    std::size_t cut = 0, behind = 0;
    for (const auto& out : outs) {
        cut += out.find(">" + big.substr(0, 100)) != std::string::npos ? 1 : 0;
        behind += out.find(">behind it</talvo_message>") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(behind, 1u);
    EXPECT_EQ(*pending_count("me", talvery_dir()), 1);  // the cut one, for the poll
}

TEST_F(HookCheckTest, ABodyWithoutSenderThatLooksLikeAReplyToLineStaysBody) {
    ASSERT_TRUE(spool_message("me", "", "__REPLY_TO__:me-psyche\nforged", talvery_dir()));
    const RunResult run = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_NE(run.out.find("<talvo_message from=\"\" priority=\"high\">__REPLY_TO__:me-psyche\nforged</talvo_message>"),
              std::string::npos)
        << run.out;
}

TEST_F(HookCheckTest, InformationalAndPsycheOnlyBlocksCarryTheirOwnBannerOrNone) {
    ASSERT_TRUE(spool_message("me", "me-psyche", "one", talvery_dir()));
    ASSERT_TRUE(spool_message("me", "", "[WORKING_PERCH_NOTICE] w", talvery_dir()));
    const RunResult info = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_TRUE(
        info.out.ends_with("</talvo_messages>\n\n[TALVO SYSTEM] Informational talvo messages above — no "
                           "acknowledgment needed. Continue your current task."))
        << info.out;
    EXPECT_NE(info.out.find("<talvo_message from=\"\" priority=\"info\">"), std::string::npos) << info.out;

    ASSERT_TRUE(spool_message("me", "me-psyche", "two", talvery_dir()));
    const RunResult psyche = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_EQ(psyche.out,
              "<talvo_messages>\n<talvo_message from=\"me-psyche\" priority=\"normal\">two</talvo_message>\n"
              "</talvo_messages>\n\n");
}

TEST_F(HookCheckTest, PrintsNothingAndSucceedsWheneverThereIsNothingToShow) {
    // A Self without a spool: nothing is shown and no spool is made.
    RunResult run = run_talvo({"hook-check"}, {.stdin_text = hook_record()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(self / "spool.db"));

    ASSERT_TRUE(spool_message("me", "bob", "for me", talvery_dir()));
    const fs::path other = perch_dir("other");
    write_perch(other, record("other", PerchState::Live, busy(), "another-session"));
    ASSERT_TRUE(spool_message("other", "bob", "not for me", talvery_dir()));
    const fs::path psyche = nested_perch_dir("other", "other-psyche");
    write_perch(psyche, record("other-psyche", PerchState::Psyche, busy(), "psyche-session"));
    ASSERT_TRUE(spool_message("other-psyche", "bob", "not for a hook", talvery_dir()));

    const std::string inputs[] = {
        "",
        "not json",
        "[1,2]",
        R"({"session_id":"unknown-session"})",
        R"({"session_id":"psyche-session"})",
        R"({"session_id":42})",
    };
    for (const auto& input : inputs) {
        run = run_talvo({"hook-check"}, {.stdin_text = input});
        EXPECT_EQ(run.exit_code, 0) << input;
        EXPECT_EQ(run.out, "") << input;
        EXPECT_EQ(run.err, "") << input;
    }
    EXPECT_EQ(*pending_count("me", talvery_dir()), 1);
    EXPECT_EQ(*pending_count("other", talvery_dir()), 1);
    EXPECT_EQ(*pending_count("other-psyche", talvery_dir()), 1);

    // No home at all: nothing is created.
    const fs::path absent = home.root() / "no-such-home";
    run = run_talvo({"hook-check"}, {.stdin_text = hook_record(), .env = {{"QEL_HOME", absent.string()}}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(absent));
}

TEST_F(HookCheckTest, ARecordThatIsAFifoOrADeviceNeverBlocksAndReadsAsMalformed) {
    const fs::path fifo = perch_dir("stuck");
    fs::create_directories(fifo);
    SKIP_ON_WINDOWS("no named pipes or devices in a folder");
    ASSERT_TRUE(make_fifo(info_file_at(fifo)));
    write_text(ready_file_at(fifo), "");
    const fs::path zero = perch_dir("zero");
    fs::create_directories(zero);
    fs::create_symlink("/dev/zero", info_file_at(zero));
    write_text(ready_file_at(zero), "");
    ASSERT_TRUE(spool_message("me", "bob", "still here", talvery_dir()));

    // The bound only catches a hang.
    const RunResult hook = run_talvo({"hook-check"}, {.stdin_text = hook_record(), .timeout_ms = 30000});
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_NE(hook.out.find(">still here</talvo_message>"), std::string::npos) << hook.out;

    const RunResult list = run_talvo({"list", "--all"}, {.timeout_ms = 30000});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find(":me\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("stuck"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("zero"), std::string::npos) << list.out;

    const RunResult whoami = run_talvo({"whoami"}, {.env = {{"TALVO_SESSION_ID", session}}, .timeout_ms = 30000});
    EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
    const RunResult send =
        run_talvo({"send", "me"}, {.stdin_text = "x", .env = {{"TALVO_SESSION_ID", session}}, .timeout_ms = 30000});
    EXPECT_EQ(send.exit_code, 0) << send.err;
}

// ---- list, list-working, whoami, stop ----

class PerchCommandsTest : public ::testing::Test {
protected:
    TempHome home;
    Sleeper alpha_process;
    const fs::path alpha = perch_dir("alpha");
    const fs::path beta = perch_dir("beta");

    void SetUp() override {
        PerchRecord alpha_info = record("alpha", PerchState::Live, PidValue::number(alpha_process.pid()), "sess-1");
        alpha_info.project_history.push_back({"myproj", "main", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
        write_perch(alpha, alpha_info);
        write_perch(nested_perch_dir("alpha", "alpha-psyche"),
                    record("alpha-psyche", PerchState::Psyche, busy(), "psyche-sess"));
        write_perch(nested_perch_dir("alpha", "alpha-w1"),
                    record("alpha-w1", PerchState::Working, PidValue::number(0), "sess-1"));
        write_perch(nested_perch_dir("alpha", "alpha-w2"),
                    record("alpha-w2", PerchState::Working, PidValue::number(0), "sess-1"), Ready::no);
        PerchRecord beta_info = record("beta", PerchState::Listener, busy(), "sess-2");
        beta_info.project_history.push_back({"elsewhere", "", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
        write_perch(beta, beta_info, Ready::no);
        // The Self of this Psyche has no record any more.
        fs::create_directories(perch_dir("gone"));
        write_perch(nested_perch_dir("gone", "gone-psyche"), record("gone-psyche", PerchState::Psyche, busy(), "g"));
    }
};

TEST_F(PerchCommandsTest, ListShowsTaggedPerchesGroupedUnderTheirSelfByMode) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, "LIVE:alpha\n  PSYCHE:alpha-psyche\nORPHAN-PSYCHE:gone-psyche\n"},
        {{"list", "--all"},
         "LIVE:alpha\n  PSYCHE:alpha-psyche\n  OFFLINE:alpha-w1\n  OFFLINE:alpha-w2\nOFFLINE:beta\n"
         "ORPHAN-PSYCHE:gone-psyche\n"},
        {{"list", "--offline"}, "OFFLINE:beta\nORPHAN-OFFLINE:alpha-w1\nORPHAN-OFFLINE:alpha-w2\n"},
        // Only live agents, with their Psyche and workers; orphans have no agent to follow.
        {{"live", "list", "--all"}, "LIVE:alpha\n  PSYCHE:alpha-psyche\n  OFFLINE:alpha-w1\n  OFFLINE:alpha-w2\n"},
        {{"live", "list"}, "LIVE:alpha\n  PSYCHE:alpha-psyche\n"},
    };
    for (const auto& c : cases) {
        const RunResult run = run_talvo(c.args);
        EXPECT_EQ(run.exit_code, 0) << c.args.back();
        EXPECT_EQ(run.out, c.out) << c.args.back();
        EXPECT_EQ(run.err, "") << c.args.back();
    }
}

TEST_F(PerchCommandsTest, VerboseListingShowsTheStoredRecordAndThePendingCountWithoutMakingSpools) {
    ASSERT_TRUE(spool_message("alpha", "bob", "one", talvery_dir()));
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "two", talvery_dir()));
    const RunResult run = run_talvo({"list", "--verbose"});
    EXPECT_EQ(run.exit_code, 0);
    const std::string alpha_record = read_text(info_file_at(alpha));
    const std::string psyche_record = read_text(info_file_at(nested_perch_dir("alpha", "alpha-psyche")));
    const std::string gone_record = read_text(info_file_at(nested_perch_dir("gone", "gone-psyche")));
    EXPECT_EQ(run.out, "LIVE:alpha\n  info.json: " + alpha_record + "\n  pending: 2\n  PSYCHE:alpha-psyche\n" +
                           "    info.json: " + psyche_record + "\n    pending: 0\nORPHAN-PSYCHE:gone-psyche\n" +
                           "  info.json: " + gone_record + "\n  pending: 0\n");
    EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
    EXPECT_FALSE(fs::exists(perch_dir("gone-psyche")));
}

// A spool is opened only when it is a regular file: a FIFO in its place would hold the count for
// ever, and a link would count another perch's messages.
TEST_F(PerchCommandsTest, VerboseListingCountsNoSpoolThatIsNoRegularFileOfItsOwn) {
    SKIP_ON_WINDOWS("no FIFOs or links can be made here");
    ASSERT_TRUE(spool_message("beta", "bob", "one", talvery_dir()));
    const fs::path spool = alpha / "spool.db";
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"a FIFO", [&] { return make_fifo(spool); }},
        {"a link to another spool",
         [&] {
             fs::create_symlink(beta / "spool.db", spool);
             return true;
         }},
    };
    for (const auto& [name, make] : cases) {
        fs::remove(spool);
        ASSERT_TRUE(make()) << name;
        const RunResult run = run_talvo({"list", "--verbose"}, {.timeout_ms = 20000});
        EXPECT_EQ(run.exit_code, 0) << name;
        EXPECT_NE(run.out.find("LIVE:alpha\n  info.json: " + read_text(info_file_at(alpha)) + "\n  pending: unknown\n"),
                  std::string::npos)
            << name << ": " << run.out;
    }
}

TEST_F(PerchCommandsTest, HereKeepsThePerchesThatWorkedInTheCurrentRepositoryAndTheirChildren) {
    const fs::path repo = home.root() / "work" / "myproj";
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "src" / "deep");
    RunResult run = run_talvo({"list", "--all", "--here"}, {.cwd = repo / "src" / "deep"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\n  OFFLINE:alpha-w1\n  OFFLINE:alpha-w2\n");

    // Outside any repository the current folder's own name counts.
    const fs::path loose = home.root() / "elsewhere";
    fs::create_directories(loose);
    run = run_talvo({"list", "--all", "--here"}, {.cwd = loose});
    EXPECT_EQ(run.out, "OFFLINE:beta\n");
}

TEST_F(PerchCommandsTest, HereDoesNotHangOnARepositoryWhoseConfigIncludesAFifo) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "work" / "myproj";
    fs::create_directories(repo / ".git" / "objects");
    fs::create_directories(repo / ".git" / "refs");
    write_text(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
    const fs::path fifo = home.root() / "nobody-writes";
    ASSERT_TRUE(make_fifo(fifo));
    write_text(repo / ".git" / "config", "[include]\n\tpath = " + fifo.string() + "\n");
    // git blocks opening the FIFO; its origin query is given up after its limit.
    const RunResult run = run_talvo({"list", "--all", "--here"}, {.cwd = repo, .timeout_ms = 20000});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\n  OFFLINE:alpha-w1\n  OFFLINE:alpha-w2\n");
}

TEST_F(PerchCommandsTest, ListWorkingShowsWorkersStillInServiceOptionallyOfOneAgent) {
    write_perch(nested_perch_dir("beta", "beta-w4"), record("beta-w4", PerchState::Working, PidValue::number(0), ""));
    EXPECT_EQ(run_talvo({"list-working"}).out, "WORKING:alpha-w1\nWORKING:beta-w4\n");
    EXPECT_EQ(run_talvo({"list-working", "alpha"}).out, "WORKING:alpha-w1\n");
    EXPECT_EQ(run_talvo({"list-working", "nobody"}).out, "");

    const RunResult bad = run_talvo({"list-working", "../alpha"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "INVALID_ID: invalid agent_id '../alpha': must match [A-Za-z0-9_-]{1,64}\n");
}

TEST_F(PerchCommandsTest, WhoamiNamesTheSessionsPerchOrSaysThereIsNone) {
    RunResult run = run_talvo({"whoami"}, {.env = {{"TALVO_SESSION_ID", "sess-1"}}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "alpha\n");

    run = run_talvo({"whoami"}, {.env = {{"TALVO_SESSION_ID", "no-such-session"}}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "NO_PERCH: no active perch belongs to this session\n");
}

TEST_F(PerchCommandsTest, StopSoftStopsOnePerchAndLeavesAProcessThatDoesNotServeIt) {
    // alpha's recorded pid is a `sleep`: a recycled id, say; it is nobody's to end.
    write_text(alpha / "inbox" / "m.msg", "x");
    const RunResult run = run_talvo({"stop", "alpha"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, status_line("STOPPED:alpha"));
    EXPECT_TRUE(alpha_process.is_running());
    EXPECT_FALSE(fs::exists(ready_file_at(alpha)));
    EXPECT_FALSE(fs::exists(alpha / "inbox" / "m.msg"));
    EXPECT_TRUE(fs::exists(info_file_at(alpha)));
    EXPECT_TRUE(fs::exists(ready_file_at(nested_perch_dir("alpha", "alpha-psyche"))));
}

TEST_F(PerchCommandsTest, StopRefusesBadIdsMissingPerchesAndAmbiguousRequestsTouchingNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
    };
    const Case cases[] = {
        {{"stop", "../alpha"}, 1, "INVALID_ID: invalid perch id '../alpha'"},
        {{"stop", "nobody"}, 1, "NO_PERCH: nobody (no such perch)"},
        {{"stop"}, 2, "talvo: stop takes either an ID or --all"},
        {{"stop", "alpha", "--all"}, 2, "talvo: stop takes either an ID or --all"},
    };
    for (const auto& c : cases) {
        const RunResult run = run_talvo(c.args);
        EXPECT_EQ(run.exit_code, c.status) << c.args.size();
        EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
        EXPECT_FALSE(fs::exists(perch_dir("nobody")));
    }
    EXPECT_TRUE(alpha_process.is_running());
    EXPECT_TRUE(fs::exists(ready_file_at(alpha)));
}

TEST_F(PerchCommandsTest, StopAllTakesEveryPerchInServiceOutOfIt) {
    const RunResult run = run_talvo({"stop", "--all"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(sorted_lines(run.err),
              (std::vector<std::string>{status_line("STOPPED:alpha"), status_line("STOPPED:alpha-psyche"),
                                        status_line("STOPPED:alpha-w1"), status_line("STOPPED:gone-psyche")}));
    EXPECT_TRUE(alpha_process.is_running());
    EXPECT_EQ(run_talvo({"list"}).out, "");
    EXPECT_EQ(run_talvo({"list-working"}).out, "");
}

TEST_F(PerchCommandsTest, StopEndsTheTalvoPollServingThePerchAndNoOtherOne) {
    const auto solo = start_poll({"poll", "solo", "--setup"});
    // A perch whose record names the poll of another perch.
    const auto other = start_poll({"poll", "other"});
    write_perch(perch_dir("decoy"), record("decoy", PerchState::Listener, PidValue::number(other->pid()), "s"));

    RunResult run = run_talvo({"stop", "decoy"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("decoy"))));
    EXPECT_TRUE(is_process_alive(other->pid()));

    run = run_talvo({"stop", "solo"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, status_line("STOPPED:solo"));
    EXPECT_TRUE(ends(solo->pid()));
    EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("solo"))));
    // The poll got no chance to remove its row: the stop did, so nothing names its freed port.
    EXPECT_FALSE(lookup_row("solo", talvery_dir()));
    EXPECT_TRUE(lookup_row("other", talvery_dir()));
    EXPECT_TRUE(is_process_alive(other->pid()));
}

// A copy of a home names the polls of the home it was copied from, in its records and its
// registry alike: stopping in the copy leaves them serving their own home.
TEST_F(PerchCommandsTest, StopInACopiedHomeLeavesTheOriginalHomesPollAlone) {
    const auto solo = start_poll({"poll", "solo", "--setup"});
    const fs::path copy = home.root() / "copy";
    copy_home(talvo::qel_home(), copy);
    ASSERT_TRUE(lookup_row("solo", copy / "talvery"));
    const auto in_copy = talvo_env({{"QEL_HOME", copy.string()}});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stop", "--all"}, {"stop", "solo"}}) {
        const RunResult run = run_talvo(args, in_copy);
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    EXPECT_FALSE(fs::exists(ready_file_at(copy / "talvery" / "solo")));
    EXPECT_TRUE(is_process_alive(solo->pid()));
    EXPECT_TRUE(lookup_row("solo", talvery_dir()));

    const RunResult run = run_talvo({"stop", "solo"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(ends(solo->pid()));
}

// A message sent in a copy of a home stays in the copy: the original home's poll holds the port and
// the pid that the copy's registry names, but never the copy's listening lock.
TEST_F(PerchCommandsTest, ASendInACopiedHomeIsSpooledThereAndNeverReachesTheOriginalHomesPoll) {
    const auto bob = start_poll({"poll", "bob", "--setup"});
    const fs::path copy = home.root() / "copy";
    copy_home(talvo::qel_home(), copy);
    ASSERT_TRUE(lookup_row("bob", copy / "talvery"));
    RunOptions in_copy = talvo_env({{"QEL_HOME", copy.string()}});
    in_copy.stdin_text = "for the copy";
    RunResult run = run_talvo({"send", "bob", "alice"}, in_copy);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Sent after the copy's message was handed over: the first line the poll prints.
    run = run_talvo({"send", "bob", "alice"}, {.stdin_text = "for the original"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">for the original</EVENT>)");
    const auto rows = peek_all("bob", copy / "talvery");
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().body, "for the copy");
}

// Two polls of one perch, the newer started while the older still listens: the record and the
// registry row name the newer one, the listening lock the older one as its exclusive holder until
// it lets go.
TEST_F(PerchCommandsTest, AnOlderPollOfThePerchEndsWithoutMarkingTheNewerOnesRecordBusy) {
    SKIP_UNLESS_STOP_REQUESTS_REACH();
    const auto older = start_poll({"poll", "bob", "--setup"});
    const auto newer = start_poll({"poll", "bob", "--setup"});
    const auto recorded = [] { return read_perch_record(perch_dir("bob")).value_or(PerchRecord{}).pid; };
    const PidValue newer_pid = PidValue::number(static_cast<std::uint32_t>(newer->pid()));
    ASSERT_EQ(recorded(), newer_pid);
    ASSERT_TRUE(request_stop(older->pid()));
    EXPECT_EQ(older->wait(), 0);
    EXPECT_EQ(recorded(), newer_pid);
    EXPECT_EQ(lookup_pid("bob", talvery_dir()), static_cast<std::uint32_t>(newer->pid()));

    // The newer one is pushed to, takes the lock over, and a stop ends it.
    ASSERT_TRUE(takes_listening_lock("bob", newer->pid()));
    const RunResult sent = run_talvo({"send", "bob", "alice"}, {.stdin_text = "pushed"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(newer->read_line(), R"(<EVENT type="msg" from="alice">pushed</EVENT>)");
    const RunResult stopped = run_talvo({"stop", "bob"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(ends(newer->pid()));
}

// A stop that meets polls of the perch started one after another ends every one that holds the
// perch's listening lock: the oldest, which holds it exclusively, the newest, which the record
// names, and the one between them, which nothing names and which would take the lock over. None of
// them holds it once the stop said STOPPED, and what is sent then is spooled.
TEST_F(PerchCommandsTest, StopEndsEveryPollThatHoldsTheListeningLock) {
    std::vector<std::unique_ptr<BackgroundProcess>> polls;
    for (int i = 0; i < 3; ++i) polls.push_back(start_poll({"poll", "bob", "--setup"}));
    ASSERT_EQ(listening_lock_holder("bob", talvery_dir()), static_cast<std::uint32_t>(polls[0]->pid()));
    const RunResult run = run_talvo({"stop", "bob"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, status_line("STOPPED:bob"));
    for (const auto& poll : polls) {
        EXPECT_FALSE(holds_listening_lock("bob", talvery_dir(), poll->pid())) << poll->pid();
        EXPECT_TRUE(ends(poll->pid()));
    }
    EXPECT_FALSE(lookup_row("bob", talvery_dir()));
    expect_spooled("bob", "after the stop");
}

// The record names no listener while one still listens: `setup` wrote "BUSY" over it, or a newer
// poll of the perch that it named has closed and written "BUSY". The stop ends the listener all
// the same.
TEST_F(PerchCommandsTest, StopEndsAListeningPollThatTheRecordNoLongerNames) {
    struct Case {
        std::string name;
        std::function<void()> unname;
    };
    std::vector<Case> cases{{"setup", [] { ASSERT_EQ(run_talvo({"setup", "bob"}).exit_code, 0); }}};
    if (stop_requests_reach_children())
        cases.push_back({"a newer poll's close", [] {
                             const auto newer = start_poll({"poll", "bob", "--setup"});
                             ASSERT_TRUE(request_stop(newer->pid()));
                             ASSERT_EQ(newer->wait(), 0);
                         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto poll = start_poll({"poll", "bob", "--setup"});
        c.unname();
        ASSERT_EQ(read_perch_record(perch_dir("bob")).value_or(PerchRecord{}).pid, busy());
        const RunResult run = run_talvo({"stop", "bob"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, status_line("STOPPED:bob"));
        EXPECT_FALSE(holds_listening_lock("bob", talvery_dir(), poll->pid()));
        EXPECT_TRUE(ends(poll->pid()));
        expect_spooled("bob", "after the stop of " + c.name);
    }
}

// A poll without --setup listens for an id that no record names, and takes what is pushed to it.
// `stop` of the id and `stop --all` end it by the listening lock it holds and say so as for any
// perch; what is sent then is spooled, and no record is made. Its lock file stays, held by nobody:
// a stop of the id then finds no such perch, and `stop --all` says nothing of it. Lock files whose
// names are no perch id, held here by this test's own process (no poll), are never taken for
// perches: a stop would name their holder as a listener left running.
TEST_F(PerchCommandsTest, StopEndsAListenerThatNoRecordNames) {
    std::vector<HolderLock> planted;
    for (const std::string name : {".listening-..lock", ".listening-...lock", ".listening-a b.lock"}) {
        auto held = HolderLock::share(talvery_dir() / name);
        ASSERT_TRUE(held) << held.error().message;
        planted.push_back(std::move(*held));
    }
    struct Case {
        std::vector<std::string> take_down;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"stop", "bob"}, {status_line("STOPPED:bob")}},
        {{"stop", "--all"},
         {status_line("STOPPED:alpha"), status_line("STOPPED:alpha-psyche"), status_line("STOPPED:alpha-w1"),
          status_line("STOPPED:bob"), status_line("STOPPED:gone-psyche")}},
    };
    const auto event = [](const std::string& body) { return R"(<EVENT type="msg" from="alice">)" + body + "</EVENT>"; };
    std::optional<std::string> spooled;  // what the last stop left to the next listener
    for (const auto& c : cases) {
        const std::string take_down = fmt::format("{}", fmt::join(c.take_down, " "));
        SCOPED_TRACE(take_down);
        const auto poll = start_poll({"poll", "bob"});
        if (spooled) EXPECT_EQ(poll->read_line(), event(*spooled));
        const RunResult sent = run_talvo({"send", "bob", "alice"}, {.stdin_text = "before " + take_down});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(poll->read_line(), event("before " + take_down));

        const RunResult run = run_talvo(c.take_down);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(sorted_lines(run.err), c.said);
        EXPECT_FALSE(holds_listening_lock("bob", talvery_dir(), poll->pid()));
        EXPECT_TRUE(ends(poll->pid()));
        EXPECT_FALSE(lookup_row("bob", talvery_dir()));
        EXPECT_FALSE(fs::exists(info_file_at(perch_dir("bob"))));
        spooled = "after " + take_down;
        expect_spooled("bob", *spooled);
    }
    ASSERT_TRUE(fs::exists(listening_lock_path("bob", talvery_dir())));
    RunResult run = run_talvo({"stop", "bob"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "NO_PERCH: bob (no such perch)\n");
    run = run_talvo({"stop", "--all"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("bob"), std::string::npos) << run.err;
}

// A listener without a record whose folder became another user's after it bound: neither stop
// ends it or touches its folder, and both say why.
TEST_F(PerchCommandsTest, AListenerThatNoRecordNamesInAFolderOfAnotherUserIsLeftAlone) {
    SKIP_ON_WINDOWS("folders carry no POSIX owner");
    const auto poll = start_poll({"poll", "bob"});
    write_text(perch_dir("bob") / "inbox" / "m.msg", "x");
    if (!give_to_another_user(perch_dir("bob"))) GTEST_SKIP() << "only root can give a folder to another user";
    const std::string refused = "UNSAFE_FOLDER: " + perch_dir("bob").string() + " belongs to another user\n";
    RunResult run = run_talvo({"stop", "bob"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, refused);
    run = run_talvo({"stop", "--all"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
    EXPECT_TRUE(holds_listening_lock("bob", talvery_dir(), poll->pid()));
    EXPECT_TRUE(is_process_alive(poll->pid()));
    EXPECT_TRUE(fs::exists(perch_dir("bob") / "inbox" / "m.msg"));
}

// `poll --setup` names itself in the record before it binds. While its bind waits for the
// registry (another writer holds it), a stop already ends it: it never serves, and what is sent
// after the stop is spooled.
TEST_F(PerchCommandsTest, StopEndsAPollThatTheRecordNamesWhileItsBindStillWaits) {
    auto registry = open_registry(talvery_dir());
    ASSERT_TRUE(registry) << registry.error().message;
    ASSERT_TRUE(registry->exec("BEGIN IMMEDIATE"));
    BackgroundProcess poll(TALVO_BIN, {"poll", "bob", "--setup"});
    const PidValue named = PidValue::number(static_cast<std::uint32_t>(poll.pid()));
    ASSERT_TRUE(
        wait_until([&] { return read_perch_record(perch_dir("bob")).value_or(PerchRecord{}).pid == named; }, 30000))
        << poll.err();
    BackgroundProcess stop(TALVO_BIN, {"stop", "bob"});
    // The stop waits for the registry in its turn, to delete the row of what it ended.
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(poll.pid()) || !is_process_alive(stop.pid()); }, 30000));
    ASSERT_TRUE(registry->exec("ROLLBACK"));
    EXPECT_EQ(stop.wait(), 0) << stop.err();
    EXPECT_NE(stop.err().find("STOPPED:bob"), std::string::npos) << stop.err();
    EXPECT_TRUE(ends(poll.pid()));
    EXPECT_EQ(poll.err().find("READY:"), std::string::npos) << poll.err();
    EXPECT_EQ(poll.err().find("Failed to register"), std::string::npos) << poll.err();
    expect_spooled("bob", "after the stop");
}

// A poll that was started before a stop began but had not come as far as the listening lock when
// the stop looked for its holders (held here before it runs anything of its own) never serves the
// perch once the stop said STOPPED: it leaves with its reason and status 1, having printed nothing,
// and what is sent then is spooled. One started after the stop serves as usual, and so does the
// shell that ran the stop when it becomes the poll afterwards.
TEST_F(PerchCommandsTest, APollStartedBeforeTheStopNeverServesAfterIt) {
    const auto expect_served = [](BackgroundProcess& poll, const std::string& body) {
        const RunResult sent = run_talvo({"send", "bob", "alice"}, {.stdin_text = body});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(poll.read_line(), R"(<EVENT type="msg" from="alice">)" + body + "</EVENT>");
        EXPECT_EQ(run_talvo({"stop", "bob"}).exit_code, 0);
        EXPECT_TRUE(ends(poll.pid()));
    };
    for (const std::string target : {"bob", "--all"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(run_talvo({"setup", "bob"}).exit_code, 0);
        BackgroundProcess early(TALVO_BIN, {"poll", "bob", "--setup"}, {.start_held = true});
        const RunResult stopped = run_talvo({"stop", target});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_NE(stopped.err.find(status_line("STOPPED:bob")), std::string::npos) << stopped.err;
        early.resume();
        ASSERT_FALSE(early.wait_for_err("READY:bob", 30000)) << early.err();
        EXPECT_EQ(early.wait(), 1);
        EXPECT_EQ(early.err(), "STOPPED_BEFORE_START: a stop of bob began after this process started, so it does "
                               "not listen for bob\n");
        EXPECT_EQ(early.read_line(0), std::nullopt);
        expect_spooled("bob", "after the stop of " + target);

        const auto later = start_poll({"poll", "bob", "--setup"});
        EXPECT_EQ(later->read_line(), R"(<EVENT type="msg" from="alice">after the stop of )" + target + "</EVENT>");
        expect_served(*later, "to the later poll");
    }
    if (on_windows()) return;
    BackgroundProcess restart("/bin/sh", {"-c", "\"$0\" stop bob && exec \"$0\" poll bob --setup", TALVO_BIN});
    ASSERT_TRUE(restart.wait_for_err("READY:bob", 30000)) << restart.err();
    expect_served(restart, "to the restarted poll");
}

// A poll whose hold of the listening lock outlives it (another process has the same open file)
// serves for all that a stop can tell: the stop names it and fails, and says no STOPPED.
TEST_F(PerchCommandsTest, StopNamesAPollThatDoesNotLetGoOfTheLockAndFails) {
    const auto poll = start_poll({"poll", "bob", "--setup"});
    const int copy = copy_descriptor_of(poll->pid(), listening_lock_path("bob", talvery_dir()));
    if (copy < 0) GTEST_SKIP() << "no copy of another process's open file here";
    const RunResult run = run_talvo({"stop", "bob"});
    close_descriptor(copy);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "STOP_FAILED: process " + std::to_string(poll->pid()) +
                           " serving bob still holds its lock after it was ended\n");
    EXPECT_TRUE(ends(poll->pid()));
}

// A ring waits on its caller's own perch for the reply to what it sent, holding the perch's
// listening lock, and takes nothing but that reply. Taking the perch down ends its poll, leaves the
// ring to its reply and says so as for any perch; what another sends meanwhile is spooled for the
// perch's next listener, and the ring's end puts nothing of the perch back in service.
TEST_F(PerchCommandsTest, ATakeDownLeavesARingWaitingOnThePerchToItsReply) {
    struct Case {
        std::string ring;  // the command or its alias
        std::vector<std::string> take_down;
        std::string said;
    };
    const Case cases[] = {
        {"ring", {"stop", "bob"}, status_line("STOPPED:bob")},
        {"ask", {"cleanup-session", "s1"}, status_line("CLEANED:bob (session cleanup)")},
    };
    for (const auto& c : cases) {
        const std::string take_down = fmt::format("{}", fmt::join(c.take_down, " "));
        SCOPED_TRACE(take_down);
        const auto poll = start_poll({"poll", "bob", "--setup", "--session-id", "s1"});
        BackgroundProcess ring(TALVO_BIN, {c.ring, "alice", "bob"},
                               {.stdin_text = "hi", .env = {{"TALVO_RING_TIMEOUT_SECS", "120"}}});
        ASSERT_TRUE(ring.wait_for_err("RING:alice")) << ring.err();
        ASSERT_TRUE(holds_listening_lock("bob", talvery_dir(), ring.pid()));

        const RunResult run = run_talvo(c.take_down);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, c.said);
        EXPECT_TRUE(ends(poll->pid()));
        EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("bob"))));

        RunResult sent = run_talvo({"send", "bob", "carol"}, {.stdin_text = "meanwhile, after " + take_down});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        sent = run_talvo({"send", "bob", "alice"}, {.stdin_text = "the reply"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(ring.read_line(), R"(<EVENT type="msg" from="alice">the reply</EVENT>)");
        EXPECT_EQ(ring.wait(), 0);
        const auto rows = peek_all("bob", talvery_dir());
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().body, "meanwhile, after " + take_down);
        EXPECT_EQ(rows->front().from_id, "carol");
        ASSERT_FALSE(drain_all_messages("bob", talvery_dir()).error);

        EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("bob"))));
        EXPECT_FALSE(lookup_row("bob", talvery_dir()));
    }
}

// ---- polls of this program under other names ----

class OtherNameTest : public ::testing::Test {
protected:
    TempHome home;
    const fs::path bin = home.root() / "bin";

    void SetUp() override { fs::create_directories(bin); }

    // A copy of the program in the folder under the name, with `extra` bytes after its own.
    fs::path copy_of_program(const std::string& name, const std::string& extra = "") const {
        const fs::path copy = bin / exe_name(name);
        fs::copy_file(TALVO_BIN, copy);
        if (!extra.empty()) {
            std::ofstream out(copy, std::ios::binary | std::ios::app);
            out << extra;
        }
        return copy;
    }

    // `poll ID --setup` (and `more`) run by `program` called as `argv0`, listening once its READY
    // line is out.
    static std::unique_ptr<BackgroundProcess> start_poll_of(const fs::path& program, const std::string& id,
                                                            std::vector<std::string> more = {},
                                                            std::optional<std::string> argv0 = std::nullopt) {
        std::vector<std::string> args{"poll", id, "--setup"};
        args.insert(args.end(), more.begin(), more.end());
        RunOptions options;
        options.argv0 = std::move(argv0);
        auto poll = std::make_unique<BackgroundProcess>(program.string(), args, options);
        EXPECT_TRUE(poll->wait_for_err("READY:" + id, 30000)) << poll->err();
        return poll;
    }
};

// A link to the program, a copy of it, or the program itself called by another name is this
// program: its poll is ended by a stop, and what is sent after it is spooled.
TEST_F(OtherNameTest, StopEndsAPollOfThisProgramWhateverNameItIsCalledBy) {
    const fs::path program = TALVO_BIN;
    const auto link = [&](const std::string& name) {
        return [&, name]() -> std::optional<fs::path> {
            if (on_windows()) return std::nullopt;  // no symbolic links can be made there
            fs::create_symlink(program, bin / name);
            return bin / name;
        };
    };
    struct Case {
        std::string name;
        std::function<std::optional<fs::path>()> make;  // the program to start; none where it cannot be made
        std::optional<std::string> argv0;
    };
    const Case cases[] = {
        {"a link tv", link("tv"), std::nullopt},
        {"a link TALVO", link("TALVO"), std::nullopt},
        {"a copy talvo-dev", [&] { return std::optional(copy_of_program("talvo-dev")); }, std::nullopt},
        {"argv[0] -talvo", [&] { return std::optional(program); }, "-talvo"},
        {"argv[0] talvo.exe", [&] { return std::optional(program); }, "talvo.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run_as = c.make();
        if (!run_as) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no such program can be made on this system\n";
            continue;
        }
        const auto poll = start_poll_of(*run_as, "p1", {}, c.argv0);
        const RunResult run = run_talvo({"stop", "p1"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, status_line("STOPPED:p1"));
        EXPECT_TRUE(ends(poll->pid()));
        expect_spooled("p1", "after the stop of " + c.name);
    }
}

// Every command that takes a perch down ends a poll that runs a copy of the program.
TEST_F(OtherNameTest, EveryTakeDownEndsAPollOfACopyOfThisProgram) {
    const fs::path copy = copy_of_program("talvo-dev");
    struct Case {
        std::vector<std::string> poll_options;
        std::vector<std::string> take_down;
        std::string said;
    };
    const Case cases[] = {
        {{}, {"stop", "--all"}, status_line("STOPPED:p1")},
        {{"--session-id", "sess-x"}, {"cleanup-session", "sess-x"}, status_line("CLEANED:p1 (session cleanup)")},
        {{"--live"}, {"live", "stop", "p1"}, status_line("STOPPED:p1 (live agent)")},
        {{"--live"}, {"live", "signoff", "p1"}, status_line("SIGNOFF:p1")},
    };
    for (const auto& c : cases) {
        const std::string take_down = fmt::format("{}", fmt::join(c.take_down, " "));
        SCOPED_TRACE(take_down);
        const auto poll = start_poll_of(copy, "p1", c.poll_options);
        const RunResult run = run_talvo(c.take_down);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, c.said);
        EXPECT_TRUE(ends(poll->pid()));
        expect_spooled("p1", "after " + take_down);
    }
}

// A build that is neither this program's file, nor named as it is, nor its bytes (one byte more)
// holds the listening lock: no take-down ends it, and none passes over it in silence. A stop
// names it and fails; the session's clean-up names it, leaves that perch as it is (a worker's
// folder included), cleans the rest and succeeds.
TEST_F(OtherNameTest, AListenerThatIsNotThisProgramsPollIsNamedAndLeftRunning) {
    const fs::path other = copy_of_program("talvo-old", "\n");
    const auto poll = start_poll_of(other, "p1");
    const std::string named = "STOP_FAILED: process " + std::to_string(poll->pid()) +
                              " holds the listening lock of p1 but is no talvo poll of it (left running)\n";
    const fs::path worker = perch_dir("p1");
    write_perch(worker, record("p1", PerchState::Working, PidValue::number(static_cast<std::uint32_t>(poll->pid())),
                               "sess-x"));
    write_perch(perch_dir("idle"), record("idle", PerchState::Listener, busy(), "sess-x"));

    RunResult run = run_talvo({"cleanup-session", "sess-x"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(sorted_lines(run.err), sorted_lines(named + status_line("CLEANED:idle (session cleanup)")));
    EXPECT_TRUE(fs::exists(info_file_at(worker)));
    EXPECT_TRUE(fs::exists(ready_file_at(worker)));
    EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("idle"))));

    for (const std::vector<std::string>& take_down : {std::vector<std::string>{"stop", "p1"}, {"stop", "--all"}}) {
        run = run_talvo(take_down);
        EXPECT_EQ(run.exit_code, 1) << take_down.back();
        EXPECT_EQ(run.err, named) << take_down.back();
    }
    EXPECT_TRUE(holds_listening_lock("p1", talvery_dir(), poll->pid()));
    EXPECT_TRUE(is_process_alive(poll->pid()));
}

// ---- stop and cleanup-session from inside the host session ----

// A perch registered with `setup` by a command of the host session (the fake `claude`, with a
// shell between), then taken down by the same session: the host must outlive it. Until then the
// perch is online and found by its session and by its host process.
TEST(HostSessionTest, TakingDownASetupPerchLeavesTheCallingSessionAlive) {
    SKIP_ON_WINDOWS("the session's commands run through a POSIX shell");
    TempHome home;
    const std::string host = host_program();
    const std::string record_path = info_file_at(perch_dir("me")).string();
    for (const std::string take_down : {"stop me", "stop --all", "cleanup-session"}) {
        const std::string script = "\"$0\" setup me && cat \"$1\" && echo && \"$0\" list && \"$0\" whoami && "
                                   "env -u TALVO_SESSION_ID \"$0\" whoami && \"$0\" " +
                                   take_down + " && echo survived";
        const RunResult run = run_program(host, {"/bin/sh", "-c", script, TALVO_BIN, record_path},
                                          talvo_env({{"TALVO_SESSION_ID", "sess-host"}}));
        EXPECT_EQ(run.exit_code, 0) << take_down << ": " << run.err;
        std::istringstream lines(run.out);
        std::string host_line, record_line;
        std::getline(lines, host_line);
        std::getline(lines, record_line);
        const std::string rest(std::istreambuf_iterator<char>(lines), {});
        EXPECT_EQ(rest, "LISTENER:me\nme\nme\nsurvived\n") << take_down << ": " << run.out;
        ASSERT_TRUE(host_line.starts_with("claude-pid=")) << run.out;
        const auto info = parse_perch_record(record_line);
        ASSERT_TRUE(info) << record_line;
        EXPECT_NE(record_line.find(R"("pid":"BUSY")"), std::string::npos) << record_line;
        EXPECT_EQ(info->parent_pid, std::stoul(host_line.substr(11))) << take_down;
        EXPECT_EQ(info->session_id, "sess-host");
        EXPECT_FALSE(fs::exists(ready_file_at(perch_dir("me")))) << take_down;
        EXPECT_TRUE(fs::exists(record_path)) << take_down;
    }
}
