#pragma once
// Last-resort virtual pad: an SDL virtual joystick. It exists only inside this process's SDL
// instance, so other applications (the game) cannot see it.
#include "game_input/gamepad/gamepad_controller.h"

struct _SDL_Joystick;

namespace ldv::input {

class SdlGamepadBackend final : public GamepadBackend {
 public:
  static constexpr int AXIS_COUNT = 6;     // 0,1 left stick; 2,3 right stick; 4,5 triggers
  static constexpr int BUTTON_COUNT = 16;
  static constexpr int HAT_COUNT = 1;
  static constexpr int JOYSTICK_TYPE_GAMECONTROLLER = 1;
  static constexpr const char* DEVICE_NAME = "Ludovane Xbox 360";

  // Attaches and opens the virtual joystick, then resets it. Throws RuntimeError on failure.
  SdlGamepadBackend();
  ~SdlGamepadBackend() override;  // close()

  void reset() override;
  void set_right_stick_float(double x, double y) override;
  void set_left_stick_float(double x, double y) override;
  void press_button(int index) override;  // SDL buttons 0..15; others ignored
  void release_button(int index) override;
  void flush() override;
  std::string name() const override { return "sdl"; }

  // Closes the joystick and detaches the device; repeated calls do nothing.
  void close();
  // The virtual joystick's current SDL device index (-1 after close()). Indices shift when
  // other devices come and go, so it is looked up by instance each time.
  int device_index() const;

 private:
  void set_axis(int axis, double value);
  void set_button(int index, bool pressed);

  _SDL_Joystick* joystick_ = nullptr;
  int instance_id_ = -1;  // SDL_JoystickID of the attached device
  bool session_held_ = false;
};

}  // namespace ldv::input
