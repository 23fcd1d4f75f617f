// What the benchmarks' support does alike on every system: medians, runs of the program that must
// succeed, perch fixtures and the lines a watcher has seen. The children and pipes are per system
// (bench_support.cpp, bench_support_win32.cpp).
#include "bench_support.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/records/paths.hpp"

namespace talvo::bench {

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run
// after this.
void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// from_chars accepts neither leading spaces nor a plus sign and reports overflow through ec. It
// stops at the first character that does not fit, so "12x" leaves `at` short of `end` and is
// refused like an empty text.
long long count_from(std::string_view text, std::string_view name, long long least) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end || value < least)
        die(fmt::format("{} wants a whole number of at least {}, not \"{}\"", name, least, text));
    return value;
}

int count_argument(int argc, char** argv, int index, std::string_view name, int fallback) {
    if (index >= argc) return fallback;
    const long long count = count_from(argv[index], name, 1);
    // The value is read as a long long so that one above INT_MAX gets its own message here and is
    // not cut short by the cast.
    if (count > INT_MAX) die(fmt::format("{} wants at most {}, not {}", name, INT_MAX, count));
    return static_cast<int>(count);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// Takes the sample nearest to position q * (n - 1), with no interpolation; q must lie in 0..1 or
// the index leaves the vector. With 4 samples and q = 0.5 the position is 1.5, plus 0.5 gives
// index 2, the upper of the two middle values. No samples give 0.
double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
}

Finished run(const std::vector<std::string>& args, const Io& io) {
    Child child(args, io);
    Finished done = child.wait();
    if (!done.ok()) {
        std::string line = io.program ? *io.program : io.floor_probe ? "floor_probe" : "talvo";
        for (const auto& a : args) line += " " + a;
        die(line + " did not exit with status 0");
    }
    return done;
}

double version_us() { return run({"--version"}).wall_us; }

double run_with_input_file(const std::vector<std::string>& args, const fs::path& input) {
    Io io;
    io.input_file = input;
    return run(args, io).wall_us;
}

// The session is inserted as it stands, so it must need no JSON escaping. Doubled braces are fmt's
// way to write a single one.
std::string small_hook_record(const std::string& session) {
    return fmt::format(
        R"({{"session_id":"{0}","transcript_path":"/home/u/.claude/projects/-work-project/{0}.jsonl",)"
        R"("cwd":"/work/project","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
        R"("tool_input":{{"command":"ls -la","description":"List files"}}}})",
        session);
}

std::string large_hook_record(const std::string& session, std::size_t bytes) {
    std::string content;
    // The line number makes the lines differ, and the quotes, backslash and two-byte é give the
    // JSON writer characters to escape and UTF-8 to carry.
    for (int line = 0; content.size() < bytes; ++line)
        content += fmt::format("    if (value_{0} != \"expected\\t{0}\") {{ return fail(\"line {0}: é\"); }}\n", line);
    // ordered_json keeps the keys in the order of insertion; the plain json type would sort them
    // by name and session_id would no longer come first.
    nlohmann::ordered_json record;
    record["session_id"] = session;
    record["transcript_path"] = "/home/u/.claude/projects/-work-project/" + session + ".jsonl";
    record["cwd"] = "/work/project";
    record["permission_mode"] = "default";
    record["hook_event_name"] = "PreToolUse";
    record["tool_name"] = "Write";
    record["tool_input"] = {{"file_path", "/work/project/src/generated.cpp"}, {"content", content}};
    std::string text = record.dump();
    if (text.size() > bytes) {
        // Escaping made it longer: drop as many bytes of whole lines from the content.
        content.resize(content.rfind('\n', content.size() - (text.size() - bytes)) + 1);
        record["tool_input"]["content"] = content;
        text = record.dump();
    }
    return text;
}

void write_perch(const fs::path& folder, const PerchRecord& info, bool ready) {
    fs::create_directories(inbox_dir_at(folder));
    // The temporary stream is closed at the end of this statement, so info.json is complete before
    // the ready marker appears. Keep the marker last.
    std::ofstream(info_file_at(folder), std::ios::binary) << perch_record_text(info);
    if (ready) std::ofstream{ready_file_at(folder)};
}

std::optional<Clock::time_point> LineWatcher::await(std::string_view text, std::size_t count, std::size_t& cursor,
                                                    Clock::time_point deadline) {
    // The lock is held while lines are scanned and given up only inside wait_until, which lets the
    // reader thread append.
    std::unique_lock lock(m_mutex);
    std::size_t found = 0;
    for (;;) {
        for (; cursor < m_lines.size(); ++cursor) {
            if (m_lines[cursor].first.find(text) == std::string::npos) continue;
            // The cursor moves past the match too, so a further call with the same cursor finds
            // only later lines. `found` starts at 0 in each call.
            if (++found == count) return m_lines[cursor++].second;
        }
        // Tested after the scan, so lines that came just before the end of input still count.
        if (m_ended) return std::nullopt;
        // A timeout ends the wait only if no line was added meanwhile; otherwise the loop scans
        // the new ones first.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && cursor == m_lines.size())
            return std::nullopt;
    }
}

LineWatcher::Seen LineWatcher::seen(std::string_view text, std::size_t from) {
    std::lock_guard lock(m_mutex);
    Seen out;
    for (std::size_t i = from; i < m_lines.size(); ++i) {
        if (m_lines[i].first.find(text) == std::string::npos) continue;
        ++out.count;
        // With a count of 0, `last` stays a default time point and means nothing.
        out.last = m_lines[i].second;
    }
    return out;
}

std::size_t LineWatcher::size() {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
}

}  // namespace talvo::bench
