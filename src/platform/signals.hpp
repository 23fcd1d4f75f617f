// Signal dispositions of the whole process.
#pragma once

namespace talvo {

// From now on SIGTERM, SIGINT and SIGHUP only raise the stop flag that stop_requested reads, so a
// long-running command can leave its loop and close what it holds. The handler sets the flag and
// nothing else; blocking calls are not restarted after it (they return EINTR), so a wait returns
// soon. Process-wide and idempotent.
void catch_stop_signals();

// True once one of the signals above arrived after catch_stop_signals.
bool stop_requested();

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead of ending the process.
// Process-wide and idempotent; children started by the spawner get the default disposition back.
void ignore_sigpipe();

}  // namespace talvo
