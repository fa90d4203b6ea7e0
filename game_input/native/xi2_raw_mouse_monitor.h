#pragma once
// Relative mouse motion on X11 from XInput 2 raw motion events (XI_RawMotion): device counts
// before pointer acceleration, delivered even while a game grabs and re-centres the pointer.
// Devices whose axes are absolute (tablets, virtual machine pointers) report the difference
// from their previous position instead.
//
// Known limit: absolute motion injected through XTest (as by `xdotool mousemove`) comes through
// the XTest device, whose axes are relative, so it reads as one large jump. Warps (XWarpPointer)
// produce no raw motion at all.
#include <memory>
#include <string>

#include "game_input/native/input_monitors.h"

namespace ldv::input {

// True when the display ("" = $DISPLAY) can be opened and offers XInput 2.
bool xi2_raw_motion_supported(const std::string& display_name);

// The monitor for that display. start() fails with RuntimeError when the display cannot be
// opened or has no XInput 2.
std::unique_ptr<InputMonitor> make_xi2_raw_mouse_monitor(MouseDeltaCallback on_delta, std::string display_name);

}  // namespace ldv::input
