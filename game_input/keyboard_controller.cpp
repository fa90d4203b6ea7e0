#include "game_input/keyboard_controller.h"

#include "common/errors.h"
#include "game_input/input_log.h"
#include "game_input/platform_tag.h"

namespace ldv::input {

bool is_pressable_vk(std::int64_t vk) {
  if (vk < 0) return false;
  if (vk == 0) return current_platform_tag() == PLATFORM_DARWIN;
  return true;
}

KeyboardController::KeyboardController() : KeyboardController(BackendFactory(build_keyboard_backend)) {}

KeyboardController::KeyboardController(BackendFactory native_backend_factory)
    : factory_(std::move(native_backend_factory)) {}

KeyboardController::~KeyboardController() = default;

void KeyboardController::press(const KeyboardKey& key) { send(key, Action::press); }
void KeyboardController::release(const KeyboardKey& key) { send(key, Action::release); }
void KeyboardController::tap(const KeyboardKey& key) { send(key, Action::tap); }

void KeyboardController::type_text(std::string_view text) { hook().type_text(text); }

void KeyboardController::send(const KeyboardKey& key, Action action) {
  const auto code = try_get_keycode(key);
  if (code && !is_pressable_vk(code->vk())) {
    const char* verb = action == Action::press ? "press" : action == Action::release ? "release" : "tap";
    log_warning("game_input.controllers", std::string("Skipping key ") + verb + " for unusable keycode vk=" +
                                              std::to_string(code->vk()));
    return;
  }
  if (code) {
    if (KeyboardBackend* backend = native_backend()) {
      const int vk = static_cast<int>(code->vk());
      if (action == Action::press) backend->press(vk);
      if (action == Action::release) backend->release(vk);
      if (action == Action::tap) backend->tap(vk);
      return;
    }
  }
  HookLayer& layer = hook();
  const HookKey hook_key = resolve_hook_key(key);
  if (action != Action::release) layer.press_key(hook_key);
  if (action != Action::press) layer.release_key(hook_key);
}

HookKey KeyboardController::resolve_hook_key(const KeyboardKey& key) {
  if (const auto* code = std::get_if<KeyCode>(&key)) return hook().key_for_vk(code->vk());
  if (const auto* number = std::get_if<std::int64_t>(&key)) return hook().key_for_vk(*number);
  if (const auto* hook_key = std::get_if<HookKey>(&key)) return *hook_key;
  const std::string& text = std::get<std::string>(key);
  if (text.starts_with("Key.")) {
    auto special = hook().special_key(std::string_view(text).substr(4));
    if (!special) throw ValueError("Unsupported special key: " + text);
    return *special;
  }
  if (auto code = try_get_keycode(key)) return hook().key_for_vk(code->vk());
  return HookKey::from_char(text);
}

HookLayer& KeyboardController::hook() {
  if (!hook_) hook_ = require_hook_layer(HookUse::keyboard);
  return *hook_;
}

KeyboardBackend* KeyboardController::native_backend() {
  if (!native_tried_) {
    native_tried_ = true;
    if (factory_) native_ = factory_();
  }
  return native_.get();
}

}  // namespace ldv::input
