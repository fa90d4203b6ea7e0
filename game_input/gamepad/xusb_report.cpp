#include "game_input/gamepad/xusb_report.h"

#include "game_input/gamepad/pad_axes.h"

namespace ldv::input::xusb {
namespace {

std::int16_t thumb(double value) { return static_cast<std::int16_t>(axis_from_float(value)); }

}  // namespace

std::optional<std::uint16_t> button_bit(int index) {
  if (index < 0 || index >= static_cast<int>(BUTTON_BITS.size())) return std::nullopt;
  return BUTTON_BITS[static_cast<std::size_t>(index)];
}

void PadState::set_left_thumb(double x, double y) {
  report_.thumb_lx = thumb(x);
  report_.thumb_ly = thumb(y);
}

void PadState::set_right_thumb(double x, double y) {
  report_.thumb_rx = thumb(x);
  report_.thumb_ry = thumb(y);
}

void PadState::set_button(int index, bool pressed) {
  const auto bit = button_bit(index);
  if (!bit) return;
  if (pressed) {
    report_.buttons = static_cast<std::uint16_t>(report_.buttons | *bit);
  } else {
    report_.buttons = static_cast<std::uint16_t>(report_.buttons & ~*bit);
  }
}

}  // namespace ldv::input::xusb
