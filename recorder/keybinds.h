#pragma once
// The keybind list: a project's action space. Ordered sections of keys; a section holds either
// binary keys (keyboard keys, mouse buttons, gamepad buttons), one mouse-motion key or one stick
// key. The order of sections and of keys inside a section fixes the layout of action tokens,
// model outputs and thresholds, so it is kept everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "game_input/key_codes.h"

namespace ldv::recorder {

enum class KeyType : std::uint8_t { keyboard, mouse, gamepad_button, mouse_delta, stick_delta };

inline constexpr std::string_view MOUSE_DELTA_KEY_TYPE = "mouse_delta";
inline constexpr std::string_view STICK_DELTA_KEY_TYPE = "stick_delta";
// Keys whose value per frame is held / not held.
inline constexpr std::string_view BINARY_KEY_TYPES[] = {"mouse", "keyboard", "gamepad_button"};

// "keyboard", "mouse", "gamepad_button", "mouse_delta", "stick_delta".
std::string_view key_type_name(KeyType type);
std::optional<KeyType> key_type_from_name(std::string_view name);
bool is_binary_key_type(KeyType type);

// One key of a section, in its validated in-memory form. Only the fields of its type carry
// meaning; the others keep their defaults.
struct KeyBinding {
  std::string name;
  KeyType type = KeyType::keyboard;

  // keyboard
  std::optional<input::KeyCode> code;
  // mouse: the normalised button name ("left", "right", "middle", ...)
  std::string button = "left";
  // gamepad_button: the index as the joystick layer numbers it
  std::optional<std::int64_t> gamepad_button;

  // binary keys
  bool ui_toggle = false;
  bool tap_event = false;
  std::optional<std::int64_t> tap_cooldown_ms;  // only kept while tap_event is set

  // stick_delta
  std::string stick;  // "left" or "right"
  std::optional<double> deadzone;
  std::optional<std::int64_t> axis_x;
  std::optional<std::int64_t> axis_y;

  // Field by field; a key code compares with its label and platform (unlike KeyCode's own ==,
  // which looks at vk alone), so a translated copy differs from the stored one.
  bool operator==(const KeyBinding& other) const;
};

struct KeybindSection {
  std::string section_name;
  std::vector<KeyBinding> keys;  // a key's position is its slot index in action tokens
  bool enabled = true;           // a disabled section stays in every token and is only flagged

  bool operator==(const KeybindSection&) const = default;
};

using KeybindList = std::vector<KeybindSection>;

// The default action space of a new project: empty.
inline KeybindList default_keybinds() { return {}; }

// The list as a JSON value, member for member and without any check or normalisation (the
// key code as its {vk, label, platform} object). The validators work on this form, so a list
// built in memory meets exactly the rules and messages a file meets.
Json keybinds_to_raw_json(const KeybindList& keybinds);
Json section_to_raw_json(const KeybindSection& section);
Json key_to_raw_json(const KeyBinding& key);

}  // namespace ldv::recorder
