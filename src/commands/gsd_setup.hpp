// The GSD workflow set-up: the project settings file .planning/config.json of the current folder.
#pragma once

namespace talvo {

// Creates .planning/config.json as {"route_guard_window_secs": 60} (two-blank indent, final line
// feed) and prints "✓ GSD workflow set up: .planning/config.json"; a file that already holds a
// JSON object is left as it is ("✓ GSD workflow already set up: ..."). Anything else there is
// left unchanged too and refused with "GSD_SETUP_FAILED:" on standard error. 0 or 1.
int run_gsd_setup();

}  // namespace talvo
