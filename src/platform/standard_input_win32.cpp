#include "platform/standard_input.hpp"

#include "platform/windows_common.hpp"

namespace talvo {

// A pipe's size is chosen by the process that made it: nothing to widen from this end.
void widen_standard_input_pipe() {}

void discard_standard_input() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    // A pipe or a file is read to its end; a console would wait for a person, so it is left alone.
    const DWORD type = ::GetFileType(in);
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return;
    static char buffer[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    }
}

}  // namespace talvo
