#pragma once
// The XUSB (Xbox 360) report that the Windows virtual pad sends to the ViGEm bus, kept
// platform-neutral so that its button table and thumb conversion are checked everywhere.
#include <array>
#include <cstdint>
#include <optional>

namespace ldv::input::xusb {

inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_UP = 0x0001;
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_DOWN = 0x0002;
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_LEFT = 0x0004;
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_RIGHT = 0x0008;
inline constexpr std::uint16_t XUSB_GAMEPAD_START = 0x0010;
inline constexpr std::uint16_t XUSB_GAMEPAD_BACK = 0x0020;
inline constexpr std::uint16_t XUSB_GAMEPAD_LEFT_THUMB = 0x0040;
inline constexpr std::uint16_t XUSB_GAMEPAD_RIGHT_THUMB = 0x0080;
inline constexpr std::uint16_t XUSB_GAMEPAD_LEFT_SHOULDER = 0x0100;
inline constexpr std::uint16_t XUSB_GAMEPAD_RIGHT_SHOULDER = 0x0200;
inline constexpr std::uint16_t XUSB_GAMEPAD_A = 0x1000;
inline constexpr std::uint16_t XUSB_GAMEPAD_B = 0x2000;
inline constexpr std::uint16_t XUSB_GAMEPAD_X = 0x4000;
inline constexpr std::uint16_t XUSB_GAMEPAD_Y = 0x8000;

// Button bit of each button index, in the same order as the uinput pad's key codes.
inline constexpr std::array<std::uint16_t, 14> BUTTON_BITS = {
    XUSB_GAMEPAD_A,          XUSB_GAMEPAD_B,          XUSB_GAMEPAD_X,
    XUSB_GAMEPAD_Y,          XUSB_GAMEPAD_LEFT_SHOULDER, XUSB_GAMEPAD_RIGHT_SHOULDER,
    XUSB_GAMEPAD_BACK,       XUSB_GAMEPAD_START,      XUSB_GAMEPAD_LEFT_THUMB,
    XUSB_GAMEPAD_RIGHT_THUMB, XUSB_GAMEPAD_DPAD_UP,   XUSB_GAMEPAD_DPAD_DOWN,
    XUSB_GAMEPAD_DPAD_LEFT,  XUSB_GAMEPAD_DPAD_RIGHT};

// nullopt for indices outside the table.
std::optional<std::uint16_t> button_bit(int index);

// Same member order and widths as the bus's XUSB_REPORT.
struct Report {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  bool operator==(const Report&) const = default;
};

// The pad's state between sends. Thumb values are passed in their recorded orientation.
class PadState {
 public:
  const Report& report() const { return report_; }
  void reset() { report_ = Report{}; }
  void set_left_thumb(double x, double y);
  void set_right_thumb(double x, double y);
  // Unknown indices do nothing.
  void set_button(int index, bool pressed);

 private:
  Report report_;
};

}  // namespace ldv::input::xusb
