// Running the built program as a command of a host session: under the fake `claude` of
// tests/fixtures/ancestry, so that the parent walk finds a host process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo::test {

// Runs talvo with the arguments under the fake host, after turning every info.json.in of the perch
// directory (flat and nested folders) into info.json with the host's process id in place of each
// HOSTPID. The host's own first output line ("claude-pid=N") is cut from the output.
inline RunResult run_in_host(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const std::string script =
        "for f in \"$QEL_HOME\"/talvery/*/info.json.in \"$QEL_HOME\"/talvery/*/nested/*/info.json.in; do "
        "[ -f \"$f\" ] && sed \"s/HOSTPID/$PPID/g\" \"$f\" > \"${f%.in}\"; done; exec \"$0\" \"$@\"";
    std::vector<std::string> argv{"/bin/sh", "-c", script, TALVO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult run = run_program(std::string(TALVO_FIXTURES) + "/ancestry/claude", argv, options);
    EXPECT_TRUE(run.out.starts_with("claude-pid=")) << run.out;
    const auto end = run.out.find('\n');
    run.out.erase(0, end == std::string::npos ? run.out.size() : end + 1);
    return run;
}

}  // namespace talvo::test
