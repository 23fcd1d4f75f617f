/*
 * Checks how a wrapper's handoff state travels through a JSON file: written whole, parsed
 * strictly, then either read in place or consumed by a load that deletes it. The state may lie in
 * a flat perch or a nested one, and the resolver picks the path that the load is then given. The
 * waiting read is driven by a small RetryPlan, whose hook lets a test publish a file between two
 * looks. The fixture's home is made anew for each test, so the name foo-psyche can be used again
 * without meeting an earlier test's files.
 */
#include "common/records/handoff_state.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/records/paths.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace std::chrono_literals;
using talvo::test::read_text;
using talvo::test::TempHome;
using talvo::test::write_text;

namespace {

// No member has its default value, so one lost between write and read shows in the comparison.
// That matters most for the last: an absent pulse_psyche reads as false, so only true proves that
// it was stored.
const WrapperHandoffState STATE{"0b7e6a52-1f7e-4c1a-9a51-3c9b2f0e8d11", 3, 1700000000, true};

// The nested counterpart of wrapper_state_path, with the same file name. It only builds the path;
// a test must create the folder before writing there.
fs::path nested_file(std::string_view agent, std::string_view psyche) {
    return nested_perch_dir(agent, psyche) / "wrapper-state.json";
}

// Looks at the folder itself, not below it. The folder must exist, since the iterator throws on a
// missing one.
std::vector<std::string> tmp_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
}

class HandoffStateTest : public testing::Test {
protected:
    TempHome home;
};

}  // namespace

TEST_F(HandoffStateTest, WriteAtomicThenLoadAndDeleteGivesTheSameStateAndRemovesTheFile) {
    const fs::path target = wrapper_state_path("foo-psyche");
    // write_atomic makes no folders, so the perch has to be there first.
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(write_atomic(target, STATE));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(tmp_leftovers(target.parent_path()).empty());
    EXPECT_EQ(load_and_delete(target), STATE);
    EXPECT_FALSE(fs::exists(target));
    // The first load consumed the file, so a second one finds no state: a handoff is taken once.
    EXPECT_EQ(load_and_delete(target), std::nullopt);
}

TEST_F(HandoffStateTest, FileIsPrettyWithAllFourMembersAndNoFinalLineFeed) {
    const fs::path target = home.root() / "wrapper-state.json";
    ASSERT_TRUE(write_atomic(target, WrapperHandoffState{"x", 3, 1700000000, false}));
    // The whole text is compared, which fixes the member order, the indent of two spaces and the
    // missing line feed at the end.
    EXPECT_EQ(read_text(target),
              "{\n"
              "  \"session_uuid\": \"x\",\n"
              "  \"gen\": 3,\n"
              "  \"last_fresh_launch_epoch\": 1700000000,\n"
              "  \"pulse_psyche\": false\n"
              "}");
    // A second write replaces the first completely.
    ASSERT_TRUE(write_atomic(target, WrapperHandoffState{"", 0, 0, false}));
    // The second text is shorter than the first, so any bytes left over from the first would break
    // the parse. It also shows that an empty session_uuid and zero numbers are valid to the
    // parser.
    EXPECT_EQ(parse_wrapper_state(read_text(target)), (WrapperHandoffState{"", 0, 0, false}));
}

