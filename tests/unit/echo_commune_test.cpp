/*
 * Checks the echo commune from transcript to delivery. Transcript lines newer than a cursor are
 * filtered into a size-capped excerpt, a `claude` child command is built, the briefs are read out
 * of its reply, and each non-empty brief is wrapped in an EVENT envelope and handed to a
 * deliverer. The file tests work in a temporary folder; the home tests work in a temporary home,
 * where perch records and the current directory together decide project, context and transcript.
 * The last tests cover how an excerpt name is claimed, locked and cleaned up, which has to hold
 * when several runs overlap or one dies.
 */
#include "commands/echo_commune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "common/records/paths.hpp"
#include "common/records/records.hpp"
#include "platform/file_reader.hpp"
#include "git_support.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t T = 1713600000;  // 2024-04-20T08:00:00Z

// The counts of an excerpt taken, or its error.
Result<ExcerptCounts> excerpt_counts(const fs::path& transcript, const fs::path& excerpt,
                                     std::int64_t cursor, std::uint64_t tail_cap) {
    // Only the counts are passed on, because ExcerptSource::from takes this reduced result; tests
    // that need `oversized` or `newest_secs` call extract_excerpt_taken themselves.
    auto taken = extract_excerpt_taken(transcript, excerpt, cursor, tail_cap);
    if (!taken) return std::unexpected(taken.error());
    return taken->counts;
}

// `content_json` goes in as raw JSON, so a plain string must bring its own quotes, as in
// R"("first")"; that lets the table below pass null, numbers and arrays through the same helper.
std::string user_line(const std::string& ts, const std::string& content_json) {
    return R"({"type":"user","timestamp":")" + ts + R"(","message":{"role":"user","content":)" + content_json + "}}";
}
std::string assistant_line(const std::string& ts, const std::string& content_json) {
    return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"content":)" + content_json + "}}";
}

// Writes the perch record of `id`, with a cwd only if one is given. `extra` is raw JSON for
// further members, without a leading comma: the record's last character is cut off and put back
// after it. This relies on the record text ending in "}" with no newline behind it.
void write_perch_info(const std::string& id, const std::optional<std::string>& cwd, const std::string& extra = "") {
    std::string text = perch_record_text(PerchRecord::create(id, "live", 4242, "sid", PerchState::Live, std::nullopt, cwd));
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    test::write_text(info_file(id), text);
}

TEST(EchoCommuneLineTest, KeepLineTable) {
    const std::string after = "2024-04-20T08:00:01Z";
    // A line must be strictly newer than the cursor T, in whole seconds: 08:00:00.999Z drops its
    // fraction, equals T and is refused, while 10:00:01+02:00 is 08:00:01Z, so T + 1, and is kept.
    // User content may be a string, an object or an array, but one tool_result block rules the
    // line out. Assistant content must be an array holding a text or thinking block; tool_use
    // alone or a bare string is not enough. Lines that don't parse, aren't objects, or lack a type
    // or a readable timestamp are refused without an error.
    const std::pair<std::string, bool> cases[] = {
        {user_line(after, R"("hello world")"), true},
        {user_line("2024-04-20T08:00:00Z", R"("hello world")"), false},
        {user_line("2024-04-20T08:00:00.999Z", R"("fraction dropped")"), false},
        {user_line("2024-04-20T10:00:01+02:00", R"("other offset")"), true},
        {user_line("2024-04-20T07:59:59Z", R"("before")"), false},
        {user_line(after, R"({"any":"object"})"), true},
        {user_line(after, R"([{"type":"text","text":"hi"}])"), true},
        {user_line(after, R"([{"type":"text","text":"hi"},{"type":"tool_result","content":"x"}])"), false},
        {user_line(after, "null"), false},
        {user_line(after, "true"), false},
        {user_line(after, "3"), false},
        {R"({"type":"user","timestamp":")" + after + R"(","message":{}})", false},
        {assistant_line(after, R"([{"type":"text","text":"answer"}])"), true},
        {assistant_line(after, R"([{"type":"tool_use","id":"t"},{"type":"thinking","thinking":"hm"}])"), true},
        {assistant_line(after, R"([{"type":"tool_use","id":"t"}])"), false},
        {assistant_line(after, R"("plain text")"), false},
        {R"({"type":"system","timestamp":")" + after + R"(","message":{"content":"x"}})", false},
        {R"({"type":"user","message":{"content":"no timestamp"}})", false},
        {R"({"type":"user","timestamp":"yesterday","message":{"content":"x"}})", false},
        {R"({"timestamp":")" + after + R"(","message":{"content":"no type"}})", false},
        {"not json", false},
        {"", false},
        {"[1,2]", false},
    };
    for (const auto& [line, kept] : cases) EXPECT_EQ(kept_line_secs(line, T).has_value(), kept) << line;
    // The value returned is the line's own time, not the cursor; the extraction tests see the same
    // kind of value as `newest_secs`.
    EXPECT_EQ(kept_line_secs(user_line(after, R"("x")"), T), T + 1);
}

