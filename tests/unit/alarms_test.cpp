/*
 * Follows an alarm from its command line to its firing. A time spec becomes epoch seconds, the
 * body comes from arguments, a message file or stdin, and the two are stored as an entry in a JSON
 * list. A drain later takes the due entries out of that list, delivers them as rows that peek_all
 * returns for the agent, and leaves the cache equal to the file. Relative times are checked
 * against the clock read before and after the call, and local times under a fixed zone.
 */
#include "commands/alarms.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/fabric/spool.hpp"
#include "common/records/paths.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

using namespace talvo;
using namespace talvo::test;

namespace {

// Runs the body with TZ set to a POSIX zone rule, restoring it afterwards.
class ScopedTz {
public:
    // The member is built before the body runs, so tzset already finds the new zone in TZ.
    explicit ScopedTz(const char* tz) : m_env("TZ", tz) { tzset(); }
    ~ScopedTz() { tzset(); }

private:
    ScopedEnv m_env;
};

}  // namespace

TEST(AlarmsTest, RelativeAndAbsoluteTimeSpecs) {
    struct Case {
        const char* spec;
        std::int64_t offset;
    };
    // The number after the plus may carry its own sign, so +-5m lies 300 seconds in the past. In
    // +1h30m the parts add up: 3600 + 1800 = 5400.
    for (const Case c : {Case{"+30m", 1800}, {"+1h30m", 5400}, {"+2h", 7200}, {"+90m", 5400}, {"+0m", 0}, {"+-5m", -300}}) {
        // The clock may tick during the call, so the result is held between two readings instead
        // of compared with one.
        const auto before = now_secs();
        const auto got = parse_time_spec(c.spec);
        ASSERT_TRUE(got) << c.spec << ": " << got.error().message;
        EXPECT_GE(*got, before + c.offset) << c.spec;
        EXPECT_LE(*got, now_secs() + c.offset) << c.spec;
    }
    EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z"), 1774798200);
    // A zone two hours ahead of UTC reaches 15:30 earlier, so 7200 is taken off; -07:00 adds
    // 25200. The fraction .75 is dropped, and a small t or a space may stand between date and
    // time.
    EXPECT_EQ(parse_time_spec("2026-03-29t15:30:00.75+02:00"), 1774798200 - 7200);
    EXPECT_EQ(parse_time_spec("2026-03-29 15:30:00-07:00"), 1774798200 + 25200);
}

