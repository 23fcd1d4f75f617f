// What the benchmarks' support does alike on every system: medians, runs of the program that must
// succeed, perch fixtures and the lines a watcher has seen. The children and pipes are per system
// (bench_support.cpp, bench_support_win32.cpp).
#include "bench_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/records/paths.hpp"

namespace talvo::bench {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
}

Finished run(const std::vector<std::string>& args, const Io& io) {
    Child child(args, io);
    Finished done = child.wait();
    if (!done.ok()) {
        std::string line = io.floor_probe ? "floor_probe" : "talvo";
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

void write_perch(const fs::path& folder, const PerchRecord& info, bool ready) {
    fs::create_directories(inbox_dir_at(folder));
    std::ofstream(info_file_at(folder), std::ios::binary) << perch_record_text(info);
    if (ready) std::ofstream{ready_file_at(folder)};
}

std::optional<Clock::time_point> LineWatcher::await(std::string_view text, std::size_t count, std::size_t& cursor,
                                                    Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    std::size_t found = 0;
    for (;;) {
        for (; cursor < m_lines.size(); ++cursor) {
            if (m_lines[cursor].first.find(text) == std::string::npos) continue;
            if (++found == count) return m_lines[cursor++].second;
        }
        if (m_ended) return std::nullopt;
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
        out.last = m_lines[i].second;
    }
    return out;
}

std::size_t LineWatcher::size() {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
}

}  // namespace talvo::bench