class EchoCommuneFileTest : public ::testing::Test {
protected:
    // Must stay declared before the two paths, whose initialisers call dir.path(). Neither file
    // exists until a test writes it.
    test::TempDir dir;
    fs::path transcript = dir.path() / "t.jsonl";
    fs::path excerpt = dir.path() / "excerpt.jsonl";
};

TEST_F(EchoCommuneFileTest, TheNewestKeptLinesFitTheCap) {
    const std::string first = user_line("2024-04-20T08:00:01Z", R"("first")");
    const std::string tool = assistant_line("2024-04-20T08:00:02Z", R"([{"type":"tool_use","id":"t"}])");
    const std::string middle = user_line("2024-04-20T08:00:03Z", R"("middle")");
    const std::string last = user_line("2024-04-20T08:00:04Z", R"("last")");
    // The input mixes line ends on purpose: "\r\n" after the tool line, a line of bytes that are
    // not UTF-8, and a last line with no newline at all. The unterminated line still counts, and
    // the excerpt ends it with "\n" like the others.
    test::write_text(transcript, first + "\n" + tool + "\r\n" + middle + "\n\xff\xfe\n" + last);

    auto all = extract_excerpt_taken(transcript, excerpt, T, 65536);
    ASSERT_TRUE(all) << all.error().message;
    const std::string three = first + "\n" + middle + "\n" + last + "\n";
    EXPECT_EQ(test::read_text(excerpt), three);
    // The first two counts are the bytes written, newlines included, and the lines kept. The third
    // stays 1 at each cap tried below, so lines dropped for lack of room do not add to it.
    EXPECT_EQ(all->counts, (ExcerptCounts{three.size(), 3, 1}));
    EXPECT_EQ(all->newest_secs, T + 4);

    // Each line is about 95 bytes: 150 keeps "last" alone; 200 keeps "middle" too.
    auto capped = excerpt_counts(transcript, excerpt, T, 150);
    ASSERT_TRUE(capped);
    // With their newlines "last" takes 94 bytes, "middle" 96 and "first" 95. A cap of 150 holds 94
    // but not 190; a cap of 200 holds 190 but not 285. Lines are kept whole, never cut to fill the
    // remaining room.
    EXPECT_EQ(test::read_text(excerpt), last + "\n");
    EXPECT_EQ(*capped, (ExcerptCounts{last.size() + 1, 1, 1}));
    ASSERT_TRUE(excerpt_counts(transcript, excerpt, T, 200));
    EXPECT_EQ(test::read_text(excerpt), middle + "\n" + last + "\n");

    // A line longer than the cap goes too; nothing left is an empty excerpt.
    auto tiny = excerpt_counts(transcript, excerpt, T, 10);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, (ExcerptCounts{0, 0, 1}));
    // The excerpt still held two lines from the call before, so this also shows that a run
    // replaces the old content even when it keeps nothing.
    EXPECT_EQ(test::read_text(excerpt), "");
}

