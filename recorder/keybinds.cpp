#include "recorder/keybinds.h"

#include <array>

namespace ldv::recorder {
namespace {

constexpr std::array<std::pair<KeyType, std::string_view>, 5> KEY_TYPE_NAMES = {{
    {KeyType::keyboard, "keyboard"},
    {KeyType::mouse, "mouse"},
    {KeyType::gamepad_button, "gamepad_button"},
    {KeyType::mouse_delta, MOUSE_DELTA_KEY_TYPE},
    {KeyType::stick_delta, STICK_DELTA_KEY_TYPE},
}};

bool same_code(const std::optional<input::KeyCode>& a, const std::optional<input::KeyCode>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->vk() == b->vk() && a->label() == b->label() && a->platform() == b->platform();
}

}  // namespace

std::string_view key_type_name(KeyType type) {
  for (const auto& [value, name] : KEY_TYPE_NAMES) {
    if (value == type) return name;
  }
  return "keyboard";
}

std::optional<KeyType> key_type_from_name(std::string_view name) {
  for (const auto& [value, text] : KEY_TYPE_NAMES) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool is_binary_key_type(KeyType type) {
  return type == KeyType::keyboard || type == KeyType::mouse || type == KeyType::gamepad_button;
}

bool KeyBinding::operator==(const KeyBinding& other) const {
  return name == other.name && type == other.type && same_code(code, other.code) &&
         button == other.button && gamepad_button == other.gamepad_button &&
         ui_toggle == other.ui_toggle && tap_event == other.tap_event &&
         tap_cooldown_ms == other.tap_cooldown_ms && stick == other.stick &&
         deadzone == other.deadzone && axis_x == other.axis_x && axis_y == other.axis_y;
}

Json key_to_raw_json(const KeyBinding& key) {
  Json out = Json::object();
  out["name"] = key.name;
  out["type"] = std::string(key_type_name(key.type));
  switch (key.type) {
    case KeyType::keyboard:
      if (key.code) out["code"] = key.code->to_json();
      break;
    case KeyType::mouse:
      out["button"] = key.button;
      break;
    case KeyType::gamepad_button:
      if (key.gamepad_button) out["button"] = *key.gamepad_button;
      break;
    case KeyType::mouse_delta:
      break;
    case KeyType::stick_delta:
      out["stick"] = key.stick;
      if (key.deadzone) out["deadzone"] = *key.deadzone;
      if (key.axis_x) out["axis_x"] = *key.axis_x;
      if (key.axis_y) out["axis_y"] = *key.axis_y;
      break;
  }
  out["ui_toggle"] = key.ui_toggle;
  out["tap_event"] = key.tap_event;
  if (key.tap_cooldown_ms) out["tap_cooldown_ms"] = *key.tap_cooldown_ms;
  return out;
}

Json section_to_raw_json(const KeybindSection& section) {
  Json keys = Json::array();
  for (const KeyBinding& key : section.keys) keys.push_back(key_to_raw_json(key));
  Json out = Json::object();
  out["section_name"] = section.section_name;
  out["keys"] = std::move(keys);
  out["enabled"] = section.enabled;
  return out;
}

Json keybinds_to_raw_json(const KeybindList& keybinds) {
  Json out = Json::array();
  for (const KeybindSection& section : keybinds) out.push_back(section_to_raw_json(section));
  return out;
}

}  // namespace ldv::recorder
