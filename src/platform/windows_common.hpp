// What the Windows files of the platform layer share: the system headers, the UTF-8 <-> UTF-16
// step at the edge of every call, the mapping of system error codes onto errno values (callers
// above tell failures apart by errno), handles kept in the layer's int-sized owners, and times.
// Included only by *_win32.cpp files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace talvo::win {

// UTF-8 text as the UTF-16 text the system takes, and back (ill-formed input becomes U+FFFD).
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// A path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);

// The errno value that stands for a system error code (EIO for one without a closer match).
int errno_of(DWORD error);
// The errno value that stands for a Winsock error code.
int errno_of_wsa(int error);

// "{what}: {the system's text}" with the mapped errno kept.
std::unexpected<Error> fail_system(std::string_view what, DWORD error);
std::unexpected<Error> fail_wsa(std::string_view what, int error);

// Kernel handles carry 32 significant bits on 64-bit Windows, so they travel in the layer's
// int-sized owners (Fd) and come back sign-extended; INVALID_HANDLE_VALUE is -1 either way.
inline int handle_to_int(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
inline HANDLE int_to_handle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }

// Closes the handle on destruction (none: nullptr or INVALID_HANDLE_VALUE).
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = m_handle;
        m_handle = nullptr;
        return h;
    }
    void reset() {
        if (valid()) ::CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// A FILETIME (100 ns steps since 1601) as a point of the system clock.
std::chrono::system_clock::time_point to_system_time(const FILETIME& time);
// A point of the system clock as a FILETIME (the inverse of to_system_time, to 100 ns).
FILETIME to_file_time(std::chrono::system_clock::time_point time);
std::uint64_t to_u64(const FILETIME& time);

// When the process was created (FILETIME units); none when it cannot be opened.
std::optional<std::uint64_t> process_creation_time(DWORD pid);

// Marks Winsock as started in this process, so that closing an owned descriptor asks it first.
void note_winsock_started();
bool winsock_started();

// read_record_file of a full path, error texts naming `shown` (files_win32.cpp).
std::expected<void, ReadError> read_record_path(const std::filesystem::path& path, std::string_view shown,
                                                std::string& out, FollowLinks links, std::size_t limit);

}  // namespace talvo::win
