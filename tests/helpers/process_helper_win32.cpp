// The process helper's Windows side: binary standard streams, children that keep its own
// streams, and the environment as the system keeps it. Descriptors, signal masks and the kill
// guards' process namespace are POSIX things: those modes fail here.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "process_helper_system.hpp"

namespace talvo::helper {

void prepare_streams() {
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
}

void close_standard_stream(int which) {
    // The runtime's descriptor owns the system's standard handle: closing it closes the handle.
    (void)_close(which);
    const DWORD id = which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    ::SetStdHandle(id, nullptr);
}

long start_with_own_streams(const std::string& program, const std::vector<std::string>& args) {
    std::u16string line16 = build_command_line(program, args);
    std::wstring line(line16.begin(), line16.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Only the standard streams are handed down: a child left running must not hold whatever else
    // this process inherited (the test runner's own output among them).
    std::vector<HANDLE> handles;
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
            std::find(handles.begin(), handles.end(), handle) == handles.end())
            handles.push_back(handle);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> buffer(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return -1;
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    if (!handles.empty() && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                         handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(list);
        return -1;
    }
    const std::u16string program16 = utf8_to_utf16(program);
    const std::wstring application(program16.begin(), program16.end());
    PROCESS_INFORMATION info{};
    const BOOL made = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE,
                                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                       &extended.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(list);
    if (!made) return -1;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<long>(info.dwProcessId);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring_view entry(p);
        // The system's own entries for the drives' working folders ("=C:=C:\dir") are no variables.
        if (entry.front() != L'=') entries.push_back(utf16_to_utf8(std::u16string(entry.begin(), entry.end())));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

int list_descriptors(const char*) { return -1; }
int list_signals() { return -1; }
int kill_guards() { return -1; }
int hand_on_lock(const std::string&, const std::string&, const std::vector<std::string>&) { return -1; }

}  // namespace talvo::helper
