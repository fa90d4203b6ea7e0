#pragma once
// Key identities. A KeyCode is the platform's virtual key number (Carbon key code on macOS,
// Win32 virtual-key code on Windows, X11 keysym on Linux) with an optional platform-neutral
// label ("w", "Key.space") and the tag of the platform the number was taken on. Keybind files
// travel between machines, so a key captured on one platform is translated to the key number
// of the platform it is pressed on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "game_input/hook/hook_layer.h"
#include "game_input/platform_tag.h"

namespace ldv::input {

// Immutable. Equality and hashing use vk alone: label and platform never take part.
class KeyCode {
 public:
  // A negative vk gives ValueError "KeyCode.vk must be non-negative.".
  explicit KeyCode(std::int64_t vk, std::optional<std::string> label = std::nullopt,
                   std::optional<std::string> platform = std::nullopt);

  // Through the strict number parser (parse_virtual_key_code); no label, no platform.
  static KeyCode from_vk(std::int64_t vk);
  static KeyCode from_vk(std::string_view text);
  static KeyCode from_vk_json(const Json& value);

  // The keybind-file form {"vk": 87, "label": "w", "platform": "win32"}; label and platform
  // are written only when present and non-empty. A vk that is not an integer gives TypeError
  // "KeyCode.vk must be an integer.".
  static KeyCode from_json(const Json& value);
  Json to_json() const;

  std::int64_t vk() const { return vk_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::optional<std::string>& platform() const { return platform_; }

  // "0x" and the upper-case hexadecimal vk without padding (87 -> "0x57").
  std::string hex() const;
  // The hook layer's key for vk. Hook layer unavailable: RuntimeError (keyboard control).
  HookKey to_hook_key() const;

  bool operator==(const KeyCode& other) const { return vk_ == other.vk_; }

 private:
  std::int64_t vk_;
  std::optional<std::string> label_;
  std::optional<std::string> platform_;
};

struct KeyCodeHash {
  std::size_t operator()(const KeyCode& code) const { return std::hash<std::int64_t>()(code.vk()); }
};

// A designation of a key: a KeyCode, an integer vk, a text ("w", "0x57", "vk=87", "Key.space")
// or a key delivered by the hook layer.
using KeyboardKey = std::variant<KeyCode, std::int64_t, std::string, HookKey>;

// A key from a JSON value: integer, string, or a KeyCode object. Anything else gives
// TypeError(UNSUPPORTED_KEYBOARD_INPUT_MESSAGE).
KeyboardKey keyboard_key_from_json(const Json& value);

inline constexpr const char* KEY_CAPTURE_TIMEOUT_MESSAGE = "Timed out while waiting for a key press.";
inline constexpr const char* UNRESOLVED_KEYCODE_MESSAGE =
    "Could not resolve a keycode from the provided value. Pass an int, `KeyCode`, a numeric string "
    "such as `0x57` or `vk=87`, a one-character key such as `w`, `Key.*`, or call `get_keycode()` "
    "with no arguments and press the key.";

// Strict number parser: non-negative integers as they are; texts trimmed, an optional "vk="
// prefix (any case), then "0x" hexadecimal or decimal. Errors: ValueError "Virtual key code
// must be non-negative.", "Virtual key code cannot be empty.", "Invalid virtual key code:
// '{text}'"; a JSON value that is neither integer nor string: TypeError "Virtual key code must
// be an integer or string.".
std::int64_t parse_virtual_key_code(std::int64_t value);
std::int64_t parse_virtual_key_code(std::string_view text);
std::int64_t parse_virtual_key_code_json(const Json& value);

// Resolves any key designation, or nothing when the value names no key. Malformed numeric
// texts and unknown special names ("Key.hyper") are errors, not nothing.
std::optional<KeyCode> try_get_keycode(const KeyboardKey& key);

// With no key: waits for a physical key press (capture_keycode). Otherwise try_get_keycode,
// and TypeError(UNRESOLVED_KEYCODE_MESSAGE) when that gives nothing.
KeyCode get_keycode(const std::optional<KeyboardKey>& key = std::nullopt,
                    std::optional<double> timeout_s = std::nullopt, bool suppress = false);

// Waits for the next physical key press that has a key number. timeout_s absent: no limit.
// Time-out: TimeoutError(KEY_CAPTURE_TIMEOUT_MESSAGE). The listener is stopped and joined
// before returning or failing.
KeyCode capture_keycode(std::optional<double> timeout_s = std::nullopt, bool suppress = false);

// A label ("w", "Key.space") as a key code of the current platform, or nothing. Never fails.
std::optional<KeyCode> resolve_label_to_current_keycode(std::string_view label);

// Best-effort character that `vk` stood for on `platform`, or nothing.
std::optional<std::string> reverse_char_for_platform(std::int64_t vk, const std::optional<std::string>& platform);

// The current platform's key code for a key code taken on any platform, or nothing when the key
// cannot be resolved here (the user then captures it again). Never fails.
std::optional<KeyCode> translate_keycode_to_current_platform(const KeyCode& code);

// ---- pieces of the resolution, also used by the controllers and the monitor ----

// A hook-layer key as a KeyCode of the current platform (label from hook_key_label), or
// nothing when it has no key number.
std::optional<KeyCode> keycode_from_hook_key(const HookKey& key);
// The key's character, else its textual form ("Key.space"); nothing when empty.
std::optional<std::string> hook_key_label(const HookKey& key);
// "Key.<name>" through the hook layer's special keys. Unknown name: ValueError
// "Unsupported special key: {text}"; hook layer unavailable: RuntimeError (keyboard control).
// A special key without a key number on this platform gives nothing.
std::optional<KeyCode> resolve_special_key(std::string_view text);
// One character on the current platform (macOS US table, Windows letters and digits, X11
// keysym names), or nothing.
std::optional<KeyCode> resolve_character_key(std::string_view character);

}  // namespace ldv::input

template <>
struct std::hash<ldv::input::KeyCode> : ldv::input::KeyCodeHash {};
