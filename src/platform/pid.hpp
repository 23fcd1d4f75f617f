// The id of a process.
#pragma once

namespace talvo {

// A process id as the system hands it out (this process, a parent, a spawned child). An id read
// from a record is outside input: it travels as std::int64_t until a call of process.hpp has
// checked that it names a positive process id, and the host walk keeps the unsigned form of the
// records it serves.
using Pid = int;

}  // namespace talvo
