/*
 * Both name tests rest on one case-blind ordinal comparison of UTF-16 text, while paths are cut as
 * bytes.
 */
#include "platform/program_name.hpp"

#include "platform/windows_common.hpp"

namespace talvo {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const std::wstring wa = win::wide(a), wb = win::wide(b);
    // A failed comparison returns 0, which differs from CSTR_EQUAL, so it counts as no match.
    return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

std::string_view program_file_name(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool names_program(std::string_view file_name, std::string_view stem) {
    if (equal_ignoring_case(file_name, stem)) return true;
    constexpr std::string_view EXE = ".exe";
    // For the stem "tool", "Tool.EXE" passes with 8 = 4 + 4 bytes; testing the size first keeps
    // both substr calls in range.
    return file_name.size() == stem.size() + EXE.size() && equal_ignoring_case(file_name.substr(0, stem.size()), stem) &&
           equal_ignoring_case(file_name.substr(stem.size()), EXE);
}

bool same_file_name(std::string_view a, std::string_view b) { return equal_ignoring_case(a, b); }

std::string executable_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

}  // namespace talvo
