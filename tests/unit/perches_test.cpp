/*
 * Checks how perches are found on disk, judged online or offline, and cleared away. The helpers
 * build a record in memory and write it into a folder, with or without the ready file; the tests
 * then ask the library about that folder by id, by path or through a full enumeration. The later
 * tests cover removal: first whether a single folder may go, then the sweep that deletes an
 * agent's offline workers and must leave every other perch alone. Folder times matter there, so a
 * folder is aged only after its contents are written.
 */
#include "common/records/perches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Whether make_perch leaves a ready file; a named value reads better in the calls than a bare
// bool.
enum class Ready { yes, no };

// The pid is put in after creation so that a test can store either a number or a text such as
// BUSY.
PerchRecord record(const std::string& id, PidValue pid, PerchState state = PerchState::Listener,
                std::optional<std::uint32_t> parent_pid = std::nullopt) {
    PerchRecord info = PerchRecord::create(id, "listen", 0, "sess", state, parent_pid, std::nullopt);
    info.pid = std::move(pid);
    return info;
}

// Creating the inbox also creates the perch folder and its missing parents. The ready file is
// empty, as its presence alone is what counts. Writing these entries renews the folder's
// modification time, so any ageing has to come afterwards.
void make_perch(const fs::path& folder, const PerchRecord& info, Ready ready = Ready::yes) {
    fs::create_directories(folder / "inbox");
    test::write_text(info_file_at(folder), perch_record_text(info));
    if (ready == Ready::yes) test::write_text(ready_file_at(folder), "");
}

// A process id that no process holds any more.
std::uint32_t ended_pid() { return static_cast<std::uint32_t>(test::ended_pid()); }

// A positive span moves the folder into the past, a negative one into the future: -3600 seconds
// gives a time one hour ahead.
void age_folder(const fs::path& folder, std::chrono::seconds by) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - by);
}

