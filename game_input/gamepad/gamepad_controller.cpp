#include "game_input/gamepad/gamepad_controller.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "game_input/gamepad/sdl_gamepad.h"

namespace ldv::input {
namespace {

double clamp_unit(double value) {
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, -1.0, 1.0);
}

}  // namespace

const char* const GAMEPAD_UNAVAILABLE_MESSAGE =
    "Virtual gamepad simulation failed to initialize. On Linux, a virtual gamepad that other "
    "applications can see needs write access to /dev/uinput (and the libevdev uinput library); "
    "on Windows it needs the ViGEm bus driver. The SDL virtual joystick fallback is only seen "
    "inside this application's own process. Recording physical controllers still works.";

std::unique_ptr<GamepadBackend> try_create_backend() {
  try {
    if (auto native = try_create_native_backend()) return native;
  } catch (...) {
  }
  try {
    return std::make_unique<SdlGamepadBackend>();
  } catch (...) {
  }
  return nullptr;
}

GamepadController::GamepadController(GamepadBackendFactory factory) {
  backend_ = factory ? factory() : try_create_backend();
  if (!backend_) throw RuntimeError(GAMEPAD_UNAVAILABLE_MESSAGE);
}

GamepadController::~GamepadController() = default;

void GamepadController::reset() { backend_->reset(); }

void GamepadController::set_left_stick(double x, double y) {
  backend_->set_left_stick_float(clamp_unit(x), clamp_unit(y));
}

void GamepadController::set_right_stick(double x, double y) {
  backend_->set_right_stick_float(clamp_unit(x), clamp_unit(y));
}

void GamepadController::press_button(int index) { backend_->press_button(index); }
void GamepadController::release_button(int index) { backend_->release_button(index); }
void GamepadController::flush() { backend_->flush(); }

void GamepadController::apply_stick_action(std::string_view stick_role, double x, double y) {
  const std::string role = to_lower(trim(stick_role));
  if (role == "right") {
    set_right_stick(x, y);
  } else if (role == "left") {
    set_left_stick(x, y);
  } else {
    throw ValueError("Unsupported stick_role " + quoted_literal(stick_role));
  }
  flush();
}

}  // namespace ldv::input
