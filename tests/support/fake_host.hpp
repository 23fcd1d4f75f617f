// Running the built program as a command of a host session: under the stand-in host program
// (host_program()), so that the parent walk finds a host process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::test {

// Runs talvo with the arguments under the host, after turning every info.json.in of the perch
// directory (flat and nested folders) into info.json with the host's process id in place of each
// HOSTPID. The host's own first output line ("claude-pid=N") is cut from the output.
inline RunResult run_in_host(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::pair<fs::path, fs::path>> fills;
    const char* home = std::getenv("QEL_HOME");
    const auto add_folder = [&](const fs::path& perch) {
        if (fs::is_regular_file(perch / "info.json.in")) fills.emplace_back(perch / "info.json.in", perch / "info.json");
    };
    std::error_code ec;
    if (home != nullptr) {
        for (fs::directory_iterator it(fs::path(home) / "talvery", ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory()) continue;
            add_folder(it->path());
            std::error_code nested_ec;
            for (fs::directory_iterator n(it->path() / "nested", nested_ec); !nested_ec && n != end; n.increment(nested_ec))
                if (n->is_directory()) add_folder(n->path());
        }
    }
    HostRun run = run_under_host(TALVO_BIN, args, fills, options);
    EXPECT_GE(run.host_pid, 0) << run.out;
    return run;
}

}  // namespace talvo::test
