#include "recorder/keybinds_io.h"

#include <set>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "game_input/input_names.h"
#include "recorder/keybind_values.h"

namespace ldv::recorder {
namespace {

// Deserialisation applies every rule; serialisation skips the checks across keys and sections
// (duplicates, empty sections, section mixes, an empty list) and names sections untrimmed in
// its messages.
struct Rules {
  bool strict = true;
  bool allow_empty = false;
};

const Json NULL_JSON = nullptr;

const Json& member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? NULL_JSON : *it;
}

input::KeyCode resolve_keycode(const Json& value) {
  if (value.is_null()) throw ValueError("Keyboard key definitions must include a 'code' value.");
  if (value.is_object()) {
    const auto vk = value.find("vk");
    if (vk == value.end()) throw ValueError("Keyboard keycode object is missing 'vk': " + quoted_literal(value));
    auto text_member = [&](const char* name) -> std::optional<std::string> {
      const Json& text = member(value, name);
      if (text.is_null()) return std::nullopt;
      std::string out = text_of(text);
      if (out.empty()) return std::nullopt;  // an empty label or platform is never written
      return out;
    };
    return input::KeyCode(to_integer(*vk, "vk"), text_member("label"), text_member("platform"));
  }
  // Anything get_keycode resolves: integers (booleans count as 0 and 1), numeric texts, one
  // character, "Key.<name>". Other values name no key.
  if (value.is_boolean()) return input::get_keycode(input::KeyboardKey(std::int64_t{value.get<bool>()}));
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return input::get_keycode(input::KeyboardKey(to_integer(value, "vk")));
  }
  if (value.is_string()) return input::get_keycode(input::KeyboardKey(value.get<std::string>()));
  throw TypeError(input::UNRESOLVED_KEYCODE_MESSAGE);
}

void read_tap_cooldown(const Json& raw, KeyBinding& key) {
  if (!key.tap_event) return;
  const Json& value = member(raw, "tap_cooldown_ms");
  if (value.is_null()) return;
  const std::int64_t cooldown = to_integer(value, "tap_cooldown_ms");
  if (cooldown < 0) {
    throw ValueError("tap_cooldown_ms must be non-negative, got " + std::to_string(cooldown) + ".");
  }
  key.tap_cooldown_ms = cooldown;
}

void reject_analog_flags(const KeyBinding& key, const std::string& label) {
  const std::string type(key_type_name(key.type));
  if (key.ui_toggle) throw ValueError("Section " + label + ": " + type + " keys cannot use ui_toggle.");
  if (key.tap_event) throw ValueError("Section " + label + ": " + type + " keys cannot use tap_event.");
}

KeyBinding parse_key(const Json& raw, std::size_t position, const std::string& label) {
  if (!raw.is_object()) throw ValueError("Section " + label + " contains an invalid key: " + quoted_literal(raw));
  KeyBinding key;
  const Json& name = member(raw, "name");
  key.name = name.is_string() ? trim(name.get_ref<const std::string&>()) : std::string();
  if (key.name.empty()) key.name = "Key " + std::to_string(position);
  key.ui_toggle = read_flag(member(raw, "ui_toggle"), "ui_toggle");
  key.tap_event = read_flag(member(raw, "tap_event"), "tap_event");

  const Json& type = member(raw, "type");
  const std::optional<KeyType> known =
      type.is_string() ? key_type_from_name(type.get_ref<const std::string&>()) : std::nullopt;
  if (!known) throw ValueError("Unsupported key type in section " + label + ": " + quoted_literal(type));
  key.type = *known;

  switch (key.type) {
    case KeyType::keyboard:
      key.code = resolve_keycode(member(raw, "code"));
      read_tap_cooldown(raw, key);
      break;
    case KeyType::mouse: {
      const Json& button = member(raw, "button");
      key.button = button.is_null() ? "left" : input::normalize_mouse_button_name(text_of(button));
      read_tap_cooldown(raw, key);
      break;
    }
    case KeyType::mouse_delta:
      reject_analog_flags(key, label);
      break;
    case KeyType::stick_delta: {
      reject_analog_flags(key, label);
      const Json& stick = member(raw, "stick");
      const std::string role = stick.is_string() ? to_lower(trim(stick.get_ref<const std::string&>())) : "";
      if (role != "left" && role != "right") {
        throw ValueError("Section " + label + ": stick_delta requires stick 'left' or 'right'.");
      }
      key.stick = role;
      if (const Json& v = member(raw, "deadzone"); !v.is_null()) key.deadzone = to_real(v, "deadzone");
      if (const Json& v = member(raw, "axis_x"); !v.is_null()) key.axis_x = to_integer(v, "axis_x");
      if (const Json& v = member(raw, "axis_y"); !v.is_null()) key.axis_y = to_integer(v, "axis_y");
      break;
    }
    case KeyType::gamepad_button: {
      const Json& button = member(raw, "button");
      if (button.is_null()) throw ValueError("Section " + label + ": gamepad_button requires integer 'button'.");
      key.gamepad_button = to_integer(button, "button");
      read_tap_cooldown(raw, key);
      break;
    }
  }
  return key;
}

