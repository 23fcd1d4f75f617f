// Processes: liveness and termination of recorded process ids.
#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace talvo {

using Pid = int;

// True when a process with this id exists and is not a zombie. Ids that are not a positive
// process id (0, negative, above the platform's range) never count as alive.
bool is_process_alive(std::int64_t pid);

// Stops the process for good. Refuses ids that are not a positive process id, 1 and the caller's
// own id, without signalling anything.
Status kill_pid(std::int64_t pid);

}  // namespace talvo
