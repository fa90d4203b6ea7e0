// macOS has no kernel-visible virtual pad; selection goes straight to the SDL virtual joystick.
#include "game_input/gamepad/gamepad_controller.h"

namespace ldv::input {

std::unique_ptr<GamepadBackend> try_create_native_backend() { return nullptr; }

}  // namespace ldv::input
