// The stop mark of a perch: which processes were running when the last stop of the perch began.
//
// A listener holds the perch's listening lock from the start of its bind on, and a stop ends every
// process that holds it. A process that was started before the stop but had not reached its lock
// yet when the stop looked (held up at its start, say) would take the lock later and serve on after
// the stop; the mark keeps it from that. The stop writes the mark before it looks for the holders of
// the lock, and a listener reads it once it holds the lock: so it either held the lock when the stop
// looked, and was ended, or it takes the lock later and finds itself named, and leaves. A process
// is named by its id and its start time, which is fixed when the process is created and names it
// for good; one started after the mark was written is never in it, however its clock or the
// system's runs.
//
// The file: `.listening-ID.stopped` beside the listening lock in the perch directory, text of lines
// each ended by "\n":
//   boot BOOT      the first line: boot_identity() of the writing system, "-" where it has none
//   PID START      one line per process of the process table when the stop began: its id and its
//                  start time (process_start_time), both decimal
// A stop begins when its command first reads the process table (StopTable): a command that takes
// many perches down reads it once, and marks each of them with it. A process started after that
// read counts as started after the stop.
// The writer leaves out itself and its ancestors: they are no listener that waits for its lock
// (an ancestor that becomes one later, by an exec after the stop, is started after it for all that
// matters here). It is written whole by atomic replacement, so a reader sees one mark or the next,
// never a part. A newer stop's mark replaces the older one, which it covers: a process of the
// older mark that still runs is in the newer one too. A mark of another boot, a mark that begins
// otherwise, or one larger than STOP_MARK_LIMIT names no process; it stays until the next stop
// replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace talvo {

// The largest mark that is read (a process table of hundreds of thousands of processes).
inline constexpr std::size_t STOP_MARK_LIMIT = std::size_t{8} << 20;

// The stop mark of the perch id in the perch directory `perch_root`.
std::filesystem::path stop_mark_path(std::string_view perch_id, const std::filesystem::path& perch_root);

// The process table as one take-down command sees it, read on first use and kept for the rest of
// the command: the text of the stop mark it writes for each perch it takes down, and the ids among
// which the holders of each perch's listening lock are looked for. So a command pays for one read
// of the table, and of each process's start time, however many perches it marks. Held by one
// command for as long as it runs, never longer (the table ages).
class StopTable {
public:
    // The ids of every process of the table, ascending; empty when it cannot be read.
    const std::vector<std::uint32_t>& ids();
    // The mark's text: every process of the table whose start time can be read, but the caller and
    // its ancestors. An error when the table cannot be read or the mark would be too large.
    const Result<std::string>& mark_text();

private:
    void read();
    bool m_read = false;
    std::vector<std::uint32_t> m_ids;
    Result<std::string> m_mark;
};

// Writes the stop mark of the perch id with the table's text. An error when the table cannot be
// read or the mark cannot be written; the mark that was there before stays then.
Status write_stop_mark(std::string_view perch_id, const std::filesystem::path& perch_root, StopTable& table);

// True when the stop mark of the perch id names the calling process: it was running when the last
// stop of the perch began. False when there is no mark (one failed open is all it costs then), it
// names no process (see above), or the caller's start time cannot be read.
bool stop_mark_names_caller(std::string_view perch_id, const std::filesystem::path& perch_root);

}  // namespace talvo
