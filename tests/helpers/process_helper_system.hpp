// What the process helper does differently on each system (process_helper_posix.cpp,
// process_helper_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace talvo::helper {

// Makes the standard streams pass bytes unchanged (no line-end translation).
void prepare_streams();
// Closes standard input (0), output (1) or error (2) for good, so that the child's end of a pipe
// is gone while it runs on.
void close_standard_stream(int which);
// Starts the program with this process's own standard streams and does not wait for it: its id,
// or -1 when it could not be started.
long start_with_own_streams(const std::string& program, const std::vector<std::string>& args);
// The environment as NAME=VALUE entries.
std::vector<std::string> environment_entries();

// The modes that exist only where the system has what they look at (-1: not here).
int list_descriptors(const char* file);
int list_signals();
int kill_guards();
// Holds the HolderLock on the file in its own name through a descriptor that PROGRAM, started as
// its child with its own streams, inherits and keeps; prints the child's id and exits.
int hand_on_lock(const std::string& file, const std::string& program, const std::vector<std::string>& args);

}  // namespace talvo::helper
