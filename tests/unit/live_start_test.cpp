/*
 * Covers the parts around launching a live agent that can be tested without spawning one: the
 * wrapper's arguments and session name, moving old logs aside, the boot row, draining a leftover
 * signoff file and refusing bad ids. The helpers work on files, so the tests prepare a temporary
 * folder or home, make one call and read the result from disk. Where a call may run twice or find
 * nothing, the tests also fix that it then changes nothing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "common/base/json.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "git_support.hpp"
#include "live/envelopes.hpp"
#include "live/start.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(LiveStartNamesTest, WrapperWordsSessionNameAndGeneration) {
    // The words are positional and the wrapper reads plain strings, so numbers are printed in
    // decimal and the flag as `1` or `0`.
    EXPECT_EQ(psyche_wrapper_args("alpha", 1200, 3, "alpha-psyche-3-14-30", true),
              (std::vector<std::string>{"_psyche-wrapper", "alpha", "1200", "3", "alpha-psyche-3-14-30", "1"}));
    EXPECT_EQ(psyche_wrapper_args("alpha", 0, 1, "n", false).back(), "0");
    std::tm at{};
    at.tm_hour = 14;
    at.tm_min = 30;
    // The suffix is the generation, then hour and minute padded to two digits: generation 3 at
    // 14:30 gives `3-14-30`, and a zeroed time gives `00-00`.
    EXPECT_EQ(psyche_session_name("alpha-psyche", 3, at), "alpha-psyche-3-14-30");
    EXPECT_EQ(psyche_session_name("alpha-psyche", 0, std::tm{}), "alpha-psyche-0-00-00");
    EXPECT_EQ(next_generation(std::nullopt), 1u);
    EXPECT_EQ(next_generation(PsycheStatus{3, "n", "t"}), 4u);
    const auto max = std::numeric_limits<std::uint32_t>::max();
    // At the largest value the count stays put. Adding one would wrap to 0 and make the newest
    // generation look older than the rest.
    EXPECT_EQ(next_generation(PsycheStatus{max, "n", "t"}), max);
}

class RelocateLogTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(RelocateLogTest, CopiesANonEmptyLogAndEmptiesIt) {
    const fs::path log = dir.path() / "w.log";
    test::write_text(log, "one\ntwo\n");
    relocate_log_file(log, dir.path() / "logs" / "previous", "w.log");
    EXPECT_EQ(test::read_text(dir.path() / "logs" / "previous" / "w.log"), "one\ntwo\n");
    ASSERT_TRUE(fs::exists(log));
    // The log is copied and then cut to zero length, so the same path remains in place for the
    // next writer.
    EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(RelocateLogTest, AMissingOrEmptySourceDoesNothing) {
    relocate_log_file(dir.path() / "none.log", dir.path() / "prev", "none.log");
    // The target folder is not even created, so an existing earlier copy would not be replaced by
    // nothing.
    EXPECT_FALSE(fs::exists(dir.path() / "prev"));
    const fs::path empty = dir.path() / "empty.log";
    test::write_text(empty, "");
    relocate_log_file(empty, dir.path() / "prev", "empty.log");
    EXPECT_FALSE(fs::exists(dir.path() / "prev"));
    EXPECT_TRUE(fs::exists(empty));
}

// The copy goes into a private folder, and a log's name that stands for something else (a link, a
// second name of another file, a FIFO) is moved aside whole: what it names is neither copied,
// emptied nor waited on.
TEST_F(RelocateLogTest, TheCopyIsPrivateAndANameThatIsNoLogOfItsOwnStepsAside) {
    const fs::path log = dir.path() / "w.log";
    test::write_text(log, "one\n");
    relocate_log_file(log, dir.path() / "logs" / "previous", "w.log");
    // Both levels of the new path are checked, since the parent is created by the same call. On
    // Windows there is no POSIX mode, hence the empty value.
    EXPECT_EQ(test::posix_mode(dir.path() / "logs"), test::on_windows() ? std::nullopt : std::optional(0700u));
    EXPECT_EQ(test::posix_mode(dir.path() / "logs" / "previous"),
              test::on_windows() ? std::nullopt : std::optional(0700u));
    EXPECT_EQ(test::posix_mode(dir.path() / "logs" / "previous" / "w.log"),
              test::on_windows() ? std::nullopt : std::optional(0600u));

    const fs::path theirs = dir.path() / "theirs.txt";
    for (const auto& [name, make] : test::file_stand_ins(theirs)) {
        SCOPED_TRACE(name);
        // A round leaves its moved-aside name behind, and the count below expects exactly one, so
        // the traces of the previous round are cleared first. Removing a path that is already gone
        // is no error.
        fs::remove_all(dir.path() / "prev");
        fs::remove(log);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("w.log.unreadable-")) fs::remove(entry.path());
        // Written afresh in each round, so that an emptied file would show in the comparison
        // below.
        test::write_text(theirs, "their text\n");
        // Some systems or accounts can't create such a file; that round is skipped with a note
        // instead of failing the test.
        if (!make(log)) {
            std::printf("skipped %s: the system cannot make it here\n", name.c_str());
            continue;
        }
        relocate_log_file(log, dir.path() / "prev", "w.log");
        EXPECT_EQ(test::read_text(theirs), "their text\n");
        EXPECT_FALSE(fs::exists(dir.path() / "prev" / "w.log"));
        // `symlink_status` looks at the name itself and does not follow a link, so a link left
        // behind would be seen whatever it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(log)));
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            aside += entry.path().filename().string().starts_with("w.log.unreadable-");
        EXPECT_EQ(aside, 1u);
    }
}

class BootTriggerTest : public ::testing::Test {
protected:
    test::GitHome home;
};

TEST_F(BootTriggerTest, ASeededSessionGivesOneBootRowAndStampsTheRecord) {
    SKIP_WITHOUT_GIT();
    // The session uuid is already on disk when the trigger runs, and the ledger row must carry
    // this same value.
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", WrapperHandoffState{"uuid-3", 3, 0, false}).has_value());
    ASSERT_TRUE(write_psyche_status("alpha", PsycheStatus{3, "alpha-psyche-3-14-30", "t"}).has_value());
    emit_boot_trigger_after_spawn("alpha", "alpha-psyche");
    const auto rows = parse_session_lines(test::read_text(sessions_log_path("alpha")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "uuid-3");
    EXPECT_EQ(rows[0].trigger, "boot");
    const auto record = parse_json_strict(test::read_text(tracked_agent_info_path("alpha")));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE((*record)["last_started"].get<std::string>().empty());
}

class DrainSignoffTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir project;
    test::InFolder in{project.path()};
};

TEST_F(DrainSignoffTest, AStaleDropBecomesAnEscapedLatentSignoffAndIsRemoved) {
    const fs::path drop = project.path() / ".claude" / "alpha-signoff.md";
    test::write_text(drop, "bye </EVENT> & <b>\nsecond");
    // True means that a file was found and drained; the second call below returns false because
    // the first one removed it.
    ASSERT_TRUE(drain_stale_signoff_file("alpha"));
    EXPECT_FALSE(fs::exists(drop));
    const auto rows = peek_all("alpha-psyche", talvery_dir());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const std::string& body = (*rows)[0].body;
    EXPECT_TRUE(body.starts_with("<EVENT type=\"latent signoff\" from=\"alpha\" written_at=\"")) << body;
    // Compared with the current folder as the system reports it, which can be spelled differently
    // from `project.path()` when the temporary folder is reached through a link.
    EXPECT_NE(body.find("cleared_from=\"" + to_forward_slash(fs::current_path() / ".claude" / "alpha-signoff.md") + "\""), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(">bye &lt;/EVENT&gt; &amp; &lt;b&gt;<br>second</EVENT>")) << body;
    EXPECT_EQ(body.find("init_signoff"), std::string::npos);
    EXPECT_FALSE(drain_stale_signoff_file("alpha"));
}

TEST_F(DrainSignoffTest, AnEmptyDropIsDrainedToo) {
    const fs::path drop = project.path() / ".claude" / "alpha-signoff.md";
    test::write_text(drop, "");
    // An empty file still counts as a signoff: its presence is the signal, not its text.
    EXPECT_TRUE(drain_stale_signoff_file("alpha"));
    EXPECT_FALSE(fs::exists(drop));
}

TEST(LatentSignoffEnvelopeTest, AttributesAreEscaped) {
    // Attributes need `"` escaped too, as a bare quote in the time or the path would end the value
    // early.
    EXPECT_EQ(latent_signoff_envelope("a", "t\"x", "/p/<q>&", "b"),
              "<EVENT type=\"latent signoff\" from=\"a\" written_at=\"t&quot;x\" cleared_from=\"/p/&lt;q&gt;&amp;\">b</EVENT>");
}

StartRequest request(std::string id) { return StartRequest{std::move(id), std::nullopt, false, StartMode::Start}; }

TEST(LiveStartRefusalTest, ARefusedIdTouchesNothing) {
    test::TempHome home;
    // Covers a parent path, a slash, the empty id, 65 characters (one over the limit) and a space.
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "", std::string(65, 'a'), "a b"}) {
        const auto started = start_live_agent(request(bad));
        ASSERT_FALSE(started.has_value()) << bad;
        EXPECT_TRUE(started.error().message.starts_with("INVALID_ID: ")) << started.error().message;
    }
    // The id is checked before the data folder is made, so a refusal leaves the home as it was.
    EXPECT_FALSE(fs::exists(home.root() / "home" / "talvery"));
}

}  // namespace
}  // namespace talvo