// Keeps the order of the entries, which the enumeration test relies on.
std::vector<std::string> ids_of(const std::vector<PerchEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

class PerchesTest : public ::testing::Test {
protected:
    test::TempHome home;
    // The pid of the test itself, which is certain to be alive for as long as the test runs.
    const std::uint32_t self = static_cast<std::uint32_t>(talvo::current_pid());
};

TEST_F(PerchesTest, OnlineNeedsReadyARecordAndALiveOrTextPid) {
    struct Case {
        const char* id;
        std::optional<PerchRecord> info;  // none: a record that does not parse
        Ready ready;
        bool online;
    };
    // Each offline case lacks one thing: a living process, the ready file or a readable record. A
    // text pid cannot be looked up as a process, so any text counts as alive, even an empty one,
    // while the number 0 does not.
    const std::vector<Case> cases = {
        {"live-pid", record("live-pid", PidValue::number(self)), Ready::yes, true},
        {"busy", record("busy", PidValue::text("BUSY")), Ready::yes, true},
        {"any-text", record("any-text", PidValue::text("")), Ready::yes, true},
        {"ended-pid", record("ended-pid", PidValue::number(ended_pid())), Ready::yes, false},
        {"worker-pid-0", record("worker-pid-0", PidValue::number(0), PerchState::Working), Ready::yes, false},
        {"not-ready", record("not-ready", PidValue::number(self)), Ready::no, false},
        {"busy-not-ready", record("busy-not-ready", PidValue::text("BUSY")), Ready::no, false},
        {"malformed", std::nullopt, Ready::yes, false},
    };
    for (const auto& c : cases) {
        const fs::path folder = perch_dir(c.id);
        if (c.info) {
            make_perch(folder, *c.info, c.ready);
        } else {
            fs::create_directories(folder);
            // The text breaks off after the colon. The ready file is still written, so the broken
            // record alone makes this perch offline.
            test::write_text(info_file_at(folder), "{\"talvo_id\":");
            test::write_text(ready_file_at(folder), "");
        }
        EXPECT_EQ(is_perch_online(c.id), c.online) << c.id;
        // Asking by id and asking by folder must give the same answer.
        EXPECT_EQ(is_perch_online_at(folder), c.online) << c.id;
    }
    EXPECT_FALSE(is_perch_online("never-made"));
    // An id that is not one plain name never becomes a path.
    make_perch(home.root() / "outside", record("outside", PidValue::number(self)));
    // The perch made above is complete and has a live pid, so a lookup that followed the dots to
    // it would answer yes.
    EXPECT_FALSE(is_perch_online("../../outside"));
}

TEST_F(PerchesTest, WorkerIdsAreRecognisedByTheirDigits) {
    for (const char* id : {"foo-w1", "bar-w42", "agent-w0", "a-b-w7", "x-wide-w3"})
        EXPECT_TRUE(is_worker_perch(id)) << id;
    // Each name breaks one part of the pattern: some text, then -w in lower case, then digits up
    // to the end. For instance w1 has no dash, -w1 has nothing before it, foo-w has no digits and
    // foo-w1x goes on after them.
    for (const char* id : {"my-widget", "foo-psyche", "w1", "-w1", "foo-w", "foo-W1", "foo-w1x", "foo", ""})
        EXPECT_FALSE(is_worker_perch(id)) << id;

    // What remains after the agent id must be -w and digits. For api, the name api-web-w1 leaves
    // -web-w1 and is refused; for api-w, the name api-w-w2 leaves -w2 and is accepted. An empty
    // agent owns nothing.
    const std::vector<std::tuple<std::string, std::string, bool>> own = {
        {"api", "api-w1", true},     {"api", "api-w275", true},    {"api", "api-web-w1", false},
        {"api", "api-w", false},     {"api", "api-w1x", false},    {"api", "api-wide", false},
        {"api", "apix-w1", false},   {"api", "api-psyche", false}, {"api", "API-w1", false},
        {"api-w", "api-w-w2", true}, {"", "-w1", false},
    };
    for (const auto& [agent, name, expected] : own)
        EXPECT_EQ(is_own_worker_id(agent, name), expected) << agent << " " << name;
}

// None of these folders is created: the answer comes from the path's text alone. The parent must
// be called nested and the last name must have the right form, so the same name directly under
// talvery is refused.
TEST_F(PerchesTest, PathPredicatesLookAtTheLastTwoComponents) {
    const fs::path talvery = home.home() / "talvery";
    struct Case {
        fs::path path;
        bool psyche;
        bool worker;
    };
    std::vector<Case> cases = {
        {talvery / "foo" / "nested" / "foo-psyche", true, false},
        {talvery / "foo-psyche", false, false},
        {talvery / "foo" / "nested" / "foo-w275", false, true},
        {talvery / "foo-w275", false, false},
        {talvery / "foo" / "other" / "foo-psyche", false, false},
        {talvery / "foo" / "other" / "foo-w1", false, false},
        {"nested/x-psyche", true, false},
        {"x-psyche", false, false},
        {fs::path("nested") / "x-w1", false, true},
    };
    // Byte paths that are not UTF-8, which UTF-16 paths cannot hold.
    if (!test::on_windows()) {
        // The byte 0xff never occurs in UTF-8. It stands once in the last name and once in the
        // parent, and either is enough for a no.
        cases.push_back({fs::path("nested") / "bad-\xff-w1", false, false});
        cases.push_back({fs::path("ne\xffsted") / "x-psyche", false, false});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(is_psyche_perch_path(c.path), c.psyche) << c.path;
        EXPECT_EQ(is_worker_perch_path(c.path), c.worker) << c.path;
    }
}

TEST_F(PerchesTest, EnumerationListsFlatAndNestedPerchesNestedWinning) {
    make_perch(perch_dir("alpha"), record("alpha", PidValue::number(self)));
    make_perch(perch_dir("beta"), record("beta", PidValue::text("BUSY")));
    make_perch(nested_perch_dir("alpha", "alpha-w1"), record("alpha-w1", PidValue::number(0), PerchState::Working));
    // The Psyche's flat folder holds a record too: only the nested one is listed.
    make_perch(perch_dir("alpha-psyche"), record("alpha-psyche", PidValue::number(self), PerchState::Psyche));
    // The same id now exists in both layouts, and the checks below expect it once, with the nested
    // path.
    make_perch(nested_perch_dir("alpha", "alpha-psyche"),
               record("alpha-psyche", PidValue::number(self), PerchState::Psyche));
    // Skipped: a malformed record, a folder without a record (its nested child still counts),
    // a second nested level, a plain file, a name that is not UTF-8.
    fs::create_directories(perch_dir("broken"));
    test::write_text(info_file(std::string("broken")), "not json");
    fs::create_directories(perch_dir("gamma"));
    // The folder gamma holds no record and is not listed itself, yet its child must be.
    make_perch(nested_perch_dir("gamma", "gamma-psyche"),
               record("gamma-psyche", PidValue::number(self), PerchState::Psyche));
    make_perch(nested_perch_dir("alpha", "alpha-w1") / "nested" / "deep", record("deep", PidValue::number(self)));
    test::write_text(talvery_dir() / ".registry", "");
    if (!test::on_windows()) make_perch(perch_dir("bad\xff"), record("bad", PidValue::number(self)));

    const auto entries = enumerate_perches();
    auto ids = ids_of(entries);
    // A directory listing has no fixed order, so the names are compared sorted, while the unsorted
    // ids are kept for the order checks at the end.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"alpha", "alpha-psyche", "alpha-w1", "beta", "gamma-psyche"}));

    for (const auto& entry : entries) {
        EXPECT_EQ(entry.info.talvo_id, entry.id);
        EXPECT_EQ(entry.path.filename(), entry.id);
        // For alpha-psyche this proves that the nested folder was chosen over the flat one.
        if (entry.id != "alpha" && entry.id != "beta") {
            EXPECT_EQ(entry.path.parent_path().filename(), "nested") << entry.id;
        }
    }
    // A flat perch comes before its own nested children.
    const auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    // Only the order of parent and child is promised here, not that of unrelated perches.
    EXPECT_LT(pos("alpha"), pos("alpha-w1"));
    EXPECT_LT(pos("alpha"), pos("alpha-psyche"));
}

TEST_F(PerchesTest, AManyPerchEnumerationKeepsTheListingOrderAndFollowsOnlyFolderLinks) {
    SKIP_ON_WINDOWS("symbolic links cannot be made here");
    // Enough flat folders for the enumeration to be spread over threads.
    for (int i = 0; i < 300; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        // Every third perch lacks the ready file. Such perches must still be listed, with
        // was_ready set to false.
        make_perch(perch_dir(id), record(id, PidValue::text("BUSY")), i % 3 == 0 ? Ready::no : Ready::yes);
        if (i % 2 == 0) make_perch(nested_perch_dir(id, id + "-w1"), record(id + "-w1", PidValue::number(0)));
    }
    // A folder reached through a link is listed; a record that is a link is not read.
    make_perch(home.root() / "kept-elsewhere", record("linked", PidValue::text("BUSY")));
    fs::create_symlink(home.root() / "kept-elsewhere", perch_dir("linked"));
    make_perch(home.root() / "nested-elsewhere" / "agent-1-w1", record("agent-1-w1", PidValue::number(0)));
    // An odd number was picked on purpose: only even agents got a nested folder above, so the name
    // is still free for the link.
    fs::create_symlink(home.root() / "nested-elsewhere", perch_dir("agent-1") / "nested");
    fs::create_directories(perch_dir("record-link"));
    fs::create_symlink(info_file(std::string("agent-2")), info_file(std::string("record-link")));

    std::vector<fs::path> expected;
    // symlink_status does not follow links, so the folder whose record is a link drops out. Its
    // target agent-2 has a good record, which following the link would have found.
    for (const auto& folder : perch_folders(talvery_dir()))
        if (fs::is_regular_file(fs::symlink_status(info_file_at(folder)))) expected.push_back(folder);
    const auto entries = enumerate_perches();
    std::vector<fs::path> paths;
    for (const auto& entry : entries) paths.push_back(entry.path);
    // Compares the order as well as the contents, so work spread over threads must still yield the
    // order of the listing.
    EXPECT_EQ(paths, expected);
    // 300 flat perches, 150 nested workers of the even agents, and the 2 reached through links:
    // linked and agent-1-w1.
    EXPECT_EQ(entries.size(), 300u + 150u + 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.was_ready, fs::exists(ready_file_at(entry.path))) << entry.id;
        EXPECT_EQ(entry.record_text, test::read_text(info_file_at(entry.path))) << entry.id;
    }
    // By default an entry carries the file's text as stored, as checked above. Compact gives the
    // text written anew from the parsed record, and none leaves it empty.
    const auto compact = enumerate_perches(RecordText::compact);
    ASSERT_EQ(compact.size(), entries.size());
    EXPECT_EQ(compact[0].record_text, perch_record_text(compact[0].info));
    EXPECT_TRUE(enumerate_perches(RecordText::none)[0].record_text.empty());
}