TEST_F(EchoCommuneFileTest, ALineOverTheLimitIsSkippedWithoutPushingOlderLinesOut) {
    const std::string first = user_line("2024-04-20T08:00:01Z", R"("first")");
    const std::string last = user_line("2024-04-20T08:00:04Z", R"("last")");
    // Kept lines by their shape, one byte over and exactly at the limit (a "\r" before the line
    // end does not count).
    const auto sized = [](const std::string& ts, std::size_t size) {
        // The 3 subtracted below is the closing `"}}`, so the line comes out at exactly `size`
        // bytes. `size` must be at least head.size() + 3, or the unsigned subtraction wraps round
        // to a huge string.
        const std::string head = R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":")";
        return head + std::string(size - head.size() - 3, 'x') + "\"}}";
    };
    const std::string over = sized("2024-04-20T08:00:02Z", ECHO_LINE_LIMIT + 1);
    const std::string at_limit = sized("2024-04-20T08:00:03Z", ECHO_LINE_LIMIT);
    // The filter alone would accept this line, so its absence from the excerpt can only come from
    // the length limit.
    ASSERT_TRUE(kept_line_secs(over, T));
    test::write_text(transcript, first + "\n" + over + "\n" + last + "\n" + at_limit + "\r\n" + over);

    auto taken = extract_excerpt_taken(transcript, excerpt, T, ECHO_TAIL_CAP);
    ASSERT_TRUE(taken) << taken.error().message;
    // One oversized line sits in the middle and one ends the file without a newline; both are
    // counted, so the end of the file closes a line for this check too.
    EXPECT_EQ(taken->oversized, 2u);
    // The line at the limit is read, and then too long for the cap, which it empties as before.
    EXPECT_EQ(test::read_text(excerpt), "");

    test::write_text(transcript, first + "\n" + over + "\n" + last + "\n");
    taken = extract_excerpt_taken(transcript, excerpt, T, ECHO_TAIL_CAP);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->oversized, 1u);
    // Without the line at the limit, the skipped one takes up none of the cap and does not break
    // the run: the older "first" is still reached behind it.
    EXPECT_EQ(test::read_text(excerpt), first + "\n" + last + "\n");
    EXPECT_EQ(taken->newest_secs, T + 4);
}

