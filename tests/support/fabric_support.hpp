// What the suites of the message fabric share: deadlines, a temporary home with its perch root,
// bound listeners and one wait of a listener.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "platform/socket.hpp"
#include "prepared_home.hpp"
#include "test_support.hpp"

namespace talvo::test {

using Clock = std::chrono::steady_clock;

// The fabric's child program (tests/helpers/fabric_helper.cpp).
inline std::string fabric_helper() { return TALVO_FABRIC_HELPER; }

inline Deadline in(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}

// One wait of the listener; a message is confirmed at once, as a reader that printed it would.
inline std::optional<Message> take(Listener& listener, Deadline deadline) {
    auto pushed = listener.blocking_until(deadline);
    if (!pushed) return std::nullopt;
    EXPECT_TRUE(pushed->confirm());
    return pushed->message();
}

// A temporary home and its perch root.
class FabricTest : public ::testing::Test {
protected:
    TempHome home;
    std::filesystem::path root = test::prepare_home();

    Listener bind(const std::string& id, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        auto listener = Listener::bind(id, timeout);
        EXPECT_TRUE(listener) << listener.error().message;
        return std::move(*listener);
    }
};

}  // namespace talvo::test