TEST_F(PerchesTest, EnumerationOfAMissingOrEmptyPerchDirectoryIsEmpty) {
    EXPECT_TRUE(enumerate_perches().empty());
    // A missing directory has to give an empty list too, not an error.
    fs::remove_all(home.home() / "talvery");
    EXPECT_TRUE(enumerate_perches().empty());
}

TEST_F(PerchesTest, PidsAreReadFromTheRecordOfAFolder) {
    const fs::path numeric = perch_dir("numeric");
    make_perch(numeric, record("numeric", PidValue::number(1234)));
    const fs::path busy = perch_dir("busy");
    // Text pid and numeric parent pid together show that the two are read independently: the first
    // gives nothing, the second 77.
    make_perch(busy, record("busy", PidValue::text("BUSY"), PerchState::Listener, 77));
    const fs::path malformed = perch_dir("malformed");
    fs::create_directories(malformed);
    // Valid JSON, but without the members of a record, so neither pid can be read from it.
    test::write_text(info_file_at(malformed), "{}");

    EXPECT_EQ(get_pid_from_info(numeric), 1234u);
    EXPECT_EQ(get_parent_pid_from_info(numeric), std::nullopt);
    EXPECT_EQ(get_pid_from_info(busy), std::nullopt);
    EXPECT_EQ(get_parent_pid_from_info(busy), 77u);
    EXPECT_EQ(get_pid_from_info(malformed), std::nullopt);
    EXPECT_EQ(get_parent_pid_from_info(malformed), std::nullopt);
    EXPECT_EQ(get_pid_from_info(perch_dir("missing")), std::nullopt);
}

