#pragma once
// One time-stamped input event of the input state monitor's buffer. The recorder drains the
// buffer once per frame, so the record is flat: a one-byte kind, optional scalars and short
// strings (small enough for the string's inline buffer); only gamepad axes own a vector.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ldv::input {

// The event kind, stored as one byte but readable and assignable by its name
// (event.kind = "key_down"; event.kind == "mouse_move"), which is how the JSON form spells it.
class RawEventKind {
 public:
  enum Value : std::uint8_t {
    key_down,
    key_up,
    mouse_down,
    mouse_up,
    mouse_move,
    gamepad_axes,
    gamepad_button_down,
    gamepad_button_up,
  };

  constexpr RawEventKind(Value value = key_down) : value_(value) {}  // NOLINT: implicit by design
  // Unknown names give ValueError "Unknown raw input event kind: '{name}'".
  RawEventKind(std::string_view name);  // NOLINT
  RawEventKind(const char* name) : RawEventKind(std::string_view(name)) {}  // NOLINT
  RawEventKind(const std::string& name) : RawEventKind(std::string_view(name)) {}  // NOLINT

  constexpr Value value() const { return value_; }
  std::string_view name() const;
  static std::optional<RawEventKind> from_name(std::string_view name);

  constexpr bool operator==(const RawEventKind& other) const { return value_ == other.value_; }
  constexpr bool operator==(Value other) const { return value_ == other; }
  bool operator==(std::string_view other) const { return name() == other; }
  bool operator==(const char* other) const { return name() == std::string_view(other); }
  bool operator==(const std::string& other) const { return name() == other; }

 private:
  Value value_;
};

struct RawInputEvent {
  std::optional<double> ts;  // seconds on perf_counter(); absent or NaN counts as older than any time
  RawEventKind kind;
  std::string key;                     // key events: state name ("w", "Key.space", "vk=13")
  std::optional<std::int64_t> vk;      // key events whose key resolves to a KeyCode
  std::string button;                  // mouse button events: normalised name ("left", "x1")
  std::optional<int> x, y;             // pointer position (button events, position-form motion)
  std::optional<int> dx, dy;           // relative motion
  std::optional<int> device_index;     // gamepad events: joystick index
  std::optional<int> gamepad_button;   // gamepad button events: 0-based index
  std::vector<double> values;          // gamepad_axes: one value per axis in [-1, 1]

  // The JSON-like form used by diagnostics and tests: ts, kind, then the fields the kind
  // carries. gamepad_button is written as the integer member "button".
  Json to_json() const;
  // The reverse of to_json. Missing members stay absent; a member of the wrong type gives
  // TypeError "Raw input event member '{name}' has the wrong type.".
  static RawInputEvent from_json(const Json& value);

  bool is_key_event() const { return kind == RawEventKind::key_down || kind == RawEventKind::key_up; }
  bool is_mouse_button_event() const {
    return kind == RawEventKind::mouse_down || kind == RawEventKind::mouse_up;
  }
  bool is_gamepad_button_event() const {
    return kind == RawEventKind::gamepad_button_down || kind == RawEventKind::gamepad_button_up;
  }
};

}  // namespace ldv::input
