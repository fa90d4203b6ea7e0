#include "game_input/gamepad/uinput_gamepad.h"

#include "game_input/gamepad/pad_axes.h"

namespace ldv::input::uinput {
namespace {

constexpr int STICK_FUZZ = 16;
constexpr int STICK_FLAT = 16;

}  // namespace

std::optional<int> key_code_for_button(int index) {
  if (index < 0 || index >= static_cast<int>(BUTTON_CODES.size())) return std::nullopt;
  return BUTTON_CODES[static_cast<std::size_t>(index)];
}

const DeviceDescription& gamepad_device_description() {
  static const DeviceDescription device = [] {
    DeviceDescription s;
    s.name = "Ludovane Xbox-like Gamepad";
    s.vendor = 0x045E;
    s.product = 0x028E;
    s.version = 0x0111;
    s.bustype = BUS_TYPE_USB;
    s.key_codes.assign(BUTTON_CODES.begin(), BUTTON_CODES.end());
    for (int code : {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY}) {
      s.axes.push_back({code, 0, -STICK_AXIS_MAX, STICK_AXIS_MAX, STICK_FUZZ, STICK_FLAT});
    }
    for (int code : {AXIS_Z, AXIS_RZ}) {
      s.axes.push_back({code, TRIGGER_AXIS_IDLE, -STICK_AXIS_MAX, STICK_AXIS_MAX, 0, 0});
    }
    return s;
  }();
  return device;
}

UinputGamepadBackend::UinputGamepadBackend(std::unique_ptr<EventSink> sink)
    : sink_(std::move(sink)) {
  reset();
}

UinputGamepadBackend::~UinputGamepadBackend() { close(); }

void UinputGamepadBackend::close() {
  if (!sink_) return;
  auto sink = std::move(sink_);
  try {
    sink->close();
  } catch (...) {
  }
}

void UinputGamepadBackend::write(int type, int code, int value) {
  if (sink_) sink_->write(type, code, value);
}

void UinputGamepadBackend::reset() {
  for (int code : BUTTON_CODES) write(TYPE_KEY, code, 0);
  for (int code : {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY}) write(TYPE_ABS, code, 0);
  write(TYPE_ABS, AXIS_Z, TRIGGER_AXIS_IDLE);
  write(TYPE_ABS, AXIS_RZ, TRIGGER_AXIS_IDLE);
  write(TYPE_SYN, SYNC_REPORT, 0);
}

void UinputGamepadBackend::set_left_stick_float(double x, double y) {
  write(TYPE_ABS, AXIS_X, axis_from_float(x));
  write(TYPE_ABS, AXIS_Y, axis_from_float(y));
}

void UinputGamepadBackend::set_right_stick_float(double x, double y) {
  write(TYPE_ABS, AXIS_RX, axis_from_float(x));
  write(TYPE_ABS, AXIS_RY, axis_from_float(y));
}

void UinputGamepadBackend::press_button(int index) {
  if (auto code = key_code_for_button(index)) write(TYPE_KEY, *code, 1);
}

void UinputGamepadBackend::release_button(int index) {
  if (auto code = key_code_for_button(index)) write(TYPE_KEY, *code, 0);
}

void UinputGamepadBackend::flush() { write(TYPE_SYN, SYNC_REPORT, 0); }

}  // namespace ldv::input::uinput
