#pragma once

#include <chrono>
#include <cstddef>

namespace talvo {

// Lets a pipe on standard input hold more at once (up to 1 MiB), so that a writer of a large
// record blocks less often while we read it; anything else on standard input is left as it is.
void widen_standard_input_pipe();

// Reads standard input to its end and drops what it reads, without copying it into the process
// where the system allows (a pipe is spliced to the null device), so that a writer that ends its
// input never meets a closed pipe. Gives up once nothing arrived for `quiet`, or `limit` after the
// call, whichever comes first: a writer that keeps the input open never holds the caller. Stops
// quietly on an error.
void discard_standard_input(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

// The next bytes of standard input, at most `size` of them into `buffer`, waiting at most `quiet`
// for some to arrive: the count read, 0 at its end and when nothing came in time, -1 on an error.
long read_standard_input_within(char* buffer, std::size_t size, std::chrono::milliseconds quiet);

}  // namespace talvo
