// `live pulse-wait SECONDS`: a pulse that wakes after the given time.
#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// "PULSE_TRIGGER (" + now_iso_utc() + ")", the poll's wake line.
std::string pulse_trigger_line();

// Waits the seconds (in steps of at most a day, so that no value overflows the clock), then prints
// pulse_trigger_line() and a line feed on standard output. Returns 0.
int run_pulse_wait(std::uint64_t seconds);

}  // namespace talvo