void check_section_mix(const KeybindSection& section, const std::string& label) {
  bool mouse = false;
  bool stick = false;
  for (const KeyBinding& key : section.keys) {
    mouse = mouse || key.type == KeyType::mouse_delta;
    stick = stick || key.type == KeyType::stick_delta;
  }
  if (mouse && stick) throw ValueError("Section " + label + " cannot mix mouse_delta with stick_delta.");
  if ((mouse || stick) && section.keys.size() != 1) {
    throw ValueError("Section " + label + " uses a sole analog modality key and cannot contain other keys.");
  }
}

KeybindSection parse_section(const Json& raw, const Rules& rules, std::set<std::string>& seen) {
  if (!raw.is_object()) {
    throw ValueError("Expected each keybind section to be an object, got " + quoted_literal(raw) + ".");
  }
  const Json& name = member(raw, "section_name");
  KeybindSection section;
  if (name.is_string()) section.section_name = trim(name.get_ref<const std::string&>());
  if (section.section_name.empty()) throw ValueError("Invalid keybind section name: " + quoted_literal(name));
  const std::string label = quoted_text(rules.strict ? section.section_name : name.get_ref<const std::string&>());
  if (rules.strict && !seen.insert(section.section_name).second) {
    throw ValueError("Duplicate keybind section name: " + label);
  }
  const Json& keys = member(raw, "keys");
  if (!keys.is_array()) throw ValueError("Section " + label + " must contain a 'keys' list.");
  if (rules.strict && !rules.allow_empty && keys.empty()) {
    throw ValueError("Section " + label + " must contain at least one key.");
  }
  const Json& enabled = member(raw, "enabled");
  section.enabled = enabled.is_null() || read_flag(enabled, "enabled");
  for (std::size_t i = 0; i < keys.size(); ++i) section.keys.push_back(parse_key(keys[i], i + 1, label));
  if (rules.strict) check_section_mix(section, label);
  return section;
}

KeybindList parse_keybinds(const Json& value, const Rules& rules) {
  if (!value.is_array()) throw ValueError("Keybind JSON must contain a list of sections.");
  KeybindList out;
  std::set<std::string> seen;
  for (const Json& raw : value) out.push_back(parse_section(raw, rules, seen));
  if (rules.strict && !rules.allow_empty && out.empty()) {
    throw ValueError("At least one keybind section is required.");
  }
  return out;
}

void put_binary_flags(Json& out, const KeyBinding& key) {
  if (key.ui_toggle) out["ui_toggle"] = true;
  if (key.tap_event) {
    out["tap_event"] = true;
    if (key.tap_cooldown_ms) out["tap_cooldown_ms"] = *key.tap_cooldown_ms;
  }
}

