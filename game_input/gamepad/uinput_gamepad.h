#pragma once
// The Linux kernel-visible virtual pad. The logic (what is written for each operation) lives
// here, platform-neutral; the device itself is behind UinputEventSink so that it can be swapped
// for a recorder. uinput_device_linux.cpp opens the real device through libevdev.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game_input/gamepad/gamepad_controller.h"

namespace ldv::input::uinput {

// Linux input event codes (linux/input-event-codes.h; a stable kernel ABI). Repeated here so
// this file builds everywhere; the Linux device file checks them against the kernel header.
inline constexpr int TYPE_SYN = 0x00;
inline constexpr int TYPE_KEY = 0x01;
inline constexpr int TYPE_ABS = 0x03;
inline constexpr int SYNC_REPORT = 0;
inline constexpr int BUS_TYPE_USB = 0x03;

inline constexpr int BUTTON_SOUTH = 0x130;
inline constexpr int BUTTON_EAST = 0x131;
inline constexpr int BUTTON_NORTH = 0x133;
inline constexpr int BUTTON_WEST = 0x134;
inline constexpr int BUTTON_TL = 0x136;
inline constexpr int BUTTON_TR = 0x137;
inline constexpr int BUTTON_SELECT = 0x13a;
inline constexpr int BUTTON_START = 0x13b;
inline constexpr int BUTTON_THUMBL = 0x13d;
inline constexpr int BUTTON_THUMBR = 0x13e;
inline constexpr int BUTTON_DPAD_UP = 0x220;
inline constexpr int BUTTON_DPAD_DOWN = 0x221;
inline constexpr int BUTTON_DPAD_LEFT = 0x222;
inline constexpr int BUTTON_DPAD_RIGHT = 0x223;

inline constexpr int AXIS_X = 0x00;
inline constexpr int AXIS_Y = 0x01;
inline constexpr int AXIS_Z = 0x02;
inline constexpr int AXIS_RX = 0x03;
inline constexpr int AXIS_RY = 0x04;
inline constexpr int AXIS_RZ = 0x05;

// Key code of each button index (A, B, X, Y, LB, RB, Back, Start, LS, RS, D-pad up/down/left/right).
inline constexpr std::array<int, 14> BUTTON_CODES = {
    BUTTON_SOUTH,  BUTTON_EAST,   BUTTON_WEST,    BUTTON_NORTH,     BUTTON_TL,        BUTTON_TR,        BUTTON_SELECT,
    BUTTON_START,  BUTTON_THUMBL, BUTTON_THUMBR,  BUTTON_DPAD_UP,   BUTTON_DPAD_DOWN, BUTTON_DPAD_LEFT, BUTTON_DPAD_RIGHT};

// nullopt for indices outside the table.
std::optional<int> key_code_for_button(int index);

struct AbsAxisDescription {
  int code;
  int value;
  int minimum;
  int maximum;
  int fuzz;
  int flat;
};

struct DeviceDescription {
  std::string name;
  int vendor;
  int product;
  int version;
  int bustype;
  std::vector<int> key_codes;
  std::vector<AbsAxisDescription> axes;
};

// The device the pad presents: "Ludovane Xbox-like Gamepad", 045E:028E, sticks and triggers.
const DeviceDescription& gamepad_device_description();

// Where the pad's events go: the uinput device, or a recorder in tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void write(int type, int code, int value) = 0;
  // Removes the device; further writes are not expected. Errors are swallowed.
  virtual void close() = 0;
};

// Opens /dev/uinput with gamepad_device_description() (Linux only). Throws RuntimeError when the
// device cannot be created.
std::unique_ptr<EventSink> open_device();

class UinputGamepadBackend final : public GamepadBackend {
 public:
  // Takes the sink and resets the pad (neutral state, one sync report).
  explicit UinputGamepadBackend(std::unique_ptr<EventSink> sink);
  ~UinputGamepadBackend() override;  // close()

  void reset() override;
  void set_right_stick_float(double x, double y) override;
  void set_left_stick_float(double x, double y) override;
  void press_button(int index) override;
  void release_button(int index) override;
  void flush() override;
  std::string name() const override { return "uinput"; }

  void close();

 private:
  void write(int type, int code, int value);
  std::unique_ptr<EventSink> sink_;
};

}  // namespace ldv::input::uinput
