/*
 * Adds one alarm to the pending list kept for an agent id. The id, the body and the time are
 * checked in that order, and the list is neither read nor written until all three pass, so a
 * refused call leaves it as it was. The list is then loaded, extended by one entry, written back
 * and read again.
 */
#include "talvo/new_alarm.hpp"

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "common/base/console.hpp"
#include "common/base/time_texts.hpp"
#include "talvo/alarms.hpp"

namespace talvo {

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& message) {
    // The id becomes a file name: refuse anything that could name another file.
    if (!accept_agent_id(self_id)) return 1;
    std::optional<std::string> file_text;
    if (message_file) file_text = message_file->string();
    auto body = resolve_body(message, file_text);
    if (!body) {
        print_err_line(body.error());
        return 1;
    }
    if (is_msys_mangled(*body)) {
        print_err_line(fmt::format(
            "NEW-ALARM-INVALID: message looks like a path rewritten by an MSYS shell: '{}'. Pass it with --message-file "
            "or on stdin instead",
            *body));
        return 1;
    }
    auto epoch = parse_time_spec(time_spec);
    if (!epoch) {
        print_err_line(epoch.error());
        return 1;
    }
    const auto path = alarm_file_path(self_id);
    auto entries = load_with_mtime(path).entries;
    // The new entry goes last whatever its time, because the check below compares only the last
    // entries of the two lists.
    entries.push_back({*epoch, *body});
    write_back(path, entries);
    // write_back reports nothing; check that the entry really reached the file.
    const auto stored = load_with_mtime(path).entries;
    if (stored.empty() || stored.back() != entries.back()) {
        print_err_line(fmt::format("NEW-ALARM-INVALID: could not write alarm list {}", path.string()));
        return 1;
    }
    talvo_status("\u23f0", fmt::format("ALARM:{} at {} ({} pending)", self_id, format_local_iso(*epoch), stored.size()));
    return 0;
}

}  // namespace talvo
