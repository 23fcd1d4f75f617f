#include "common/records/perch_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/records/paths.hpp"
#include "platform/process.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Ready { yes, no };

class PerchLookupTest : public ::testing::Test {
protected:
    // The host process of this test process, as the lookups will see it.
    std::uint32_t host() const {
        const auto ppid = get_parent_pid();
        EXPECT_TRUE(ppid);
        return ppid.value_or(0);
    }

    static void make_perch(const fs::path& folder, const std::string& id, PerchState state, const std::string& session,
                           std::optional<std::uint32_t> parent_pid, Ready ready = Ready::yes) {
        PerchRecord info = PerchRecord::create(id, "listen", 4242, session, state, parent_pid, std::nullopt);
        fs::create_directories(folder);
        test::write_text(info_file_at(folder), perch_record_text(info));
        if (ready == Ready::yes) test::write_text(ready_file_at(folder), "");
    }

    test::TempHome home;
};

std::vector<std::string> ids_of(const std::vector<PerchEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(PerchLookupTest, SelfPerchesAreReadyAndNotPsycheSpineOrTouch) {
    const std::vector<std::pair<std::string, PerchState>> kinds = {
        {"a-listener", PerchState::Listener}, {"a-capsule", PerchState::Capsule}, {"a-live", PerchState::Live},
        {"a-working", PerchState::Working},   {"a-psyche", PerchState::Psyche},   {"a-spine", PerchState::Spine},
        {"a-touch", PerchState::Touch},
    };
    for (const auto& [id, state] : kinds) make_perch(perch_dir(id), id, state, "s", std::nullopt);
    make_perch(perch_dir("not-ready"), "not-ready", PerchState::Live, "s", std::nullopt, Ready::no);
    make_perch(nested_perch_dir("a-live", "a-live-w1"), "a-live-w1", PerchState::Working, "s", std::nullopt);
    EXPECT_EQ(ids_of(list_self_perches()),
              (std::vector<std::string>{"a-capsule", "a-listener", "a-live", "a-live-w1", "a-working"}));
}

TEST_F(PerchLookupTest, TheHostProcessFindsTheFirstReadySelfPerchItOwns) {
    if (!get_parent_pid()) GTEST_SKIP() << "this process has no parent the system can name (a program Wine started from Linux)";
    const std::uint32_t ppid = host();
    make_perch(perch_dir("psyche"), "psyche", PerchState::Psyche, "s", ppid);
    make_perch(perch_dir("stopped"), "stopped", PerchState::Live, "s", ppid, Ready::no);
    make_perch(perch_dir("worker"), "worker", PerchState::Working, "s", std::nullopt);
    make_perch(perch_dir("elsewhere"), "elsewhere", PerchState::Live, "s", ppid + 1);
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);

    make_perch(perch_dir("first"), "first", PerchState::Live, "s", ppid);
    make_perch(perch_dir("second"), "second", PerchState::Listener, "s", ppid);
    std::string expected;
    for (const auto& entry : list_self_perches())
        if (entry.info.parent_pid == ppid && expected.empty()) expected = entry.id;
    EXPECT_EQ(find_perch_by_parent_pid(), expected);
}

TEST_F(PerchLookupTest, SessionLookupPrefersTheRecordedSessionThenPatchesTheHostsPerch) {
    if (!get_parent_pid()) GTEST_SKIP() << "this process has no parent the system can name (a program Wine started from Linux)";
    const std::uint32_t ppid = host();
    make_perch(perch_dir("recorded"), "recorded", PerchState::Live, "sess-1", std::nullopt);
    make_perch(perch_dir("owned"), "owned", PerchState::Live, "old-session", ppid);
    make_perch(perch_dir("psyche"), "psyche", PerchState::Psyche, "sess-3", std::nullopt);

    EXPECT_EQ(find_perch_by_session("sess-1"), "recorded");
    // No record carries sess-2: the host's perch answers and now records it.
    EXPECT_EQ(find_perch_by_session("sess-2"), "owned");
    const auto patched = parse_perch_record(test::read_text(info_file(std::string("owned"))));
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->session_id, "sess-2");
    EXPECT_EQ(find_perch_by_parent_pid(), "owned");
    // A Psyche's record never answers, and the host's perch is taken instead.
    EXPECT_EQ(find_perch_by_session("sess-3"), "owned");

    fs::remove(ready_file(std::string("owned")));
    EXPECT_EQ(find_perch_by_session("sess-9"), std::nullopt);
}

