#pragma once
// The virtual gamepad: one Xbox 360 style pad driven through the first back end that can be
// created here (Linux uinput, Windows ViGEm bus, SDL virtual joystick as the last resort).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ldv::input {

// One way of producing virtual pad input. Setters may buffer until flush().
class GamepadBackend {
 public:
  virtual ~GamepadBackend() = default;
  // Neutral state: buttons released, sticks centred, triggers idle; sent at once.
  virtual void reset() = 0;
  virtual void set_right_stick_float(double x, double y) = 0;
  virtual void set_left_stick_float(double x, double y) = 0;
  // Button indices are the physical joystick numbers recording stores (0 = A, 1 = B, ...).
  // Indices a back end does not know are ignored.
  virtual void press_button(int index) = 0;
  virtual void release_button(int index) = 0;
  virtual void flush() = 0;
  // Short identifier of the back end: "uinput", "vigem" or "sdl".
  virtual std::string name() const = 0;
};

using GamepadBackendFactory = std::function<std::unique_ptr<GamepadBackend>()>;

// The platform's kernel-visible back end (uinput on Linux, ViGEm on Windows), or nullptr when
// it cannot be created here. Failures are silent.
std::unique_ptr<GamepadBackend> try_create_native_backend();

// Back-end selection: the native back end first, then the SDL virtual joystick; nullptr when
// neither can be created. Every failure is silent.
std::unique_ptr<GamepadBackend> try_create_backend();

// Message of the run-time error raised when no back end could be created.
extern const char* const GAMEPAD_UNAVAILABLE_MESSAGE;

class GamepadController {
 public:
  // An empty factory means try_create_backend. Throws RuntimeError(GAMEPAD_UNAVAILABLE_MESSAGE)
  // when the factory yields nothing.
  explicit GamepadController(GamepadBackendFactory factory = {});
  ~GamepadController();
  GamepadController(const GamepadController&) = delete;
  GamepadController& operator=(const GamepadController&) = delete;

  GamepadBackend& backend() const { return *backend_; }

  void reset();
  // Values are clamped to [-1, 1]; nothing is flushed.
  void set_left_stick(double x, double y);
  void set_right_stick(double x, double y);
  void press_button(int index);
  void release_button(int index);
  void flush();
  // role "left" or "right" (trimmed, any case), then flush. Other roles: ValueError
  // "Unsupported stick_role '{role}'", with nothing sent.
  void apply_stick_action(std::string_view stick_role, double x, double y);

 private:
  std::unique_ptr<GamepadBackend> backend_;
};

}  // namespace ldv::input