TEST_F(EchoCommuneFileTest, AnEnormousLineCostsNoMoreMemoryThanTheLimit) {
    SKIP_WITHOUT_FORK();
    // A 300 MB line (a sparse file: no disk is spent on it), then one kept line.
    test::write_text(transcript, "");
    // Growing the file fills it with zero bytes and no newline, which makes one line of
    // 314,572,800 bytes. The empty file has to exist first, since resize_file does not create one.
    fs::resize_file(transcript, std::uintmax_t{300} << 20);
    const std::string last = user_line("2024-04-20T08:00:04Z", R"("last")");
    {
        // Append mode keeps the zeros in place, and the leading "\n" is what ends the huge line.
        // The inner block closes the stream, so all of it is written before the child process
        // reads the file.
        std::ofstream out(transcript, std::ios::app | std::ios::binary);
        out << "\n" << last << "\n";
    }
    // The child may take only 64 MiB more address space than this process has now.
    const int status = test::exit_status_under_memory_bound(std::uint64_t{64} << 20, [&] {
        const auto taken = extract_excerpt_taken(transcript, excerpt, T, ECHO_TAIL_CAP);
        return taken && taken->oversized == 1 && taken->counts.lines == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The parent can check the excerpt because the child wrote it to the shared file system, not
    // just to its own memory.
    EXPECT_EQ(test::read_text(excerpt), last + "\n");
}

TEST_F(EchoCommuneFileTest, AMissingTranscriptIsMissingAndCreatesNoExcerpt) {
    const auto result = excerpt_counts(transcript, excerpt, T, 65536);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_not_found(result.error()));
    EXPECT_FALSE(fs::exists(excerpt));
    // Missing and IoErr must stay apart, because cursor_should_bump moves the cursor on for an
    // IoErr but leaves it alone for Missing.
    EXPECT_EQ(ExcerptSource::from(result).kind, ExcerptSource::Kind::Missing);

    fs::create_directories(transcript);  // a folder in its place is no transcript either, but no absence
    EXPECT_EQ(ExcerptSource::from(excerpt_counts(transcript, excerpt, T, 65536)).kind, ExcerptSource::Kind::IoErr);
}

TEST(EchoCommuneSourceTest, BumpAndTagTables) {
    const ExcerptSource ok = ExcerptSource::ok({100, 5, 0});
    const ExcerptSource io = ExcerptSource::io_err("permission denied");
    const ExcerptSource missing = ExcerptSource::missing();
    // An unreadable transcript advances the cursor just as a good one does; only a missing
    // transcript keeps the old value, so its lines can still be picked up if it appears later.
    EXPECT_TRUE(cursor_should_bump(ok));
    EXPECT_TRUE(cursor_should_bump(io));
    EXPECT_FALSE(cursor_should_bump(missing));
    EXPECT_EQ(excerpt_source_tag(ExcerptSource::ok({10, 2, 0})), (ExcerptSourceTag{10, 2, 0, "ok"}));
    // Without an excerpt the three counts are zero, so the text tag is what tells a failure from
    // an excerpt that came out empty. The error's message is not part of the tag.
    EXPECT_EQ(excerpt_source_tag(io), (ExcerptSourceTag{0, 0, 0, "io_err"}));
    EXPECT_EQ(excerpt_source_tag(missing), (ExcerptSourceTag{0, 0, 0, "missing"}));
}

TEST(EchoCommuneCommandTest, TheHaikuChild) {
    const PreparedCommand command = build_haiku_command("/tmp/psyche-test-cwd", "/tmp/psyche-test-cwd", "/tmp/jsonl-parent");
    EXPECT_EQ(command.program, "claude");
    // The list is compared whole, order included. The permitted tools are a single argument with
    // spaces inside it; split at the spaces, they would reach the program as several arguments.
    EXPECT_EQ(command.args, (std::vector<std::string>{
                                "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                                "/tmp/psyche-test-cwd", "--add-dir", "/tmp/jsonl-parent"}));
    EXPECT_EQ(command.options.cwd, fs::path("/tmp/psyche-test-cwd"));
    ASSERT_EQ(command.options.env.size(), 2u);
    EXPECT_EQ(command.options.env[0].name, "TALVO_SESSION_ID");
    // An unset optional asks for the variable to be taken out of the child's environment, which
    // differs from an empty string, where the child would still see the name.
    EXPECT_FALSE(command.options.env[0].value);  // removed, not emptied
    EXPECT_EQ(command.options.env[1].name, "TALVO_ECHO_COMMUNE");
    EXPECT_EQ(command.options.env[1].value, "1");
    EXPECT_TRUE(command.options.stdin_text);  // a pipe
}

TEST(EchoCommuneEnvelopeTest, EscapesAndAttributeOrder) {
    const Stamp in_repo{"m", "p", "main", "abc", "s \"q\""};
    // The attribute order is fixed, and quotes inside a value become &quot; so that they can't end
    // the attribute early.
    EXPECT_EQ(compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", in_repo, "Brief", "hello"),
              "<EVENT type=\"echo_commune\" from=\"foo-psyche\" timestamp=\"2026-05-14T12:00:00+00:00\" machine=\"m\" "
              "project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s &quot;q&quot;\" note=\"Brief\">hello</EVENT>");
    const std::string envelope =
        compose_echo_commune("a", "t", Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}, "say \"hi\"",
                             "a & <b> \"c\"\nline</EVENT>");
    // Unset branch, sha and subject leave their attributes out altogether instead of writing them
    // empty. In the body a newline turns into a literal <br>, so that tag must not go through the
    // escaping itself. The body's own </EVENT> does, which leaves the final one as the only real
    // closing tag.
    EXPECT_EQ(envelope,
              "<EVENT type=\"echo_commune\" from=\"a\" timestamp=\"t\" machine=\"m\" project=\"p\" "
              "note=\"say &quot;hi&quot;\">a &amp; &lt;b&gt; &quot;c&quot;<br>line&lt;/EVENT&gt;</EVENT>");
}

// Stands in for real delivery and records calls in order. `log` and `bodies` grow together, so an
// index means the same delivery in both. The views are copied into strings because they need not
// outlive the call.
struct RecordingDeliverer final : CommuneDeliverer {
    std::vector<std::string> log;
    std::vector<std::string> bodies;
    void deliver_anonymous(std::string_view target, std::string_view body) override {
        log.push_back("anon " + std::string(target));
        bodies.emplace_back(body);
    }
    void deliver_from(std::string_view target, std::string_view sender, std::string_view body) override {
        log.push_back("from " + std::string(target) + " " + std::string(sender));
        bodies.emplace_back(body);
    }
};

TEST(EchoCommuneDispatchTest, PsycheFirstThenSelfForEachBrief) {
    const Stamp stamp{"m", "p", "main", std::nullopt, std::nullopt};
    RecordingDeliverer none;
    // No briefs, or nothing but empty ones, means no delivery at all, not an envelope with an
    // empty body.
    dispatch_commune_markers("agent", "agent-psyche", {}, "t", stamp, ForwardToSelf::yes, none);
    dispatch_commune_markers("agent", "agent-psyche", {"", ""}, "t", stamp, ForwardToSelf::yes, none);
    EXPECT_TRUE(none.log.empty());

    RecordingDeliverer both;
    dispatch_commune_markers("agent", "agent-psyche", {"first", "", "second"}, "t", stamp, ForwardToSelf::yes, both);
    // Deliveries go brief by brief, the psyche before the self, instead of all briefs to one
    // target and then the other. The empty brief in the middle leaves no trace, so three briefs
    // give four calls.
    EXPECT_EQ(both.log, (std::vector<std::string>{"anon agent-psyche", "from agent agent-psyche", "anon agent-psyche",
                                                  "from agent agent-psyche"}));
    ASSERT_EQ(both.bodies.size(), 4u);
    // The envelope is the same for both targets; what differs is only whether the call names a
    // sender.
    EXPECT_EQ(both.bodies[0], both.bodies[1]);
    EXPECT_TRUE(both.bodies[0].starts_with(
        "<EVENT type=\"echo_commune\" from=\"agent-psyche\" timestamp=\"t\" machine=\"m\" project=\"p\" branch=\"main\" "
        "note=\"Echo commune brief — auto-fired\">first</EVENT>"))
        << both.bodies[0];
    // Index 2 is the psyche's copy of "second", since indexes 0 and 1 are the two copies of
    // "first".
    EXPECT_NE(both.bodies[2].find(">second</EVENT>"), std::string::npos);

    RecordingDeliverer psyche_only;
    dispatch_commune_markers("agent", "agent-psyche", {"first", "second"}, "t", stamp, ForwardToSelf::no, psyche_only);
    EXPECT_EQ(psyche_only.log, (std::vector<std::string>{"anon agent-psyche", "anon agent-psyche"}));
}

TEST(EchoCommuneReplyTest, BriefsOfTheReply) {
    const auto reply = [](const std::string& result) {
        // The reply is JSON whose `result` is a string that may hold JSON again, so the rows are
        // escaped twice over. `result` is inserted raw, and the caller supplies its quotes.
        return std::string(R"({"type":"result","is_error":false,"result":)") + result + "}";
    };
    using Briefs = std::optional<std::vector<std::string>>;
    // An empty list and no value mean different things: {"briefs": []} is a valid reply with
    // nothing to say, while nullopt is a reply that can't be used, such as one with is_error true,
    // a missing or non-string result, or output that is no JSON object. Text that isn't a list of
    // string briefs is taken whole as one brief, trimmed at both ends; {"briefs": [1]} falls under
    // this rule as well.
    const std::pair<std::string, Briefs> cases[] = {
        {reply(R"("{\"briefs\": [\"first\", \"second\"]}")"), std::vector<std::string>{"first", "second"}},
        {reply(R"("Here:\n```json\n{\"briefs\": [\"fenced\"]}\n```\n")"), std::vector<std::string>{"fenced"}},
        {reply(R"("{\"briefs\": []}")"), std::vector<std::string>{}},
        {reply(R"("  just prose  \n")"), std::vector<std::string>{"just prose"}},
        {reply(R"("{\"briefs\": [1]}")"), std::vector<std::string>{"{\"briefs\": [1]}"}},
        {R"({"is_error":true,"result":"{\"briefs\":[\"x\"]}"})", std::nullopt},
        {R"({"is_error":false})", std::nullopt},
        {R"({"result":3})", std::nullopt},
        {"plain text", std::nullopt},
        {"", std::nullopt},
        {R"(["result"])", std::nullopt},
    };
    for (const auto& [out, briefs] : cases) EXPECT_EQ(read_briefs(out), briefs) << out;
}

class EchoCommuneHomeTest : public ::testing::Test {
protected:
    test::GitHome home;
    // A folder in which no repository is made, so a project name taken from it is just the
    // folder's own name.
    fs::path plain = home.root() / "plain";
    void SetUp() override { fs::create_directories(plain); }
};

TEST_F(EchoCommuneHomeTest, ContextBlocks) {
    SKIP_WITHOUT_GIT();
    {
        test::InFolder in(plain);
        // "alpha" has no perch record yet, so the project name comes from the current directory.
        // Both blocks appear even when there is nothing to put in them.
        EXPECT_EQ(build_current_context_blocks("alpha"),
                  "CURRENT_LIVE_CONTEXT:\n(none — first commune)\n\nCURRENT_PROJECT_CONTEXT (name=plain):\n"
                  "(none — first commune in project)");
    }

    const fs::path repo = home.root() / "my_resolved_repo";
    test::make_repo(repo);
    write_perch_info("alpha", repo.string());
    test::write_text(agent_worktree_path("alpha") / "live_context.md", "<!-- qel:source=llm -->\nlive body\n");
    test::write_text(project_worktree_path("my_resolved_repo") / "alpha.md", "project body\n");
    // The current directory is `plain` again, but the record now names the repository as cwd, and
    // that wins. The source marker line at the top of live_context.md must not show up in the
    // block.
    test::InFolder in(plain);
    EXPECT_EQ(build_current_context_blocks("alpha"),
              "CURRENT_LIVE_CONTEXT:\nlive body\n\n\nCURRENT_PROJECT_CONTEXT (name=my_resolved_repo):\nproject body\n");
}

TEST_F(EchoCommuneHomeTest, ThePsycheFolderIsNeverTheProject) {
    write_perch_info("alpha", tracked_root().string());
    ASSERT_TRUE(ensure_psyche_dir());
    // Both places a project name could come from, the recorded cwd and the current directory, now
    // point at the psyche folder, so neither may supply it. `in` lasts to the end of the test and
    // covers the stamp checks too.
    test::InFolder in(tracked_root());
    const std::string blocks = build_current_context_blocks("alpha");
    EXPECT_TRUE(blocks.starts_with("CURRENT_LIVE_CONTEXT:\n(none — first commune)")) << blocks;
    EXPECT_EQ(blocks.find("(name=tracked)"), std::string::npos) << blocks;

    EXPECT_EQ(resolve_self_project_stamp("beta").project, "");  // no info.json, run from the psyche folder
    // A legacy "tracked" with a cwd inside the psyche folder is refused; without a cwd it is taken.
    write_perch_info("gamma", tracked_root().string(), R"("project":"tracked")");
    EXPECT_EQ(resolve_self_project_stamp("gamma").project, "");
    test::write_text(info_file("delta"), R"({"project":"tracked"})");
    EXPECT_EQ(resolve_self_project_stamp("delta").project, "tracked");
    // A recorded cwd does not by itself refuse the legacy name: /nowhere lies outside the psyche
    // folder, so the name stands.
    test::write_text(info_file("delta"), R"({"project":"legacy-name","cwd":"/nowhere"})");
    EXPECT_EQ(resolve_self_project_stamp("delta").project, "legacy-name");
}

TEST_F(EchoCommuneHomeTest, StampTakesTheSelfsProject) {
    SKIP_WITHOUT_GIT();
    const fs::path repo = home.root() / "webapp";
    test::make_repo(repo, "feat: stuff");
    const fs::path tracked_repo = home.root() / "elsewhere" / "tracked";
    test::make_repo(tracked_repo);
    write_perch_info("alpha", repo.string());

    // The current repository differs from the recorded one in both name and commit subject, so
    // each field of the stamp shows which of the two it was read from.
    test::InFolder in(tracked_repo);
    const Stamp self = resolve_self_project_stamp("alpha");
    EXPECT_EQ(self.project, "webapp");
    EXPECT_EQ(self.head_subject, "first commit");  // the rest is the current directory's
    // With no record the current repository gives the name. It is accepted although the psyche
    // folder is refused under the same name, so the refusal must go by location and not by the
    // word "tracked".
    EXPECT_EQ(resolve_self_project_stamp("nobody").project, "tracked");  // a real repository of that name
}

TEST_F(EchoCommuneHomeTest, TranscriptByTheSelfsCwdElseTheFirstFolderHoldingIt) {
    const std::string uuid = "0123abcd-0000-4000-8000-00000000beef";
    const fs::path root = claude_projects_root().value();
    EXPECT_EQ(find_transcript("alpha", uuid), std::nullopt);

    // The later name is written first, so that getting a-folder below shows the choice going by
    // name and not by which file was made first.
    test::write_text(root / "b-folder" / (uuid + ".jsonl"), "");
    test::write_text(root / "a-folder" / (uuid + ".jsonl"), "");
    EXPECT_EQ(find_transcript("alpha", uuid), root / "a-folder" / (uuid + ".jsonl"));

    write_perch_info("alpha", "/work/my project");
    // The recorded cwd is turned into a folder name by replacing "/" and the space with "-", and a
    // transcript found there is preferred to the copies in the other folders.
    test::write_text(root / "-work-my-project" / (uuid + ".jsonl"), "");
    EXPECT_EQ(find_transcript("alpha", uuid), root / "-work-my-project" / (uuid + ".jsonl"));
}

TEST_F(EchoCommuneHomeTest, CursorReadsAsZeroUnlessItIsANumber) {
    fs::create_directories(perch_dir("alpha"));
    EXPECT_EQ(read_commune_cursor("alpha"), 0);
    // Surrounding white space is tolerated, but a sign or a letter makes the whole text count as
    // zero. Zero is also the answer when there is no file, so a damaged cursor acts like a first
    // run.
    for (const auto& [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"1713600000", 1713600000}, {" 42\n", 42}, {"x1", 0}, {"-5", 0}, {"", 0}}) {
        test::write_text(last_commune_epoch_path("alpha"), text);
        EXPECT_EQ(read_commune_cursor("alpha"), value) << text;
    }
}

TEST_F(EchoCommuneHomeTest, RacingRunsGetAnExcerptNameEach) {
    constexpr int runs = 8;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<fs::path> claimed(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&claimed, i] {
            // Only the path outlives this statement, the claim object does not. The name has to
            // stay taken all the same, or a later thread could be given it again.
            if (auto excerpt = claim_excerpt_path(T)) claimed[static_cast<std::size_t>(i)] = excerpt->path;
        });
    // All threads must have ended before `claimed` is read.
    for (auto& thread : threads) thread.join();
    const std::set<fs::path> distinct(claimed.begin(), claimed.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(runs));
    EXPECT_TRUE(distinct.contains(echo_input_path(T)));
    // Runs that find a name taken go up one second at a time, so eight claims fill T to T + 7
    // without a gap. A failed claim would leave an empty path in the set and this last name
    // missing.
    EXPECT_TRUE(distinct.contains(echo_input_path(T + runs - 1)));
}

// The names in the excerpt folder that belong to excerpts, in order.
std::vector<std::string> excerpt_folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(echo_input_path(0).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("echo-input-") || name.starts_with(".echo-")) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted before they are compared. "." sorts
    // before "e", which puts a lock file ahead of its excerpt.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(EchoCommuneHomeTest, AClaimedExcerptIsLockedThroughAFileOfItsOwn) {
    auto claimed = claim_excerpt_path(T);
    ASSERT_TRUE(claimed) << claimed.error().message;
    const std::string excerpt_name = "echo-input-" + std::to_string(T) + ".jsonl";
    EXPECT_EQ(claimed->path, echo_input_path(T));
    EXPECT_EQ(excerpt_folder_names(), (std::vector<std::string>{"." + excerpt_name + ".lock", excerpt_name}));
    // value_or(false) makes a failure to query the lock fail the test, the same as a lock that
    // isn't held.
    EXPECT_TRUE(lock_file_is_held(excerpt_lock_path(claimed->path)).value_or(false));
    // The run writes the excerpt and `claude` reads it, each through a handle of its own.
    ASSERT_TRUE(write_file(claimed->path, "line\n"));
    EXPECT_EQ(test::read_text(claimed->path), "line\n");
    // While it is held, no other run removes it.
    EXPECT_EQ(remove_abandoned_excerpts(echo_input_path(0).parent_path()), 0u);
    EXPECT_EQ(excerpt_folder_names().size(), 2u);

    claimed->remove();
    EXPECT_EQ(excerpt_folder_names(), std::vector<std::string>{});
}

TEST_F(EchoCommuneHomeTest, WhatRunsLeftIsRemovedOnceNobodyHoldsIt) {
    const fs::path folder = echo_input_path(0).parent_path();
    // A run killed after its claim: its lock went with it, its files stayed.
    auto killed = claim_excerpt_path(T);
    ASSERT_TRUE(killed) << killed.error().message;
    // Only the lock is let go; the excerpt and its lock file stay on disk, the way a process that
    // dies leaves them.
    killed->lock.release();
    // An excerpt of an earlier version, which made no lock file, and a claim left half-way.
    test::write_text(echo_input_path(T + 1), "old");
    test::write_text(folder / ".echo-claim-1-0.lock", "");
    // A living run's.
    auto living = claim_excerpt_path(T + 2);
    ASSERT_TRUE(living) << living.error().message;

    // A claim meanwhile passes over every taken name.
    auto next = claim_excerpt_path(T);
    ASSERT_TRUE(next) << next.error().message;
    // T is left over, T + 1 is the old excerpt and T + 2 is held, so the first free name is T + 3.
    // An abandoned name is not reused until it has been cleaned up.
    EXPECT_EQ(next->path, echo_input_path(T + 3));
    EXPECT_EQ(test::read_text(echo_input_path(T + 1)), "old");
    // Trying a taken name must leave nothing behind, and so no lock file for the excerpt that
    // never had one.
    EXPECT_FALSE(fs::exists(excerpt_lock_path(echo_input_path(T + 1))));
    next->remove();

    // The 2 matches the excerpts at T and T + 1, although four names have gone by the next check:
    // the lock file of T and the half-made claim are removed without being counted. The held pair
    // at T + 2 stays.
    EXPECT_EQ(remove_abandoned_excerpts(folder), 2u);
    const std::string kept = "echo-input-" + std::to_string(T + 2) + ".jsonl";
    EXPECT_EQ(excerpt_folder_names(), (std::vector<std::string>{"." + kept + ".lock", kept}));
}

}  // namespace
}  // namespace talvo