TEST_F(PerchLookupTest, ACachedAnswerIsTrustedOnlyWhileTheRecordCarriesTheSession) {
    make_perch(perch_dir("one"), "one", PerchState::Live, "sess-1", std::nullopt);
    ASSERT_EQ(find_perch_by_session("sess-1"), "one");
    ASSERT_TRUE(fs::exists(session_cache_path()));

    // The session moved to another perch: the cache must not answer the old one.
    make_perch(perch_dir("one"), "one", PerchState::Live, "sess-other", std::nullopt);
    make_perch(perch_dir("two"), "two", PerchState::Live, "sess-1", std::nullopt);
    EXPECT_EQ(find_perch_by_session("sess-1"), "two");

    // A soft-stopped perch is no answer either.
    fs::remove(ready_file(std::string("two")));
    EXPECT_EQ(find_perch_by_session("sess-1"), std::nullopt);

    // A nested perch is cached and answered by its own folder.
    make_perch(nested_perch_dir("agent", "agent-w1"), "agent-w1", PerchState::Working, "sess-n", std::nullopt);
    EXPECT_EQ(find_perch_by_session("sess-n"), "agent-w1");
    const auto cache = parse_json_strict(test::read_text(session_cache_path()));
    ASSERT_TRUE(cache);
    const auto& entries = (*cache)["entries"];
    const auto nested = std::find_if(entries.begin(), entries.end(), [](const Json& e) { return e["session_id"] == "sess-n"; });
    ASSERT_NE(nested, entries.end());
    EXPECT_EQ((*nested)["perch_id"], "agent-w1");
    EXPECT_EQ((*nested)["agent_id"], "agent");
    EXPECT_EQ(find_perch_by_session("sess-n"), "agent-w1");
}

// The identity of the cache file: a full lookup always replaces the file, an answer from the cache
// leaves it alone.
std::uint64_t cache_inode() { return test::file_identity(session_cache_path()).value_or(0); }

TEST_F(PerchLookupTest, TwoSessionsAlternatingAreBothAnsweredFromTheCache) {
    make_perch(perch_dir("one"), "one", PerchState::Live, "sess-1", std::nullopt);
    make_perch(nested_perch_dir("agent", "agent-w1"), "agent-w1", PerchState::Working, "sess-2", std::nullopt);
    ASSERT_EQ(find_perch_by_session("sess-1"), "one");
    ASSERT_EQ(find_perch_by_session("sess-2"), "agent-w1");
    const std::uint64_t written = cache_inode();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(find_perch_by_session("sess-1"), "one");
        EXPECT_EQ(find_perch_by_session("sess-2"), "agent-w1");
    }
    EXPECT_EQ(cache_inode(), written);

    // Stopping one of them is seen at once; the other is still answered from the cache.
    fs::remove(ready_file(std::string("one")));
    EXPECT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    const std::uint64_t after_stop = cache_inode();
    EXPECT_EQ(find_perch_by_session("sess-2"), "agent-w1");
    EXPECT_EQ(cache_inode(), after_stop);
}