TEST_F(HandoffStateTest, WriteAtomicIntoAMissingFolderFailsAndCreatesNothing) {
    const fs::path target = home.root() / "absent" / "wrapper-state.json";
    EXPECT_FALSE(write_atomic(target, STATE));
    // Checks the parent rather than the file: a failed write must not leave the folder behind
    // either.
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(HandoffStateTest, LoadAndDeleteRemovesMalformedFilesAndLeavesUnreadableOnes) {
    // Broken syntax, a gen given as text, and an empty file. All three can be read, so they are
    // deleted although they yield no state; a bad file is not met again at the next load.
    for (const char* text : {"not json", R"({"session_uuid":"x","gen":"3","last_fresh_launch_epoch":1})", ""}) {
        const fs::path file = home.root() / "state.json";
        write_text(file, text);
        EXPECT_EQ(load_and_delete(file), std::nullopt) << text;
        EXPECT_FALSE(fs::exists(file)) << text;
    }
    // A folder in the file's place cannot be read, so it is not deleted.
    const fs::path folder = home.root() / "folder.json";
    fs::create_directories(folder);
    EXPECT_EQ(load_and_delete(folder), std::nullopt);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(HandoffStateParseTest, ReadingRules) {
    struct Case {
        const char* text;
        std::optional<WrapperHandoffState> expected;
    };
    // Expected both when pulse_psyche is absent and when it is null: the two mean false, while the
    // other three members are required.
    const WrapperHandoffState legacy{"legacy-uuid", 3, 1700000000, false};
    // Member order is free and unknown members are ignored, but a repeated member is refused. The
    // numbers are held to their widths: gen takes 4294967295 (32 bits full) and refuses
    // 4294967296, and the epoch goes up to 18446744073709551615 (64 bits full). Negative,
    // fractional and quoted numbers are refused, not converted.
    const std::vector<Case> cases = {
        {R"({"session_uuid":"legacy-uuid","gen":3,"last_fresh_launch_epoch":1700000000})", legacy},
        {R"({"session_uuid":"legacy-uuid","gen":3,"last_fresh_launch_epoch":1700000000,"pulse_psyche":null})", legacy},
        {R"({"pulse_psyche":true,"extra":[1],"last_fresh_launch_epoch":18446744073709551615,"gen":4294967295,)"
         R"("session_uuid":""})",
         WrapperHandoffState{"", 4294967295u, 18446744073709551615u, true}},
        {R"({"session_uuid":"a","session_uuid":"b","gen":3,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"gen":3,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","gen":3})", std::nullopt},
        {R"({"session_uuid":null,"gen":3,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","gen":-1,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","gen":4294967296,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","gen":1.5,"last_fresh_launch_epoch":1})", std::nullopt},
        {R"({"session_uuid":"a","gen":3,"last_fresh_launch_epoch":-1})", std::nullopt},
        {R"({"session_uuid":"a","gen":3,"last_fresh_launch_epoch":"1"})", std::nullopt},
        {R"({"session_uuid":"a","gen":3,"last_fresh_launch_epoch":1,"pulse_psyche":"true"})", std::nullopt},
        {R"({"session_uuid":"a","gen":3,"last_fresh_launch_epoch":1,"pulse_psyche":1})", std::nullopt},
        {R"(["a",3,1])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_wrapper_state(c.text);
        if (c.expected) {
            // Must be an ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST_F(HandoffStateTest, WriteWrapperStateCreatesTheFlatPerchAndReadsNeverDelete) {
    const fs::path perch = perch_dir("foo-psyche");
    // Without this the mode check below could be looking at a folder that someone else made.
    ASSERT_FALSE(fs::exists(perch));
    EXPECT_EQ(wrapper_state_path("foo-psyche"), perch / "wrapper-state.json");
    ASSERT_TRUE(write_wrapper_state("foo-psyche", STATE));
    if (const auto mode = test::posix_mode(perch)) {
        // The mask drops everything but the permission bits; 0700 leaves the perch to its owner.
        EXPECT_EQ(*mode & 0777, 0700u);
    }
    EXPECT_EQ(read_wrapper_state("foo-psyche"), STATE);
    EXPECT_EQ(read_wrapper_state("foo-psyche"), STATE);
    EXPECT_TRUE(fs::exists(wrapper_state_path("foo-psyche")));
    EXPECT_TRUE(tmp_leftovers(perch).empty());

    EXPECT_EQ(read_wrapper_state("never-had-a-perch"), std::nullopt);
    write_text(wrapper_state_path("broken"), "not valid json {{");
    EXPECT_EQ(read_wrapper_state("broken"), std::nullopt);
    // A malformed file stays where it is, unlike with load_and_delete.
    EXPECT_TRUE(fs::exists(wrapper_state_path("broken")));
}

TEST_F(HandoffStateTest, WriteWrapperStateReportsTheWriteErrorWhenThePerchCannotBeMade) {
    // A file where the perch folder should be.
    write_text(perch_dir("foo-psyche"), "in the way");
    EXPECT_FALSE(write_wrapper_state("foo-psyche", STATE));
}

TEST_F(HandoffStateTest, ResolutionPrefersTheNestedFileUnlessTheFlatOneIsStrictlyNewer) {
    enum class Has { none, nested, flat, both };
    struct Case {
        const char* name;
        Has has;
        int flat_minus_nested_secs;  // for Has::both
        bool want_flat;
    };
    // With neither file there, the answer is still a path, the flat one. With both, a tie goes to
    // the nested file.
    const std::vector<Case> cases = {
        {"neither", Has::none, 0, true},      {"nested only", Has::nested, 0, false},
        {"flat only", Has::flat, 0, true},    {"flat newer", Has::both, 10, true},
        {"equal times", Has::both, 0, false}, {"nested newer", Has::both, -10, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new agent for each case, so that files of earlier cases cannot sway the choice.
        const std::string agent = "agent" + std::to_string(n++);
        const std::string psyche = agent + "-psyche";
        const fs::path nested = nested_file(agent, psyche);
        const fs::path flat = wrapper_state_path(psyche);
        // The times are set by hand, as two writes in a row could land on the same tick. For "flat
        // newer" the nested file gets base and the flat one base + 10 s, which is still in the
        // past.
        const auto base = fs::file_time_type::clock::now() - 1h;
        if (c.has == Has::nested || c.has == Has::both) {
            fs::create_directories(nested.parent_path());
            ASSERT_TRUE(write_atomic(nested, STATE));
            fs::last_write_time(nested, base);
        }
        if (c.has == Has::flat || c.has == Has::both) {
            ASSERT_TRUE(write_wrapper_state(psyche, STATE));
            fs::last_write_time(flat, base + std::chrono::seconds(c.flat_minus_nested_secs));
        }
        EXPECT_EQ(wrapper_state_path_resolved(agent, psyche), c.want_flat ? flat : nested) << c.name;
    }
}

TEST_F(HandoffStateTest, ResolvedReadAndDeleteTakesTheNestedCopyWhenTheFlatOneIsOlder) {
    const WrapperHandoffState old_flat{"flat-uuid", 1, 1, false};
    ASSERT_TRUE(write_wrapper_state("foo-psyche", old_flat));
    // Aged before the nested copy is written, so that the nested one is newer by its natural time.
    fs::last_write_time(wrapper_state_path("foo-psyche"), fs::file_time_type::clock::now() - 1h);
    fs::create_directories(nested_perch_dir("foo", "foo-psyche"));
    ASSERT_TRUE(write_atomic(nested_file("foo", "foo-psyche"), STATE));

    const fs::path chosen = wrapper_state_path_resolved("foo", "foo-psyche");
    // The two copies hold different states, so the value returned tells which file was read.
    EXPECT_EQ(load_and_delete(chosen), STATE);
    EXPECT_FALSE(fs::exists(nested_file("foo", "foo-psyche")));
    // With the nested copy gone the flat one is next.
    EXPECT_EQ(load_and_delete(wrapper_state_path_resolved("foo", "foo-psyche")), old_flat);
}

TEST_F(HandoffStateTest, WaitReturnsAPublishedStateAndLeavesTheFile) {
    ASSERT_TRUE(write_wrapper_state("foo-psyche", STATE));
    testing::internal::CaptureStderr();
    auto got = read_wrapper_state_with_retry("foo", "foo-psyche", "boot", RetryPlan{5, 1ms, {}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, STATE);
    // The elapsed time varies from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(err, std::regex("wrapper-state read: [0-9]+ms \\(boot\\)\n"))) << err;
    EXPECT_TRUE(fs::exists(wrapper_state_path("foo-psyche")));
}

TEST_F(HandoffStateTest, WaitKeepsWaitingOnAnEmptySessionUuidAndGivesUpWithTheWarning) {
    ASSERT_TRUE(write_wrapper_state("foo-psyche", WrapperHandoffState{"", 3, 1700000000, true}));
    testing::internal::CaptureStderr();
    // An empty session_uuid parses well but counts as not yet published, so all 4 looks are used
    // up. The warning's 8ms is 4 attempts times 2 ms, not a measured time, which is why its text
    // can be compared exactly.
    auto got = read_wrapper_state_with_retry("foo", "foo-psyche", "signoff", RetryPlan{4, 2ms, {}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(err,
              "WARNING: wrapper-state.json missing or empty session_uuid for foo after 8ms (signoff); skipping row\n");
    EXPECT_TRUE(fs::exists(wrapper_state_path("foo-psyche")));

    // The public wait uses 80 attempts 250 ms apart, so its warning reads 20000ms.
    EXPECT_EQ(RetryPlan{}.attempts, 80);
    EXPECT_EQ(RetryPlan{}.interval, 250ms);
}

TEST_F(HandoffStateTest, WaitPicksUpAStateThatAppearsWhileWaiting) {
    // The writer publishes between the wait's looks, which ask after it before each read: nothing
    // at the first, a malformed state at the second (the wait must neither stop on it nor delete
    // it), the state at the third.
    int looks = 0;
    bool kept_malformed = false;
    const auto publisher = [&] {
        switch (++looks) {
            case 2:
                (void)fs::create_directories(perch_dir("foo-psyche"));
                write_text(wrapper_state_path("foo-psyche"), "{ half");
                break;
            case 3:
                // Read before the good state replaces it: this proves that the second look left
                // the malformed file alone.
                kept_malformed = read_text(wrapper_state_path("foo-psyche")) == "{ half";
                (void)write_wrapper_state("foo-psyche", STATE);
                break;
            default:
                break;
        }
        return true;
    };
    testing::internal::CaptureStderr();
    // Ten attempts leave room to spare, so the wait ends because of the state and not because the
    // plan ran out.
    auto got = read_wrapper_state_with_retry("foo", "foo-psyche", "boot", RetryPlan{10, 1ms, publisher});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, STATE);
    // Exactly three looks: the wait stops at the first usable state.
    EXPECT_EQ(looks, 3);
    EXPECT_TRUE(kept_malformed);
}
