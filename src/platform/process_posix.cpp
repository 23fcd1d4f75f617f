#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

bool is_signallable_id(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char proc_state(std::int64_t pid) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return 0;
    // The name in parentheses may itself hold blanks or parentheses: the state follows the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return 0;
    return (*stat)[close + 2];
}

}  // namespace

bool is_process_alive(std::int64_t pid) {
    if (!is_signallable_id(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    return proc_state(pid) != 'Z';
}

Status kill_pid(std::int64_t pid) {
    if (!is_signallable_id(pid) || pid == 1 || pid == ::getpid())
        return fail(fmt::format("refusing to terminate process id {}", pid));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail_errno(fmt::format("terminate process {}", pid), errno);
    return {};
}

}  // namespace talvo
