/*
 * Empty counterparts for POSIX, where standard error is reported as taking colour.
 */
#include "platform/console.hpp"

namespace talvo {

void prepare_console_output() {}

void restore_console_output() {}

bool standard_error_takes_colour() { return true; }

}  // namespace talvo
