// Linux has no native injector: the keyboard and mouse controllers use the hook layer (XTest).
#include "game_input/native/output_backends.h"

namespace ldv::input {

std::unique_ptr<KeyboardBackend> build_keyboard_backend() { return nullptr; }
std::unique_ptr<MouseBackend> build_relative_mouse_backend() { return nullptr; }

}  // namespace ldv::input
