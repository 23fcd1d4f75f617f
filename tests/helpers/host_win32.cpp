// The host program of the ancestor-walk tests on Windows, built as `claude.exe`, the counterpart
// of tests/fixtures/ancestry/claude: prints "claude-pid=N", writes each `--fill TEMPLATE FILE`
// (HOSTPID turned into its own process id), then runs the rest of its arguments as its child with
// its own standard streams, waits, and exits with the child's status.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// Runs the program with this process's own standard streams and waits; its exit status, or none
// when it could not be started.
std::optional<DWORD> run_inheriting_streams(const std::string& program, const std::vector<std::string>& args) {
    std::u16string line16 = talvo::build_command_line(program, args);
    std::wstring line(line16.begin(), line16.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION info{};
    const std::u16string program16 = talvo::utf8_to_utf16(program);
    const std::wstring application(program16.begin(), program16.end());
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return std::nullopt;
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    return code;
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
    const auto status = run_inheriting_streams(args[at], rest);
    if (!status) {
        std::fprintf(stderr, "host: cannot start %s (error %lu)\n", args[at].c_str(), ::GetLastError());
        return 127;
    }
    return static_cast<int>(*status);
}
