// The pure parts of the SessionStart hook: the hook record, the gates, the control message, the
// environment-file lines, versions and the settings update.
#include "commands/session_start.hpp"

#include <gtest/gtest.h>

#include "common/base/atomic_write.hpp"
#include "common/live/control_texts.hpp"
#include "commands/session_env.hpp"
#include "commands/version_trampoline.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(HookRecordTest, ReadsTheThreeFieldsAndRefusesMalformedRecords) {
    // Absent, null and, for session_id, empty values read as not given. A wrong type in one of the
    // three fields refuses the whole record, but members of nested objects are not looked at:
    // "inner" may repeat "source" and hold numbers.
    const std::pair<std::string, std::optional<SessionStartRecord>> cases[] = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {R"("startup")", std::nullopt},
        {"{}", SessionStartRecord{}},
        {R"({"session_id":""})", SessionStartRecord{}},
        {R"({"session_id":null,"source":null,"agent_type":null})", SessionStartRecord{}},
        {R"({"session_id":"s","source":"startup","agent_type":"psyche","cwd":"/x","n":[1,{"a":1,"a":2}]})",
         SessionStartRecord{"s", "startup", "psyche"}},
        // Another member given twice does not matter; one of the three given twice does.
        {R"({"x":1,"x":2,"source":"clear"})", SessionStartRecord{std::nullopt, "clear", std::nullopt}},
        {R"({"source":"clear","source":"clear"})", std::nullopt},
        {R"({"session_id":"a","session_id":null})", std::nullopt},
        {R"({"inner":{"source":1,"source":2},"source":"clear"})", SessionStartRecord{std::nullopt, "clear", std::nullopt}},
        {R"({"source":1})", std::nullopt},
        {R"({"agent_type":true})", std::nullopt},
        {R"({"session_id":{"id":"s"}})", std::nullopt},
        {R"({"source":"startup"} trailing)", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_session_start_record(text), want) << text;

    // This parser has no failure result. Bad input gives an input without a source, which the gate
    // tested below turns down.
    EXPECT_EQ(parse_auto_pick_source_input(""), AutoPickSourceInput{});
    EXPECT_EQ(parse_auto_pick_source_input("not json"), AutoPickSourceInput{});
    EXPECT_EQ(parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})"),
              (AutoPickSourceInput{"startup", "psyche"}));
}

TEST(AutoPickGateTest, OnlyAPlainStartupOutsideEveryAgentMode) {
    const AutoPickSourceInput startup{"startup", std::nullopt};
    EXPECT_TRUE(should_emit_auto_pick({}, startup, false));
    EXPECT_FALSE(should_emit_auto_pick({}, startup, true));
    // The source is compared exactly, so a capital letter, an empty text or no source at all keeps
    // the gate shut.
    for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                     std::optional<std::string>{"Startup"},
                                                     std::optional<std::string>{"resume"},
                                                     std::optional<std::string>{"clear"}})
        EXPECT_FALSE(should_emit_auto_pick({}, {source, std::nullopt}, false)) << source.value_or("(none)");
    // An agent type that is present but empty still closes the gate; it has to be absent.
    EXPECT_FALSE(should_emit_auto_pick({}, {"startup", ""}, false));
    // Each entry sets one flag and leaves the others at their defaults, which shows that one flag
    // alone is enough to close the gate.
    const AutoPickEnvSnapshot flags[] = {
        {.handoff_child = true}, {.trampoline_guard = true}, {.echo_commune = true},
        {.skip_resume = true},   {.team_name = true},
    };
    for (const auto& env : flags) EXPECT_FALSE(should_emit_auto_pick(env, startup, false));
}

TEST(AutoPickLineTest, WrapsThePickSpecInOneCompactLine) {
    // The spec goes in as JSON text and is embedded in a string, so its quotes come out escaped.
    // In these raw literals \n is a backslash and an n, the JSON escape, so the result is one
    // line.
    EXPECT_EQ(auto_pick_line(R"({"kind":"auto","id":"a"})"),
              R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
              R"("<qel-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"a\"}\n</qel-live-auto-pick>"}})");
}

TEST(FireEchoCommuneBodyTest, OnlyForAPriorSessionOfUuidShape) {
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true "
              "source=clear");
    // Hex digits of both cases pass, and the all-zero id shows that the version digits are not
    // checked.
    for (const std::string ok : {"ABCDEF12-3456-789A-BCDE-F12345678901", "00000000-0000-0000-0000-000000000000"}) {
        const auto body = build_fire_echo_commune_body(ok, "compact");
        ASSERT_TRUE(body) << ok;
        // What the hook sends, the wrapper reads back, also inside a msg envelope.
        const auto parsed = parse_fire_echo_commune_now("<EVENT type=\"msg\" from=\"a\">" + *body + "</EVENT>");
        EXPECT_EQ(parsed, (FireEchoCommuneNow{ok, true, "compact"}));
    }
    // The shape is 8-4-4-4-12 hex digits, 36 characters with the hyphens. The bad ids have 35 or
    // 37 characters, a shifted hyphen at the right length, or a wrong digit. '/' and 'G' sit right
    // beside '0' and 'F' in ASCII and so test the edges of the digit ranges.
    for (const std::string bad : {"", "12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123",
                                  "123456781-234-1234-1234-12345678901a", "1234567Z-1234-1234-1234-123456789012",
                                  "1234567G-1234-1234-1234-123456789012", "1234567/-1234-1234-1234-123456789012",
                                  "not-a-uuid"})
        EXPECT_FALSE(build_fire_echo_commune_body(bad, "clear")) << bad;
}

