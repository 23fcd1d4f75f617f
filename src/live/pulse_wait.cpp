/*
 * Sleeps for the given number of seconds and then prints one wake line, whose time is read after
 * the sleep.
 */
#include "live/pulse_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/base/time_texts.hpp"
#include "platform/files.hpp"

namespace talvo {

std::string pulse_trigger_line() {
    return fmt::format("PULSE_TRIGGER ({})", now_iso_utc());
}

int run_pulse_wait(std::uint64_t seconds) {
    constexpr std::uint64_t STEP = 24 * 60 * 60;
    for (std::uint64_t left = seconds; left > 0;) {
        // 100000 seconds become steps of 86400 and 13600; zero skips the loop and prints at once.
        const std::uint64_t step = std::min(left, STEP);
        std::this_thread::sleep_for(std::chrono::seconds(step));
        left -= step;
    }
    (void)write_standard_output(pulse_trigger_line() + "\n");
    return 0;
}

}  // namespace talvo
