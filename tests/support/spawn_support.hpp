// What the spawn suites of both systems share: a captured run that fails the test when the child
// cannot start, and the options of a child bound to its caller's life.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace talvo::test {

inline CapturedOutput capture(const std::string& program, const std::vector<std::string>& args,
                              const SpawnOptions& options = {}) {
    auto result = spawn_capture_no_inherit(program, args, options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : CapturedOutput{};
}

inline SpawnOptions bound() {
    SpawnOptions options;
    options.lifetime = ChildLifetime::ends_with_caller;
    return options;
}

}  // namespace talvo::test