TEST_F(PerchLookupTest, ARememberedNoPerchGoesWhenAPerchCanHaveAppeared) {
    // Pinned from the start: a slow moment between two lookups must not age the remembered answer.
    ScopedClock clock(now());
    make_perch(perch_dir("other"), "other", PerchState::Live, "sess-other", std::nullopt);
    ASSERT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    const std::uint64_t written = cache_inode();
    EXPECT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    EXPECT_EQ(cache_inode(), written);  // the remembered answer

    // A new perch folder changes the perch directory: found at once.
    make_perch(perch_dir("one"), "one", PerchState::Live, "sess-1", std::nullopt);
    EXPECT_EQ(find_perch_by_session("sess-1"), "one");

    // A perch that becomes ready again in its existing folder leaves the perch directory as it
    // was: it is found once the remembered answer is three seconds old.
    fs::remove(ready_file(std::string("one")));
    ASSERT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    const std::uint64_t remembered = cache_inode();
    test::write_text(ready_file(std::string("one")), "");
    clock.advance(2s);
    EXPECT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    EXPECT_EQ(cache_inode(), remembered);
    clock.advance(1s);
    EXPECT_EQ(find_perch_by_session("sess-1"), "one");
    // So is one at once when the clock went back and the answer's time lies ahead.
    fs::remove(ready_file(std::string("one")));
    ASSERT_EQ(find_perch_by_session("sess-1"), std::nullopt);
    test::write_text(ready_file(std::string("one")), "");
    clock.advance(-1s);
    EXPECT_EQ(find_perch_by_session("sess-1"), "one");
}

TEST_F(PerchLookupTest, TheCacheKeepsABoundedNumberOfSessions) {
    test::prepare_home();
    for (int i = 0; i < 80; ++i) (void)find_perch_by_session("sess-" + std::to_string(i));
    const auto cache = parse_json_strict(test::read_text(session_cache_path()));
    ASSERT_TRUE(cache);
    EXPECT_LE((*cache)["entries"].size(), 64u);
    EXPECT_EQ((*cache)["entries"].back()["session_id"], "sess-79");
}

TEST_F(PerchLookupTest, ACacheNamingAnotherPathOrUnreadableIsIgnored) {
    // A perch-like folder outside the perch directory, named by a forged cache.
    make_perch(home.root() / "outside", "outside", PerchState::Live, "sess-1", std::nullopt);
    for (const char* cache : {R"({"entries":[{"session_id":"sess-1","perch_id":"../../outside","at":1}]})",
                              R"({"entries":[{"session_id":"sess-1","perch_id":"x","agent_id":"../..","at":1}]})",
                              R"({"session_id":"sess-1","perch_id":"../../outside"})", "not json", "[]"}) {
        test::write_text(session_cache_path(), cache);
        EXPECT_EQ(find_perch_by_session("sess-1"), std::nullopt) << cache;
    }
}

TEST_F(PerchLookupTest, PatchingKeepsEveryOtherMemberInPlace) {
    const fs::path folder = perch_dir("keep");
    fs::create_directories(folder);
    const std::string before =
        R"({"talvo_id":"keep","started":"t","mode":"listen","pid":"BUSY","session_id":"old","state":"live",)"
        R"("future_member":{"b":1,"a":2},"parent_pid":7})";
    test::write_text(info_file_at(folder), before);
    patch_session_id("keep", "new-session");
    EXPECT_EQ(
        test::read_text(info_file_at(folder)),
        R"({"talvo_id":"keep","started":"t","mode":"listen","pid":"BUSY","session_id":"new-session","state":"live",)"
        R"("future_member":{"b":1,"a":2},"parent_pid":7})");

    // Left alone: a record that is not a perch record, a missing one, an id that is not a name.
    const fs::path odd = perch_dir("odd");
    fs::create_directories(odd);
    test::write_text(info_file_at(odd), R"({"session_id":"old"})");
    patch_session_id("odd", "new");
    EXPECT_EQ(test::read_text(info_file_at(odd)), R"({"session_id":"old"})");
    patch_session_id("absent", "new");
    EXPECT_FALSE(fs::exists(perch_dir("absent")));
    make_perch(home.root() / "outside", "outside", PerchState::Live, "old", std::nullopt);
    const std::string outside_before = test::read_text(home.root() / "outside" / "info.json");
    patch_session_id("../../outside", "new");
    EXPECT_EQ(test::read_text(home.root() / "outside" / "info.json"), outside_before);
}

TEST_F(PerchLookupTest, ClearingTheSessionCacheIgnoresAMissingFile) {
    clear_session_cache();
    EXPECT_EQ(session_cache_path(), home.home() / "talvery" / ".session-cache");
    test::write_text(session_cache_path(), "{}");
    clear_session_cache();
    EXPECT_FALSE(fs::exists(session_cache_path()));
}

}  // namespace
}  // namespace talvo