// A folder without a record may belong to a perch that is still being set up, so it is kept while
// it is young.
TEST_F(PerchesTest, ARecordlessFolderIsKeptForTheGraceWindow) {
    SKIP_ON_WINDOWS("a folder's times cannot be set here");
    const fs::path complete = perch_dir("complete");
    make_perch(complete, record("complete", PidValue::number(self)));
    // As new as can be, yet removable: the window protects only folders without a record.
    age_folder(complete, std::chrono::seconds(0));
    const fs::path fresh = perch_dir("fresh");
    fs::create_directories(fresh);
    const fs::path old = perch_dir("old");
    fs::create_directories(old);
    // 31 seconds is already past the window.
    age_folder(old, std::chrono::seconds(31));
    const fs::path future = perch_dir("future");
    fs::create_directories(future);
    // A time ahead of the clock must not protect the folder, or it would stay until the clock
    // caught up.
    age_folder(future, std::chrono::seconds(-3600));

    EXPECT_TRUE(safe_to_remove(complete));
    EXPECT_FALSE(safe_to_remove(fresh));
    EXPECT_TRUE(safe_to_remove(old));
    EXPECT_TRUE(safe_to_remove(future));
    EXPECT_TRUE(safe_to_remove(perch_dir("missing")));
}

TEST_F(PerchesTest, SweepRemovesOnlyTheAgentsOwnOfflineWorkers) {
    // The default pid 0 makes a worker offline although make_perch gives it a ready file.
    const auto worker = [](const std::string& id, PidValue pid = PidValue::number(0)) {
        return record(id, std::move(pid), PerchState::Working);
    };
    make_perch(perch_dir("me"), record("me", PidValue::number(self), PerchState::Live));
    make_perch(nested_perch_dir("me", "me-w1"), worker("me-w1", PidValue::number(self)));  // online
    make_perch(nested_perch_dir("me", "me-w2"), worker("me-w2"));                          // offline
    // Offline as well, but its name is not that of a worker, so the sweep must pass it by.
    make_perch(nested_perch_dir("me", "me-psyche"), record("me-psyche", PidValue::number(0), PerchState::Psyche));
    make_perch(perch_dir("me-w7"), worker("me-w7"));  // older flat layout, offline
    make_perch(nested_perch_dir("other", "other-w1"), worker("other-w1"));
    make_perch(perch_dir("other-w2"), worker("other-w2"));

    // The two are me-w2, which is nested, and me-w7, which is flat.
    EXPECT_EQ(sweep_own_orphaned_workers("me"), 2u);
    EXPECT_TRUE(fs::exists(nested_perch_dir("me", "me-w1")));
    EXPECT_FALSE(fs::exists(nested_perch_dir("me", "me-w2")));
    EXPECT_FALSE(fs::exists(perch_dir("me-w7")));
    EXPECT_TRUE(fs::exists(nested_perch_dir("me", "me-psyche")));
    EXPECT_TRUE(fs::exists(perch_dir("me")));
    EXPECT_TRUE(fs::exists(nested_perch_dir("other", "other-w1")));
    EXPECT_TRUE(fs::exists(perch_dir("other-w2")));
    // The result counts removals, so a second sweep finds nothing left to do.
    EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
}

