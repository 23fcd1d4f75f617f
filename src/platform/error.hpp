// The error value every fallible operation returns through std::expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo {

// A failed operation: a text that names the operation, the object and the reason,
// and the saved errno where the failure came from the operating system (0 otherwise).
// Texts that callers match by prefix ("NO_PERCH:", "INVALID_ID:", ...) start with that token.
struct Error {
    std::string message;
    int sys_errno = 0;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int sys_errno = 0) {
    return std::unexpected(Error{std::move(message), sys_errno});
}

// "{what}: {strerror(err)}" with errno kept for callers that need to tell kinds apart.
std::unexpected<Error> fail_errno(std::string_view what, int err);

// The system's own reason for the error (the text of its errno), or its message when it has no errno.
std::string reason_text(const Error& error);

}  // namespace talvo
