#pragma once
// Key helpers shared by the keybinds, recording and inference screens: how a key is shown, the
// default names of keys, the "ready" check before recording or training, and turning a Qt key
// event into a KeyCode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game_input/key_codes.h"
#include "recorder/keybinds.h"

class QKeyEvent;

namespace ldv::keys {

// "{label}  (vk {vk})" when the code has a non-empty label, else "vk {vk}".
std::string key_label(const input::KeyCode& code);

// How a key of a section is shown in tables: keyboard keys by the label of their code on this
// platform (the stored code when it does not translate); mouse buttons by name; "Mouse movement
// delta"; "Stick ({stick})"; "Gamepad button {index}".
std::string keybind_key_label(const recorder::KeyBinding& key);

// "Key {index + 1}".
std::string default_keybind_key_name(int index);
// The trimmed name, or the default name when it is empty.
std::string keybind_key_name(const recorder::KeyBinding& key, int index);

// A validated clone that must hold at least one section with at least one key. Any failure is a
// ValueError "Configure at least one keybind section with at least one action before {purpose}."
// whose cause is the underlying error.
recorder::KeybindList require_ready_keybinds(const recorder::KeybindList& keybinds, std::string_view purpose);

// The Qt keys that have a special-key label ("Key.space", "Key.f1", ...), and the macOS
// fallback key codes used when Qt reports no native key there.
std::optional<std::string> qt_special_key_name(int qt_key);
std::optional<std::int64_t> darwin_fallback_keycode(int qt_key);

// What a key event carries, so the translation can be tested without events or a platform.
struct QtKeyEventFields {
  int qt_key = 0;
  std::string text;                  // UTF-8
  std::int64_t native_virtual_key = 0;
  bool macos = false;                // the running platform is macOS
};

// The special-key label, else the one printable non-space character (lower-cased letters),
// resolved with get_keycode; else the native key with the text, the special name without
// "Key." or "qt:{key}" as label.
input::KeyCode keycode_from_qt_fields(const QtKeyEventFields& fields);
input::KeyCode keycode_from_qt_event(const QKeyEvent& event);

}  // namespace ldv::keys
