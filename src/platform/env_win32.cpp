#include <cstdio>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/utf8.hpp"
#include "platform/windows_common.hpp"

namespace talvo {
namespace {

// The variable's value as the system keeps it (UTF-16); none when it is unset.
std::optional<std::wstring> wide_value(const char* name) {
    const std::wstring wide_name = win::wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    auto value = wide_value(name);
    if (!value) return std::nullopt;
    // A lone surrogate is the Windows form of a value that is not valid Unicode.
    const std::u16string_view u16(reinterpret_cast<const char16_t*>(value->data()), value->size());
    if (!is_valid_utf16(u16)) return std::nullopt;
    return utf16_to_utf8(u16);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void fatal(std::string_view message) {
    std::fflush(nullptr);
    std::string line(message);
    line += '\n';
    // One write, so the line is not interleaved with another process's output.
    DWORD written = 0;
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE)
        (void)::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    std::_Exit(1);
}

}  // namespace talvo
