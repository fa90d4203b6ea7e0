// Decoding of action tokens: mouse moves and stick positions from a token, validation of state
// members, and the presses and releases of single keys.
#include <cmath>

#include "common/errors.h"
#include "game_input/motion_scales.h"
#include "recorder/action_codec.h"
#include "recorder/keybind_values.h"

namespace ldv::recorder {
namespace {

// 2^63: the first double outside the signed 64-bit range.
constexpr double INT64_LIMIT = 9223372036854775808.0;

const Json NULL_JSON = nullptr;

const Json& member(const Json& object, const std::string& name) {
  const auto it = object.find(name);
  return it == object.end() ? NULL_JSON : *it;
}

bool has_any(const Json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (object.contains(name)) return true;
  }
  return false;
}

// A pixel delta of a token: read as a real, rounded half to even.
std::int64_t read_pixels(const Json& value, const char* what) {
  const double rounded = input::round_half_even(to_real(value, what));
  if (rounded >= INT64_LIMIT || rounded < -INT64_LIMIT) {
    throw ValueError(std::string(what) + " must be an integer, got " + quoted_literal(value) + ".");
  }
  return static_cast<std::int64_t>(rounded);
}

// A normalised component: missing is 0.0; a non-finite number is clamped to 0 downstream.
double read_normalised(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!object.contains(name)) return 0.0;
  if (value.is_number_float()) return value.get<double>();
  return to_real(value, name);
}

Json new_action(const std::string& section_name, const char* kind) {
  Json action = Json::object();
  action["section_name"] = section_name;
  action["kind"] = kind;
  return action;
}

}  // namespace

void ActionCodec::decode_mouse(const KeybindSection& section, const Json& value,
                               std::vector<PlannedInputAction>& out) const {
  const std::string label = quoted_text(section.section_name);
  if (!value.is_object()) {
    throw ValueError("Expected mouse delta object for section " + label + ", got " + quoted_literal(value) + ".");
  }
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  if (has_any(value, {"dx", "dy", "dx_raw", "dy_raw"})) {
    if (value.contains("dx")) dx = read_pixels(value["dx"], "dx");
    else if (value.contains("dx_raw")) dx = read_pixels(value["dx_raw"], "dx_raw");
    if (value.contains("dy")) dy = read_pixels(value["dy"], "dy");
    else if (value.contains("dy_raw")) dy = read_pixels(value["dy_raw"], "dy_raw");
  } else if (has_any(value, {"nx", "ny"})) {
    const input::MouseDelta delta = input::denormalize_mouse_delta(
        read_normalised(value, "nx"), read_normalised(value, "ny"), scale_x_, scale_y_);
    dx = delta.dx;
    dy = delta.dy;
  } else if (has_any(value, {"angle", "speed"})) {
    throw ValueError("Legacy mouse motion tokens for section " + label +
                     " are no longer supported. Use dx/dy, dx_raw/dy_raw, or nx/ny mouse deltas.");
  }
  if (dx == 0 && dy == 0) return;
  Json action = new_action(section.section_name, "mouse_move");
  action["dx"] = dx;
  action["dy"] = dy;
  out.push_back(std::move(action));
}

void ActionCodec::decode_stick(const KeybindSection& section, const Json& value,
                               std::vector<PlannedInputAction>& out) const {
  const std::string label = quoted_text(section.section_name);
  if (!value.is_object()) {
    throw ValueError("Expected stick delta object for section " + label + ", got " + quoted_literal(value) + ".");
  }
  const char* x_name = nullptr;
  const char* y_name = nullptr;
  if (has_any(value, {"stick_x", "stick_y"})) {
    x_name = "stick_x";
    y_name = "stick_y";
  } else if (has_any(value, {"x", "y"})) {
    x_name = "x";
    y_name = "y";
  } else if (has_any(value, {"stick_angle", "stick_speed"})) {
    throw ValueError("Legacy stick motion tokens for section " + label +
                     " are no longer supported. Use stick_x/stick_y analog stick values.");
  } else {
    return;
  }
  // A centred stick is sent too, so that a released stick returns to the middle.
  Json action = new_action(section.section_name, "gamepad_stick");
  action["stick_role"] = section.keys.empty() ? std::string() : section.keys.front().stick;
  action["x"] = input::clamp_stick_value(member(value, x_name));
  action["y"] = input::clamp_stick_value(member(value, y_name));
  out.push_back(std::move(action));
}