// The file form of a validated key.
Json key_file_form(const KeyBinding& key) {
  Json out = Json::object();
  out["name"] = key.name;
  out["type"] = std::string(key_type_name(key.type));
  switch (key.type) {
    case KeyType::keyboard:
      out["code"] = key.code->to_json();
      put_binary_flags(out, key);
      break;
    case KeyType::mouse:
      out["button"] = key.button;
      put_binary_flags(out, key);
      break;
    case KeyType::gamepad_button:
      out["button"] = *key.gamepad_button;
      put_binary_flags(out, key);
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
  return out;
}

Json section_file_form(const KeybindSection& section) {
  Json keys = Json::array();
  for (const KeyBinding& key : section.keys) keys.push_back(key_file_form(key));
  Json out = Json::object();
  out["section_name"] = section.section_name;
  out["keys"] = std::move(keys);
  if (!section.enabled) out["enabled"] = false;
  return out;
}

}  // namespace

KeybindList deserialize_keybinds(const Json& value, bool allow_empty) {
  return parse_keybinds(value, Rules{true, allow_empty});
}

Json serialize_keybinds(const KeybindList& keybinds) {
  const KeybindList checked = parse_keybinds(keybinds_to_raw_json(keybinds), Rules{false, true});
  Json out = Json::array();
  for (const KeybindSection& section : checked) out.push_back(section_file_form(section));
  return out;
}

KeybindList load_keybinds_json(const std::filesystem::path& path, bool allow_empty) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > MAX_KEYBIND_FILE_BYTES) {
    throw ValueError("Keybind file " + path_text(path) + " is too large (" + std::to_string(size) +
                     " bytes; at most " + std::to_string(MAX_KEYBIND_FILE_BYTES) + ").");
  }
  const std::string text = read_file_bytes(path);
  Json document;
  try {
    document = parse_json_with_depth_limit(text);
  } catch (const ValueError& e) {
    throw ValueError("Invalid JSON in " + path_text(path) + ": " + e.what());
  }
  return deserialize_keybinds(document, allow_empty);
}

void save_keybinds_json(const std::filesystem::path& path, const KeybindList& keybinds, bool allow_empty) {
  const Json normalised = serialize_keybinds(deserialize_keybinds(serialize_keybinds(keybinds), allow_empty));
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_json_file(path, normalised);
}

KeybindList clone_keybinds(const KeybindList& keybinds, bool allow_empty) {
  return deserialize_keybinds(serialize_keybinds(keybinds), allow_empty);
}

std::pair<KeybindList, std::vector<UnresolvedKey>> normalize_keybinds_to_current_platform(
    const KeybindList& keybinds, bool allow_empty) {
  KeybindList translated = clone_keybinds(keybinds, allow_empty);
  std::vector<UnresolvedKey> unresolved;
  for (KeybindSection& section : translated) {
    for (KeyBinding& key : section.keys) {
      if (key.type != KeyType::keyboard || !key.code) continue;
      if (auto code = input::translate_keycode_to_current_platform(*key.code)) {
        key.code = std::move(code);
      } else {
        unresolved.emplace_back(section.section_name, key.name);
      }
    }
  }
  return {std::move(translated), std::move(unresolved)};
}

bool keybinds_require_physical_gamepad(const KeybindList& keybinds) {
  for (const KeybindSection& section : keybinds) {
    for (const KeyBinding& key : section.keys) {
      if (key.type == KeyType::gamepad_button || key.type == KeyType::stick_delta) return true;
    }
  }
  return false;
}

bool keybinds_require_physical_gamepad(const Json& keybinds) {
  if (!keybinds.is_array()) return false;
  for (const Json& section : keybinds) {
    if (!section.is_object()) continue;
    const Json& keys = member(section, "keys");
    if (!keys.is_array()) continue;
    for (const Json& key : keys) {
      if (!key.is_object()) continue;
      const Json& type = member(key, "type");
      if (type == "gamepad_button" || type == "stick_delta") return true;
    }
  }
  return false;
}

}  // namespace ldv::recorder