TEST_F(PerchesTest, SweepLeavesAgentsWhoseIdsMerelyStartWithTheSameText) {
    SKIP_ON_WINDOWS("a folder's times cannot be set here");
    const auto worker = [](const std::string& id) { return record(id, PidValue::number(0), PerchState::Working); };
    make_perch(perch_dir("api"), record("api", PidValue::text("BUSY"), PerchState::Live));
    make_perch(perch_dir("api-web"), record("api-web", PidValue::text("BUSY"), PerchState::Live));
    make_perch(nested_perch_dir("api-web", "api-web-w1"), worker("api-web-w1"));
    make_perch(perch_dir("api-web-w2"), worker("api-web-w2"));
    // An agent named like a worker of "api", offline, with a nested Psyche of its own.
    make_perch(perch_dir("api-w3"), record("api-w3", PidValue::number(ended_pid()), PerchState::Live), Ready::no);
    // The agent api-w3 has a fitting name and an ended pid, but its state is Live and it has this
    // child. A sweep for api that went by name and pid alone would delete both.
    make_perch(nested_perch_dir("api-w3", "api-w3-psyche"),
               record("api-w3-psyche", PidValue::number(0), PerchState::Psyche));
    // Its state is Working and its pid is 0, so only the name, which has no digits after -w, keeps
    // it from the sweep.
    make_perch(perch_dir("api-wide"), record("api-wide", PidValue::number(0), PerchState::Working));
    // The flat folders a worker's spool leaves behind have no record: removed once old enough.
    fs::create_directories(perch_dir("api-w4"));
    test::write_text(perch_dir("api-w4") / "spool.db", "");
    // This has to follow the writing of spool.db, since a new entry would make the folder young
    // again.
    age_folder(perch_dir("api-w4"), std::chrono::seconds(60));
    // Also without a record but just made, so the grace window keeps it for now.
    fs::create_directories(perch_dir("api-w5"));

    // Only api-w4 goes.
    EXPECT_EQ(sweep_own_orphaned_workers("api"), 1u);
    for (const char* id : {"api", "api-web", "api-web-w2", "api-w3", "api-wide", "api-w5"})
        EXPECT_TRUE(fs::exists(perch_dir(id))) << id;
    EXPECT_TRUE(fs::exists(nested_perch_dir("api-web", "api-web-w1")));
    EXPECT_TRUE(fs::exists(nested_perch_dir("api-w3", "api-w3-psyche")));
    EXPECT_FALSE(fs::exists(perch_dir("api-w4")));
}

TEST_F(PerchesTest, SweepOfAnInvalidAgentIdRemovesNothing) {
    // An offline worker outside the perch directory, placed where ../../x followed by -w1 would
    // lead. A sweep that joined the id into a path unchecked could delete it.
    make_perch(home.root() / "x-w1", record("x-w1", PidValue::number(0), PerchState::Working));
    EXPECT_EQ(sweep_own_orphaned_workers("../../x"), 0u);
    // An empty id must not be taken as a prefix that fits every worker.
    EXPECT_EQ(sweep_own_orphaned_workers(""), 0u);
    EXPECT_TRUE(fs::exists(home.root() / "x-w1"));
}

}  // namespace
}  // namespace talvo
