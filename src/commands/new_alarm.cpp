/*
 * Stores one alarm for an agent and reports it. The id, the message body and the time are checked
 * in that order, and only then are the folder ensured and the entry added. Each failure returns 1
 * at once, so a later step can rely on the values before it.
 */
#include "commands/new_alarm.hpp"

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/base/time_texts.hpp"
#include "common/records/paths.hpp"
#include "platform/path_text.hpp"
#include "commands/alarms.hpp"

namespace talvo {

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& message) {
    // The id becomes a file name: refuse anything that could name another file.
    if (!accept_agent_id(self_id)) return 1;
    // Stays empty when no message file was given, so resolve_body can tell that from a given path.
    std::optional<std::string> file_text;
    if (message_file) file_text = path_to_utf8(*message_file);
    auto body = resolve_body(message, file_text);
    if (!body) {
        print_err_line(body.error().message);
        return 1;
    }
    if (is_msys_mangled(*body)) {
        // The check holds for every source of the body, so the advice is about its wording.
        print_err_line(fmt::format(
            "{}message looks like a path rewritten by an MSYS shell: '{}'. A message (from any "
            "source) may not begin with /usr/, /mingw64/, /mingw32/, /c/ or /d/, nor with a drive path such as C:/ "
            "that goes on to Program Files/Git/ or holds gsd-, /qel: or /claude; begin the message with a word "
            "instead (for example \"run /qel:live\" rather than \"/qel:live\"), quoted as one argument so that the "
            "shell leaves it as it is",
            NEW_ALARM_INVALID_PREFIX, *body));
        return 1;
    }
    // Parsed after the body was accepted: when both are bad, the error about the body is the one
    // printed.
    auto epoch = parse_time_spec(time_spec);
    if (!epoch) {
        print_err_line(epoch.error().message);
        return 1;
    }
    if (auto folder = ensure_pulse_dir(); !folder) {
        print_err_line(folder.error().message);
        return 1;
    }
    const auto path = alarm_file_path(self_id);
    // Holds the pending count on success and the error otherwise, so it is read as a number only
    // after the test below.
    const auto stored = add_alarm(path, {*epoch, *body});
    if (!stored) {
        print_err_line(fmt::format("{}could not write alarm list {}: {}", NEW_ALARM_INVALID_PREFIX, path_to_utf8(path),
                                   stored.error().message));
        return 1;
    }
    // Prints the parsed epoch rather than the given text, which shows the caller how time_spec was
    // understood.
    talvo_status("\u23f0", fmt::format("ALARM:{} at {} ({} pending)", self_id, format_local_iso(*epoch), *stored));
    return 0;
}

}  // namespace talvo
