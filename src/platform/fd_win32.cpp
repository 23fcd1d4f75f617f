#include "platform/fd.hpp"

#include <cerrno>

#include "platform/windows_common.hpp"

namespace talvo {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    const int saved_errno = errno;
    const DWORD saved_error = ::GetLastError();
    (void)close();
    ::SetLastError(saved_error);
    errno = saved_errno;
}

int Fd::close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    const HANDLE handle = win::int_to_handle(fd);
    // A socket is closed through Winsock (never CloseHandle); Winsock answers WSAENOTSOCK, closing
    // nothing, for a handle that is not one of its own. Files on disk are never sockets.
    if (win::winsock_started() && ::GetFileType(handle) != FILE_TYPE_DISK) {
        if (::closesocket(reinterpret_cast<SOCKET>(handle)) == 0) return 0;
        const int wsa = ::WSAGetLastError();
        if (wsa != WSAENOTSOCK) return win::errno_of_wsa(wsa);
    }
    return ::CloseHandle(handle) ? 0 : win::errno_of(::GetLastError());
}

}  // namespace talvo
