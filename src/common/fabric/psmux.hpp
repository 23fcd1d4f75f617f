// The bridge to the outside multiplexer program psmux.exe in the home directory's bin folder:
// where it is, and the frame a message is typed into a session with. How the program is driven
// is not settled here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

class Psmux {
public:
    // The program in bin_dir() (created when missing); a not-found error (ENOENT) whose text is
    // "psmux.exe not found at {path}" when it is not there.
    static Result<Psmux> create();
    const std::filesystem::path& path() const { return m_path; }

private:
    explicit Psmux(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// "--- [INCOMING] message from {from} ---\n{body}": the body unchanged, no final line feed.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace talvo
