#include "common/fabric/stop_mark.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/parallel.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

// How far up from the caller its ancestors are looked for.
constexpr int ANCESTOR_WALK_MAX_STEPS = 64;
// Each start time is a read of its own from the system: a table of thousands of processes is
// read over a few threads.
constexpr std::size_t PROCESSES_PER_THREAD = 256;

std::string boot_line() { return fmt::format("boot {}\n", boot_identity().value_or("-")); }

// The caller and its ancestors, as far as they can be told.
std::vector<std::uint32_t> self_and_ancestors() {
    std::vector<std::uint32_t> chain{static_cast<std::uint32_t>(current_pid())};
    for (int step = 0; step < ANCESTOR_WALK_MAX_STEPS; ++step) {
        const auto entry = read_process_entry(chain.back());
        if (!entry || entry->parent == 0 || std::ranges::find(chain, entry->parent) != chain.end()) break;
        chain.push_back(entry->parent);
    }
    // A table's parent id may have been given to another process since (Windows): only what the
    // system's own check confirms is left out of the mark.
    std::erase_if(chain, [](std::uint32_t pid) { return !is_self_or_ancestor(pid); });
    return chain;
}

}  // namespace

std::filesystem::path stop_mark_path(std::string_view perch_id, const std::filesystem::path& perch_root) {
    return perch_root / fmt::format(".listening-{}.stopped", perch_id);
}

void StopTable::read() {
    if (m_read) return;
    m_read = true;
    m_ids = running_process_ids();
    if (m_ids.empty()) {
        m_mark = fail("the process table cannot be read");
        return;
    }
    const auto skipped = self_and_ancestors();
    std::vector<std::optional<std::uint64_t>> starts(m_ids.size());
    for_each_index(m_ids.size(), PROCESSES_PER_THREAD, [&](std::size_t i, std::size_t) {
        if (std::ranges::find(skipped, m_ids[i]) == skipped.end()) starts[i] = process_start_time(m_ids[i]);
    });
    std::string text = boot_line();
    for (std::size_t i = 0; i < m_ids.size(); ++i)
        // A process that ended meanwhile has no start time, and needs no mark.
        if (starts[i]) text += fmt::format("{} {}\n", m_ids[i], *starts[i]);
    if (text.size() > STOP_MARK_LIMIT)
        m_mark = fail(fmt::format("{} processes are too many to mark", m_ids.size()));
    else
        m_mark = std::move(text);
}

const std::vector<std::uint32_t>& StopTable::ids() {
    read();
    return m_ids;
}

const Result<std::string>& StopTable::mark_text() {
    read();
    return m_mark;
}

Status write_stop_mark(std::string_view perch_id, const std::filesystem::path& perch_root, StopTable& table) {
    const auto& text = table.mark_text();
    if (!text) return std::unexpected(text.error());
    return atomic_write_string(stop_mark_path(perch_id, perch_root), *text);
}

bool stop_mark_names_caller(std::string_view perch_id, const std::filesystem::path& perch_root) {
    const auto mark = read_record_file(stop_mark_path(perch_id, perch_root), FollowLinks::no, STOP_MARK_LIMIT);
    if (!mark) return false;
    const std::string boot = boot_line();
    if (!mark->starts_with(boot)) return false;
    const Pid self = current_pid();
    const auto start = process_start_time(self);
    if (!start) return false;
    // Each line ends in a line feed and the boot line comes first, so the caller's line is found
    // whole with the line feed before it.
    return mark->find(fmt::format("\n{} {}\n", self, *start), boot.size() - 1) != std::string::npos;
}

}  // namespace talvo
