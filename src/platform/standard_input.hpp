#pragma once

namespace talvo {

// Lets a pipe on standard input hold more at once (up to 1 MiB), so that a writer of a large
// record blocks less often while we read it; anything else on standard input is left as it is.
void widen_standard_input_pipe();

// Reads standard input to its end and drops what it reads, without copying it into the process
// where the system allows (a pipe is spliced to the null device). A writer never meets a closed
// pipe. Stops quietly on an error.
void discard_standard_input();

}  // namespace talvo
