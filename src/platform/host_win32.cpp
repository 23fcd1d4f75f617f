/*
 * Finds the host name from the environment or else the system, and detects Wine by looking for its
 * export in ntdll.
 */
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/windows_common.hpp"

namespace talvo {

std::optional<std::string> system_host_name() {
    if (auto name = env_nonempty("COMPUTERNAME")) return name;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On input size is the buffer's room with the terminator; on success it is the length without
    // it.
    if (!::GetComputerNameW(name, &size) || size == 0) return std::nullopt;
    return win::narrow(std::wstring_view(name, size));
}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace talvo
