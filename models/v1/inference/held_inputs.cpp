#include "models/v1/inference/held_inputs.h"

#include <exception>
#include <optional>

namespace ldv::models::v1 {

namespace {

std::optional<input::KeyCode> action_key(const Json& action) {
  const auto it = action.find("key");
  if (it == action.end()) return std::nullopt;
  try {
    return input::try_get_keycode(input::keyboard_key_from_json(*it));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> action_button(const Json& action) {
  const auto it = action.find("button");
  if (it == action.end() || it->is_null()) return std::string("left");
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

void track_executed_action(const Json& action, PressedKeys& pressed_keys, PressedButtons& pressed_buttons) {
  if (!action.is_object()) return;
  const auto kind_it = action.find("kind");
  if (kind_it == action.end() || !kind_it->is_string()) return;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "key_down" || kind == "key_up") {
    const std::optional<input::KeyCode> key = action_key(action);
    if (!key) return;
    if (kind == "key_down") {
      pressed_keys.insert(*key);
    } else {
      pressed_keys.erase(*key);
    }
  } else if (kind == "mouse_down" || kind == "mouse_up") {
    const std::optional<std::string> button = action_button(action);
    if (!button) return;
    if (kind == "mouse_down") {
      pressed_buttons.insert(*button);
    } else {
      pressed_buttons.erase(*button);
    }
  }
}

void release_tracked_inputs(input::InputLibrary& library, PressedKeys& pressed_keys, PressedButtons& pressed_buttons) {
  std::exception_ptr first_failure;
  for (const input::KeyCode& key : pressed_keys) {
    try {
      library.key_up(key);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  for (const std::string& button : pressed_buttons) {
    try {
      library.mouse_up(button);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  pressed_keys.clear();
  pressed_buttons.clear();
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace ldv::models::v1