TEST(AlarmsTest, TimeSpecErrorsAreExact) {
    const std::string hm = "': expected +Nm, +Nh, or +NhMm";
    struct Case {
        const char* spec;
        std::string error;
    };
    // Minutes without their m are quoted without the plus, as '1h30', while a spec with neither
    // unit keeps it, as '+30'. Units are lower case, so +30M has none. A space before the plus
    // makes the spec an absolute one, which brings the longer message.
    for (const Case& c : {Case{"+1h30", "unrecognized time spec '1h30" + hm},
                          {"+30", "unrecognized time spec '+30" + hm},
                          {"+xyz", "unrecognized time spec '+xyz" + hm},
                          {"+30M", "unrecognized time spec '+30M" + hm},
                          {"+xh", "invalid hours in 'xh'"},
                          {"+1hxm", "invalid minutes in '1hxm'"},
                          {"+m", "invalid minutes in 'm'"},
                          {"bad", "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                                  "(+30m, +2h, +1h30m)"},
                          {" +5m", "unrecognized time spec ' +5m': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                                   "(+30m, +2h, +1h30m)"}}) {
        const auto got = parse_time_spec(c.spec);
        ASSERT_FALSE(got) << c.spec;
        EXPECT_EQ(got.error().message, c.error) << c.spec;
    }
    // Beyond the 64-bit range is refused, never wrapped.
    EXPECT_FALSE(parse_time_spec("+9223372036854775807m"));
    // The number itself fits in 64 bits and the overflow comes from scaling: 3000000000000000 *
    // 3600 is about 1.08e19, above the limit of about 9.22e18.
    EXPECT_FALSE(parse_time_spec("+3000000000000000h"));
}

TEST(AlarmsTest, LocalTimesInGapsAndOverlapsAreRefused) {
    // US Pacific rules: 2026-03-08 02:00 jumps to 03:00; 2026-11-01 01:00-02:00 happens twice.
    ScopedTz tz("PST8PDT,M3.2.0,M11.1.0");
    // Both refusals say ambiguous, though 02:30 on this day occurs on no local clock and 01:30 in
    // November occurs twice.
    EXPECT_EQ(parse_time_spec("2026-03-08T02:30:00").error().message, "ambiguous local datetime '2026-03-08T02:30:00'");
    EXPECT_EQ(parse_time_spec("2026-11-01T01:30:00").error().message, "ambiguous local datetime '2026-11-01T01:30:00'");
    // Winter time is 8 hours behind UTC, so noon is 20:00Z; in July it is 7 hours, so noon is
    // 19:00Z.
    EXPECT_EQ(parse_time_spec("2026-01-15T12:00:00").value(), parse_time_spec("2026-01-15T20:00:00Z").value());
    EXPECT_EQ(parse_time_spec("2026-07-15T12:00:00").value(), parse_time_spec("2026-07-15T19:00:00Z").value());
}

TEST(AlarmsTest, BodySources) {
    TempDir dir;
    const auto file = dir.path() / "msg.txt";
    write_text(file, "from file\r\n\n");
    const std::string f = file.string();
    // Arguments win over the file, and the file over stdin. Only line ends at the tail are cut
    // from a file or stdin, so leading blanks stay.
    EXPECT_EQ(resolve_body_from({"hello", "world"}, f, std::string()), "hello world");
    EXPECT_EQ(resolve_body_from({" -x", "y "}, std::nullopt, std::string()), " -x y ");
    EXPECT_EQ(resolve_body_from({}, f, std::string("ignored")), "from file");
    // An argument of blanks alone counts as none, and the body is taken from stdin.
    EXPECT_EQ(resolve_body_from({" "}, std::nullopt, std::string("  \nline\n")), "  \nline");
    write_text(file, "\n\r\n");
    EXPECT_EQ(resolve_body_from({}, f, std::string()).error().message, "NEW-ALARM-INVALID: message file " + f + " is empty");
    const std::string missing = (dir.path() / "nope").string();
    EXPECT_EQ(resolve_body_from({}, missing, std::string()).error().message,
              "NEW-ALARM-INVALID: cannot read message file " + missing + ": No such file or directory");
    EXPECT_EQ(resolve_body_from({}, std::nullopt, std::string("\n")).error().message,
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
    // Stdin is passed in as a result, so a failed read can be tested without a real stream.
    EXPECT_EQ(resolve_body_from({}, std::nullopt, fail("boom")).error().message,
              "NEW-ALARM-INVALID: stdin read failed: boom");
}

// MSYS shells on Windows rewrite an argument that starts with a slash into a Windows path, so
// /gsd-plan-phase 19 can arrive as C:/Program Files/Git/gsd-plan-phase 19.
TEST(AlarmsTest, MsysMangledBodies) {
    for (const char* yes : {"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x", "C:/Program Files/Git/gsd-plan-phase 19",
                            "D:/Program Files/Git/foo", "C:/Users/me/gsd-audit-uat", "C:/tmp/qel:live-foo", "  /d/x"})
        EXPECT_TRUE(is_msys_mangled(yes)) << yes;
    // A slash command that arrived intact must pass, so a leading slash alone is no sign of
    // mangling, nor is a drive letter without a slash after it.
    for (const char* no : {"Check if CI pipeline finished", "Review PR #42 before EOD", "/gsd-plan-phase 19 --research",
                           "//gsd-plan-phase 19", "C:"})
        EXPECT_FALSE(is_msys_mangled(no)) << no;
}

TEST(AlarmsTest, ListFileRoundTripAndLenientRead) {
    TempDir dir;
    const auto path = dir.path() / "me.json";
    auto missing = load_with_mtime(path);
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_FALSE(missing.mtime);

    write_back(path, {{1700000000, "first"}, {1700000100, "second \"q\""}});
    EXPECT_EQ(read_text(path),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    \"epoch\": 1700000100,\n"
              "    \"message\": \"second \\\"q\\\"\"\n  }\n]");
    auto loaded = load_with_mtime(path);
    EXPECT_EQ(loaded.entries, (std::vector<PulseEntry>{{1700000000, "first"}, {1700000100, "second \"q\""}}));
    EXPECT_TRUE(loaded.mtime);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp"));

    write_back(path, {});
    EXPECT_EQ(read_text(path), "[]");

    // An entry needs a whole-number epoch and a string message. Extra keys do no harm, so only the
    // element with epoch 7 is kept.
    write_text(path, R"([{"epoch":1.5,"message":"a"},{"epoch":"1","message":"b"},{"epoch":5},{"message":"c","epoch":7,"x":1},3])");
    EXPECT_EQ(load_with_mtime(path).entries, (std::vector<PulseEntry>{{7, "c"}}));
    write_text(path, "{not json");
    EXPECT_TRUE(load_with_mtime(path).entries.empty());

    // A duplicated key, at any depth, spoils only the element that holds it.
    write_text(path, R"([{"epoch":1,"message":"kept"},{"epoch":2,"epoch":3,"message":"twice"},)"
                     R"({"epoch":4,"message":"deep","extra":{"k":1,"k":2}},{"epoch":5,"message":"m","message":"n"},)"
                     R"({"epoch":6,"message":"last"}])");
    EXPECT_EQ(load_with_mtime(path).entries, (std::vector<PulseEntry>{{1, "kept"}, {6, "last"}}));
}

TEST(AlarmsTest, NextPendingAlarm) {
    const auto n = now_secs();
    // The list need not be sorted: the past entry is skipped and 500 wins over the 9999 that
    // stands before it.
    EXPECT_EQ(next_pulse_epoch({{n - 10, "a"}, {n + 9999, "c"}, {n + 500, "b"}}), n + 500);
    EXPECT_EQ(next_pulse_epoch({{n - 10, "a"}, {n - 5, "b"}}), std::nullopt);
    EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

TEST(AlarmsTest, ADrainFiresTheDueEntriesOfTheFileAsItIsUnderTheLock) {
    TempHome home;
    test::prepare_home();
    ASSERT_TRUE(ensure_pulse_dir());
    const auto path = alarm_file_path("me");
    // Read once, so that all offsets share one base; entries at least 100 seconds ahead cannot
    // fall due while the test runs.
    const auto n = now_secs();
    // An empty cache touches nothing.
    AlarmCache empty;
    drain_due_into_cache(empty, "me", path);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A cache that never came from a file is the list.
    AlarmCache cache;
    cache.entries = {{n - 5, "fire-me"}, {n + 7200, "stay"}};
    drain_due_into_cache(cache, "me", path);
    EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{n + 7200, "stay"}}));
    EXPECT_EQ(load_with_mtime(path).entries, cache.entries);

    // Entries another process added after the cache was loaded are fired or kept, never lost.
    ASSERT_TRUE(add_alarm(path, {n - 2, "due-a"}));
    // The cache now knows due-a, while the next two adds reach the file alone. Firing from the
    // cache would miss added-due, and writing the cache back would erase added-later.
    refresh_alarm_cache(cache, path);
    ASSERT_TRUE(add_alarm(path, {n + 100, "added-later"}));
    ASSERT_TRUE(add_alarm(path, {n - 1, "added-due"}));
    drain_due_into_cache(cache, "me", path);
    // What is left keeps the order of the file, not of time: 7200 stands before 100.
    const std::vector<PulseEntry> left{{n + 7200, "stay"}, {n + 100, "added-later"}};
    EXPECT_EQ(cache.entries, left);
    EXPECT_EQ(load_with_mtime(path).entries, left);

    const auto fired = peek_all("me", talvery_dir());
    ASSERT_TRUE(fired);
    std::vector<std::string> messages;
    // The delivered body has a prefix ending in a bracket, a colon and a space; those 3 characters
    // are skipped to leave the alarm's own message.
    for (const auto& row : *fired) messages.push_back(row.body.substr(row.body.find("): ") + 3));
    // Each due entry appears once, so the second drain did not fire fire-me again.
    EXPECT_EQ(messages, (std::vector<std::string>{"fire-me", "due-a", "added-due"}));
}
