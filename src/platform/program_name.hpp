// How the system names programs: where a program path's file name starts, and which file names
// name a given program.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The file name at the end of a program path (after the last folder separator: "/" on POSIX,
// "/" or "\" on Windows); the whole text when it has none.
std::string_view program_file_name(std::string_view path);

// True when the file name names the program `stem`: exactly `stem` on POSIX; on Windows `stem`
// or `stem` followed by ".exe", without regard to letter case.
bool names_program(std::string_view file_name, std::string_view stem);

// The file name under which the program `stem` is installed: `stem` on POSIX, `stem` followed by
// ".exe" on Windows.
std::string executable_file_name(std::string_view stem);

// True when the two file names name the same file: exact comparison on POSIX, without regard to
// letter case on Windows.
bool same_file_name(std::string_view a, std::string_view b);

}  // namespace talvo
