#include "game_input/native/send_input_mouse.h"

#include "common/errors.h"

namespace ldv::input::send_input {
namespace {

std::uint32_t wheel_data(int notches) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(notches * WHEEL_STEP));
}

}  // namespace

std::vector<MouseRecord> plan_move(int dx, int dy) {
  if (dx == 0 && dy == 0) return {};
  return {MouseRecord{dx, dy, 0, FLAG_MOVE}};
}

MouseRecord plan_button(const std::string& button, bool pressed) {
  MouseRecord record;
  if (button == "left") {
    record.flags = pressed ? FLAG_LEFTDOWN : FLAG_LEFTUP;
  } else if (button == "right") {
    record.flags = pressed ? FLAG_RIGHTDOWN : FLAG_RIGHTUP;
  } else if (button == "middle") {
    record.flags = pressed ? FLAG_MIDDLEDOWN : FLAG_MIDDLEUP;
  } else {
    throw ValueError("Unsupported mouse button: " + button);
  }
  return record;
}

std::vector<MouseRecord> plan_scroll(int dx, int dy) {
  std::vector<MouseRecord> records;
  if (dx != 0) records.push_back({0, 0, wheel_data(dx), FLAG_HWHEEL});
  if (dy != 0) records.push_back({0, 0, wheel_data(dy), FLAG_WHEEL});
  return records;
}

void SendInputMouseBackend::move(int dx, int dy, const std::vector<std::string>&) {
  for (const MouseRecord& record : plan_move(dx, dy)) sender_(record);
}

void SendInputMouseBackend::press(const std::string& button) {
  sender_(plan_button(button, true));
}

void SendInputMouseBackend::release(const std::string& button) {
  sender_(plan_button(button, false));
}

void SendInputMouseBackend::click(const std::string& button, int count) {
  for (int i = 0; i < count; ++i) {
    press(button);
    release(button);
  }
}

void SendInputMouseBackend::scroll(int dx, int dy) {
  for (const MouseRecord& record : plan_scroll(dx, dy)) sender_(record);
}

}  // namespace ldv::input::send_input
