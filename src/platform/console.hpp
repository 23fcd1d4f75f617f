// The console the program writes its lines to.
#pragma once

namespace talvo {

// Makes the console show the UTF-8 the program writes, colour codes included where it can
// (Windows: the UTF-8 output code page and virtual terminal processing). Nothing to do on POSIX,
// where a terminal takes the bytes as they are. Call it once, early.
void prepare_console_output();

// False when standard error is a console that shows colour codes as text (an older Windows
// console without virtual terminal processing); the lines are then written plain.
bool standard_error_takes_colour();

}  // namespace talvo
