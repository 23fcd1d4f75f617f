/*
 * Keeps one record per agent of the process group its wrapper's turn runs in, and ends that group
 * after the wrapper is gone. The wrapper writes and forgets its own record; a later command reads
 * what was left behind. Process ids are reused, so a wrapper is recognised by its id together with
 * its start time, and that pair decides who may drop the record or end the group.
 */
#include "live/turn_group.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <limits>
#include <string>

#include "common/base/atomic_write.hpp"
#include "common/records/paths.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/decimal.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

// A start time that cannot be read compares unequal, so the record then counts as another
// process's and stays.
bool names_this_process(const TurnGroupRecord& record) {
    return record.wrapper == static_cast<std::uint32_t>(current_pid()) &&
           process_start_time(record.wrapper) == record.wrapper_start;
}

void remove_record(std::string_view agent_id) {
    std::error_code ec;
    std::filesystem::remove(wrapper_turn_path(agent_id), ec);
}

}  // namespace

Status record_turn_group(std::string_view agent_id, const ProcessGroupMark& group) {
    const auto start = process_start_time(current_pid());
    if (!start) return fail("the wrapper's own start time cannot be read");
    if (auto dir = ensure_talvery_dir(); !dir) return std::unexpected(dir.error());
    return atomic_write_string(
        wrapper_turn_path(agent_id),
        fmt::format("{} {} {} {} {}\n", current_pid(), *start, group.group, group.session, group.leader_start));
}

std::optional<TurnGroupRecord> read_turn_group(std::string_view agent_id) {
    const auto text = read_record_file(wrapper_turn_path(agent_id));
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    std::array<std::uint64_t, 5> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The last field takes the whole rest, so a sixth number is not ignored: in `10 500 20 20
        // 501 7` it reads `501 7`, which is no number.
        const auto blank = i + 1 < numbers.size() ? rest.find(' ') : rest.size();
        if (blank == std::string_view::npos) return std::nullopt;
        // Fields 1 and 4 are start times and may use 64 bits; the others must fit 32, so the casts
        // below lose nothing.
        const auto bound = i == 1 || i == 4 ? std::numeric_limits<std::uint64_t>::max()
                                            : std::uint64_t{std::numeric_limits<std::uint32_t>::max()};
        const auto number = parse_unsigned_decimal(rest.substr(0, blank), bound);
        if (!number) return std::nullopt;
        numbers[i] = *number;
        // For the last field blank + 1 lies past the end, which remove_prefix must not be given.
        rest.remove_prefix(std::min(blank + 1, rest.size()));
    }
    return TurnGroupRecord{
        static_cast<std::uint32_t>(numbers[0]), numbers[1],
        ProcessGroupMark{static_cast<std::uint32_t>(numbers[2]), static_cast<std::uint32_t>(numbers[3]), numbers[4]}};
}

void forget_turn_group(std::string_view agent_id) {
    if (const auto record = read_turn_group(agent_id); record && names_this_process(*record)) remove_record(agent_id);
}

bool end_turn_group_left_behind(std::string_view agent_id) {
    const auto record = read_turn_group(agent_id);
    if (!record) return false;
    // The wrapper that wrote it still runs (here, or in the home this one was copied from): the
    // group is its turn's, and its own to end.
    if (is_process_alive(record->wrapper) && process_start_time(record->wrapper) == record->wrapper_start) return false;
    const bool ended = end_marked_process_group(record->group);
    // Dropped whether or not a group was signalled, so no later command judges the same mark
    // again.
    remove_record(agent_id);
    return ended;
}

}  // namespace talvo
