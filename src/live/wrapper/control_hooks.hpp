// The wrapper's control steps in its loop's hooks: the orphan check, the echo-commune gate, the
// executable hand-off and the FIRE_ECHO_COMMUNE_NOW and file-drop arms.
#pragma once

namespace talvo {

class WrapperState;

// Fills state.hooks; the hooks refer to `state`, which must outlive its loop.
void install_control_hooks(WrapperState& state);

}  // namespace talvo
