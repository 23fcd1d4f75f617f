// The host program of the ancestor-walk tests on Windows, built as `claude.exe`, the counterpart
// of tests/fixtures/ancestry/claude: prints "claude-pid=N", writes each `--fill TEMPLATE FILE`
// (HOSTPID turned into its own process id), then runs the rest of its arguments as its child with
// its own standard streams, waits, and exits with the child's status.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace {

std::string utf8(const wchar_t* text) {
    const std::wstring w(text);
    return talvo::utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

std::filesystem::path as_path(const std::string& text) {
    const std::u16string u = talvo::utf8_to_utf16(text);
    return std::filesystem::path(std::wstring(u.begin(), u.end()));
}

bool fill(const std::string& from, const std::string& to, const std::string& pid) {
    std::ifstream in(as_path(from), std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at; (at = text.find("HOSTPID")) != std::string::npos;) text.replace(at, 7, pid);
    std::ofstream out(as_path(to), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    const std::string pid = std::to_string(::GetCurrentProcessId());
    const std::string line = "claude-pid=" + pid + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    std::size_t at = 0;
    for (; at + 2 < args.size() && args[at] == "--fill"; at += 3)
        if (!fill(args[at + 1], args[at + 2], pid)) return 96;
    if (at >= args.size()) return 0;
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    const auto status = talvo::spawn_and_wait_inherit_stdio(args[at], rest);
    if (!status) {
        std::fprintf(stderr, "host: %s\n", status.error().message.c_str());
        return 127;
    }
    return *status < 0 ? 1 : *status;
}
