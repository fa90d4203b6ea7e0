#include "game_input/native/input_monitors.h"
#include "game_input/native/xi2_raw_mouse_monitor.h"

namespace ldv::input {

std::unique_ptr<InputMonitor> build_raw_mouse_monitor(MouseDeltaCallback on_delta) {
  // Without XInput 2 the input state monitor measures motion from pointer positions instead.
  if (!xi2_raw_motion_supported("")) return nullptr;
  return make_xi2_raw_mouse_monitor(std::move(on_delta), "");
}

std::unique_ptr<InputMonitor> build_native_input_monitor(KeyEventCallback, KeyEventCallback, MouseButtonCallback,
                                                         MouseDeltaCallback) {
  return nullptr;  // keys and buttons come from the hook layer on Linux
}

}  // namespace ldv::input
