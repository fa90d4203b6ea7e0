#include "recorder/ui_state_tracker.h"

#include <optional>

#include "game_input/key_codes.h"

namespace ldv::recorder {
namespace {

// The vk of a planned key action's "key": a key code object, an integer or a key text.
std::optional<std::int64_t> action_vk(const Json& key) {
  if (key.is_object()) {
    const auto vk = key.find("vk");
    if (vk != key.end() && vk->is_number_integer()) return vk->get<std::int64_t>();
    return std::nullopt;
  }
  if (key.is_number_integer()) return key.get<std::int64_t>();
  if (key.is_string()) {
    try {
      if (auto code = input::try_get_keycode(input::KeyboardKey(key.get<std::string>()))) return code->vk();
    } catch (const std::exception&) {
      // a text that names no usable key cannot be a toggle key
    }
  }
  return std::nullopt;
}

}  // namespace

UIStateTracker::UIStateTracker(const KeybindList& keybinds, bool initial) : active_(initial) {
  for (const KeybindSection& section : keybinds) {
    for (const KeyBinding& key : section.keys) {
      if (!key.ui_toggle) continue;
      if (key.type == KeyType::keyboard && key.code) toggle_vks_.insert(key.code->vk());
      if (key.type == KeyType::mouse) toggle_buttons_.insert(key.button);
      if (key.type == KeyType::gamepad_button && key.gamepad_button) toggle_pads_.insert(*key.gamepad_button);
    }
  }
}

template <class T>
void UIStateTracker::press(const std::set<T>& toggles, std::set<T>& held, const T& id) {
  if (toggles.contains(id) && !held.contains(id)) active_ = !active_;
  held.insert(id);
}

bool UIStateTracker::update(const std::vector<input::RawInputEvent>& events) {
  using input::RawEventKind;
  for (const input::RawInputEvent& event : events) {
    switch (event.kind.value()) {
      case RawEventKind::key_down:
        if (event.vk) press(toggle_vks_, held_vks_, *event.vk);
        break;
      case RawEventKind::key_up:
        if (event.vk) held_vks_.erase(*event.vk);
        break;
      case RawEventKind::mouse_down:
        press(toggle_buttons_, held_buttons_, event.button);
        break;
      case RawEventKind::mouse_up:
        held_buttons_.erase(event.button);
        break;
      case RawEventKind::gamepad_button_down:
        if (event.gamepad_button) press(toggle_pads_, held_pads_, std::int64_t{*event.gamepad_button});
        break;
      case RawEventKind::gamepad_button_up:
        if (event.gamepad_button) held_pads_.erase(*event.gamepad_button);
        break;
      default:
        break;
    }
  }
  return active_;
}

bool UIStateTracker::apply_executed_action(const Json& action) {
  if (!action.is_object()) return active_;
  const auto kind_it = action.find("kind");
  if (kind_it == action.end() || !kind_it->is_string()) return active_;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  const auto key_it = action.find("key");
  const auto button_it = action.find("button");
  if (kind == "key_down" || kind == "key_up") {
    const std::optional<std::int64_t> vk = key_it == action.end() ? std::nullopt : action_vk(*key_it);
    if (!vk) return active_;
    if (kind == "key_down") press(toggle_vks_, held_vks_, *vk);
    else held_vks_.erase(*vk);
  } else if (kind == "mouse_down" || kind == "mouse_up") {
    if (button_it == action.end() || !button_it->is_string()) return active_;
    const std::string& button = button_it->get_ref<const std::string&>();
    if (kind == "mouse_down") press(toggle_buttons_, held_buttons_, button);
    else held_buttons_.erase(button);
  } else if (kind == "gamepad_button_down" || kind == "gamepad_button_up") {
    if (button_it == action.end() || !button_it->is_number_integer()) return active_;
    const auto index = button_it->get<std::int64_t>();
    if (kind == "gamepad_button_down") press(toggle_pads_, held_pads_, index);
    else held_pads_.erase(index);
  }
  return active_;
}

void UIStateTracker::reset(bool initial) {
  active_ = initial;
  held_vks_.clear();
  held_buttons_.clear();
  held_pads_.clear();
}

}  // namespace ldv::recorder