std::vector<int> ActionCodec::validate_state(std::size_t index, const Json& value) const {
  const KeybindSection& section = keybinds_[index];
  const std::size_t width = section.keys.size();
  if (value.is_null()) return std::vector<int>(width, 0);
  const std::string label = quoted_text(section.section_name);
  if (!value.is_array()) {
    throw ValueError("Expected list state token for section " + label + ", got " + quoted_literal(value) + ".");
  }
  if (value.size() != width) {
    throw ValueError("Expected " + std::to_string(width) + " state values for section " + label + ", got " +
                     std::to_string(value.size()) + ".");
  }
  std::vector<int> state;
  state.reserve(width);
  for (const Json& element : value) {
    std::int64_t slot = -1;
    try {
      slot = to_integer(element, "state value");
    } catch (const ValueError&) {
      slot = -1;  // reported below with the element as it was written
    }
    if (slot != 0 && slot != 1) {
      throw ValueError("State values for section " + label + " must be 0 or 1, got " + quoted_literal(element) + ".");
    }
    state.push_back(static_cast<int>(slot));
  }
  return state;
}

std::vector<int> ActionCodec::normalize_section_state(std::string_view section_name, const Json& value) const {
  const std::size_t index = section_index(section_name);
  if (kinds_[index] != SectionKind::state) {
    throw ValueError("Section " + quoted_text(section_name) + " cannot be decoded as a held key state.");
  }
  return validate_state(index, value);
}

DecodedActionToken ActionCodec::decode_action_token(const Json& sample, std::optional<double>) const {
  const Json& action = sample.is_object() ? member(sample, "action") : NULL_JSON;
  if (!action.is_object()) throw ValueError("Expected a metadata item with an 'action' object.");
  DecodedActionToken decoded{member(sample, "frame_id"), member(sample, "ts"), member(sample, "image"), {}};
  for (std::size_t s = 0; s < keybinds_.size(); ++s) {
    const KeybindSection& section = keybinds_[s];
    const Json& value = member(action, section.section_name);
    switch (kinds_[s]) {
      case SectionKind::mouse_delta:
        if (!value.is_null()) decode_mouse(section, value, decoded.actions);
        break;
      case SectionKind::stick_delta:
        if (!value.is_null()) decode_stick(section, value, decoded.actions);
        break;
      case SectionKind::state:
        validate_state(s, value);
        break;
    }
  }
  return decoded;
}

DecodedControl ActionCodec::decode_section_control(std::string_view section_name, std::int64_t key_index) const {
  const std::size_t index = section_index(section_name);
  const std::string label = quoted_text(section_name);
  if (kinds_[index] != SectionKind::state) {
    throw ValueError("Section " + label + " cannot decode discrete controls.");
  }
  const KeybindSection& section = keybinds_[index];
  if (key_index < 0 || static_cast<std::uint64_t>(key_index) >= section.keys.size()) {
    throw ValueError("Key index " + std::to_string(key_index) + " is out of range for section " + label + ".");
  }
  const KeyBinding& key = section.keys[static_cast<std::size_t>(key_index)];
  DecodedControl control;
  control.section_name = section.section_name;
  control.device = key.type;
  switch (key.type) {
    case KeyType::keyboard:
      if (!key.code) throw ValueError("Keyboard key definitions must include a 'code' value.");
      control.key = key.code;
      break;
    case KeyType::mouse:
      control.button = key.button;
      break;
    case KeyType::gamepad_button:
      if (!key.gamepad_button) throw ValueError("Section " + label + ": gamepad_button requires integer 'button'.");
      control.gamepad_button = *key.gamepad_button;
      break;
    default:
      throw ValueError("Token decoding is not supported for key type " +
                       quoted_text(key_type_name(key.type)) + ".");
  }
  return control;
}

PlannedInputAction ActionCodec::build_state_transition_action(std::string_view section_name, std::int64_t key_index,
                                                              bool press) const {
  const DecodedControl control = decode_section_control(section_name, key_index);
  switch (control.device) {
    case KeyType::keyboard: {
      Json action = new_action(control.section_name, press ? "key_down" : "key_up");
      action["key"] = control.key->to_json();
      return action;
    }
    case KeyType::mouse: {
      Json action = new_action(control.section_name, press ? "mouse_down" : "mouse_up");
      action["button"] = control.button;
      return action;
    }
    default: {
      Json action = new_action(control.section_name, press ? "gamepad_button_down" : "gamepad_button_up");
      action["button"] = control.gamepad_button;
      return action;
    }
  }
}

}  // namespace ldv::recorder
