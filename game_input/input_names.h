#pragma once
// Name normalisation shared by the monitor, the controllers, the keybinds and the action codec.
#include <string>
#include <string_view>

#include "common/json.h"
#include "game_input/key_codes.h"

namespace ldv::input {

// Trimmed, lower-cased, a leading "button." removed: " Button.Left " -> "left".
std::string normalize_mouse_button_name(std::string_view name);
// Any JSON value: its text (numbers as written: 3 -> "3"), then as above.
std::string normalize_mouse_button_value(const Json& value);

// KeyCode: "vk=" and the decimal vk; hook key: its character, else its textual form
// ("Key.space"); integer: its decimal text; text: itself.
std::string normalize_key_name(const KeyboardKey& key);

// The name under which the monitor keeps a held key: normalize_key_name, lower-cased when it is
// a single character ("W" -> "w", "vk=13", "Key.space").
std::string state_key_name(const KeyboardKey& key);

}  // namespace ldv::input