TEST(SessionEnvTest, ValuesAreEscapedForTheShellAndReadBack) {
    // Holds the characters that stay special inside double quotes in a shell: quote, dollar,
    // backtick and backslash. The literal is raw, so \n here is two characters and comes out as
    // \\n.
    const std::string path = R"(/opt/a "b" $(touch x) `id` \n/talvo)";
    const auto lines = program_export_lines(path);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, "export TALVO=\"/opt/a \\\"b\\\" \\$(touch x) \\`id\\` \\\\n/talvo\"\n"
                      "export LIVE=\"/opt/a \\\"b\\\" \\$(touch x) \\`id\\` \\\\n/talvo live\"\n");
    EXPECT_EQ(parse_talvo_from_env_file(*lines), path);
    // Each export must fit on one line, so a path with a line break gives no lines at all.
    EXPECT_FALSE(program_export_lines("/a\nb"));
    EXPECT_FALSE(program_export_lines("/a\rb"));

    // The last well-formed line wins. TALVO_SESSION_ID is not taken for TALVO, and values without
    // quotes or without a closing quote are passed over: in the /ok case the final quote is
    // escaped and closes nothing, so the earlier value stands.
    const std::pair<std::string, std::optional<std::string>> files[] = {
        {"export TALVO=\"/a\"\nexport TALVO=\"/b\"\r\nexport LIVE=\"/b live\"\n", "/b"},
        {"export TALVO_SESSION_ID=\"s\"\n", std::nullopt},
        {"export TALVO=/a\n", std::nullopt},
        {"export TALVO=\"/a\n", std::nullopt},
        {"export TALVO=\"/ok\"\nexport TALVO=\"/unclosed \\\"\n", "/ok"},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : files) EXPECT_EQ(parse_talvo_from_env_file(text), want) << text;

    // 128 characters is the longest id accepted; 129 is refused below. Letters, digits, '-', '_'
    // and '.' pass, while blanks, quotes, line ends and non-ASCII letters do not.
    for (const std::string& ok : {std::string("a"), std::string("abc-DEF_1.2"), std::string(128, 'x')})
        EXPECT_TRUE(is_exportable_session_id(ok)) << ok;
    for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("a b"), std::string("a\"b"),
                                   std::string("$(x)"), std::string("a\nb"), std::string("é")})
        EXPECT_FALSE(is_exportable_session_id(bad)) << bad;
}

TEST(SettingsUpdateTest, SetsBothEntriesKeepingKeyOrder) {
    const std::string T = "/c/1.3.0/talvo";
    const std::string L = T + " live";
    // No value means that there is nothing to write, either because both entries are already right
    // or because the root is not an object. Present keys keep their place, missing ones are
    // appended, and an env that is not an object is replaced where it stands.
    struct Case {
        std::string root;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"env":{"TALVO":"/c/1.3.0/talvo","LIVE":"/c/1.3.0/talvo live"}})", std::nullopt},
        {R"({"permissions":{},"env":{"TALVO":"old","X":"1","LIVE":"old live"},"z":1})",
         R"({"permissions":{},"env":{"TALVO":"/c/1.3.0/talvo","X":"1","LIVE":"/c/1.3.0/talvo live"},"z":1})"},
        {R"({"a":1})", R"({"a":1,"env":{"TALVO":"/c/1.3.0/talvo","LIVE":"/c/1.3.0/talvo live"}})"},
        {R"({"env":"oops","b":2})", R"({"env":{"TALVO":"/c/1.3.0/talvo","LIVE":"/c/1.3.0/talvo live"},"b":2})"},
        {R"({"env":{"TALVO":"/c/1.3.0/talvo"}})", R"({"env":{"TALVO":"/c/1.3.0/talvo","LIVE":"/c/1.3.0/talvo live"}})"},
        {R"({"env":{"LIVE":"x","TALVO":1}})", R"({"env":{"LIVE":"/c/1.3.0/talvo live","TALVO":"/c/1.3.0/talvo"}})"},
        {"[1]", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto updated = compute_settings_update(*parse_json_strict(c.root), T, L);
        // Compared as text, because the order of the keys is part of what is checked.
        EXPECT_EQ(updated ? std::optional(dump_compact(*updated)) : std::nullopt, c.want) << c.root;
    }
}

TEST(AtomicReplaceTest, KeepsALinkAndTheMode) {
    SKIP_ON_WINDOWS("no symbolic links can be made and no POSIX modes are kept");
    test::TempDir dir;
    const fs::path real = dir.path() / "real.json";
    const fs::path link = dir.path() / "link.json";
    test::write_text(real, "old");
    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement
    // that lost the old mode would show.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);
    // Writes through the link. A plain rename onto the link's path would turn it into a regular
    // file and leave "old" in the real one.
    ASSERT_TRUE(atomic_replace_file(link, "new").has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_text(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path exe = dir.path() / "exe";
    // There is no file here yet, so the call creates it with the mode it is given, 0700.
    ASSERT_TRUE(atomic_replace_file(exe, "#!/bin/sh\n", fs::perms::owner_all).has_value());
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::mask, fs::perms::owner_all);
}

}  // namespace
}  // namespace talvo
