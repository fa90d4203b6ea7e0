#pragma once
// Raw input events as the input state monitor records them, for the codec tests.
#include <cstdint>
#include <string>
#include <vector>

#include "game_input/raw_input_event.h"

namespace ldv::recorder::testing {

inline input::RawInputEvent key_event(const char* kind, std::int64_t vk) {
  input::RawInputEvent event;
  event.kind = kind;
  event.key = "vk=" + std::to_string(vk);
  event.vk = vk;
  return event;
}
inline input::RawInputEvent key_down(std::int64_t vk) { return key_event("key_down", vk); }
inline input::RawInputEvent key_up(std::int64_t vk) { return key_event("key_up", vk); }

inline input::RawInputEvent button_event(const char* kind, std::string button) {
  input::RawInputEvent event;
  event.kind = kind;
  event.button = std::move(button);
  event.x = 10;
  event.y = 20;
  return event;
}
inline input::RawInputEvent mouse_down(std::string button) { return button_event("mouse_down", std::move(button)); }
inline input::RawInputEvent mouse_up(std::string button) { return button_event("mouse_up", std::move(button)); }

inline input::RawInputEvent mouse_move(int dx, int dy) {
  input::RawInputEvent event;
  event.kind = "mouse_move";
  event.dx = dx;
  event.dy = dy;
  return event;
}

inline input::RawInputEvent pad_event(const char* kind, int button) {
  input::RawInputEvent event;
  event.kind = kind;
  event.device_index = 0;
  event.gamepad_button = button;
  return event;
}
inline input::RawInputEvent pad_down(int button) { return pad_event("gamepad_button_down", button); }
inline input::RawInputEvent pad_up(int button) { return pad_event("gamepad_button_up", button); }

inline input::RawInputEvent axes(std::vector<double> values) {
  input::RawInputEvent event;
  event.kind = "gamepad_axes";
  event.device_index = 0;
  event.values = std::move(values);
  return event;
}

}  // namespace ldv::recorder::testing
