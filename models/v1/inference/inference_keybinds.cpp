#include "models/v1/inference/inference_keybinds.h"

#include <cstddef>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "models/v1/inference/config_paths.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"

namespace ldv::models::v1 {

namespace {

const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Section names are compared as the reader stores them: trimmed text.
Json section_label(const Json& section) {
  const Json& name = member_or_null(section, "section_name");
  return name.is_string() ? Json(trim(name.get<std::string>())) : name;
}

// A key's display name: trimmed, or "Key {j}" when missing or blank (as the reader names it).
std::string key_name(const Json& key, std::size_t position) {
  const Json& name = member_or_null(key, "name");
  if (name.is_string()) {
    std::string trimmed = trim(name.get<std::string>());
    if (!trimmed.empty()) return trimmed;
  }
  return "Key " + std::to_string(position);
}

bool is_discrete_type(const Json& type) {
  if (!type.is_string()) return false;
  const std::string& text = type.get_ref<const std::string&>();
  for (std::string_view binary : recorder::BINARY_KEY_TYPES) {
    if (text == binary) return true;
  }
  return false;
}

// Flags follow the reader's boolean reading; a value it refuses still has a truth value.
bool flag_value(const Json& key, const char* flag) {
  const Json& value = member_or_null(key, flag);
  try {
    return recorder::read_flag(value, flag);
  } catch (const Error&) {
    return python_truthy(value);
  }
}

void validate_key(const std::string& section, std::size_t j, const Json& trained, const Json& given) {
  const std::string action = section + "/" + std::to_string(j);
  const Json& trained_type = member_or_null(trained, "type");
  const Json& given_type = member_or_null(given, "type");
  if (is_discrete_type(trained_type)) {
    if (!is_discrete_type(given_type)) {
      throw ValueError("Action " + action + " must remain a discrete (keyboard/mouse/gamepad) action, got " +
                       quoted_literal(given_type) + ".");
    }
  } else if (trained_type != given_type) {
    throw ValueError("Action " + action + " must remain type " + quoted_literal(trained_type) + ", got " +
                     quoted_literal(given_type) + ".");
  }
  const std::string trained_name = key_name(trained, j);
  const std::string given_name = key_name(given, j);
  if (trained_name != given_name) {
    throw ValueError("Action name " + action + " must remain " + quoted_literal(trained_name) + ", got " +
                     quoted_literal(given_name) + ".");
  }
  for (const char* flag : {"ui_toggle", "tap_event"}) {
    const bool trained_flag = flag_value(trained, flag);
    if (trained_flag != flag_value(given, flag)) {
      throw ValueError("Action " + action + " must keep " + flag + "=" + (trained_flag ? "True" : "False") + ".");
    }
  }
}

}  // namespace

recorder::KeybindList load_keybinds_from_training_config(const Json& config, const std::filesystem::path& base_dir) {
  if (!config.is_object()) throw TypeError("Training config must be a dict.");

  const Json& inline_keybinds = member_or_null(config, "keybinds");
  if (!inline_keybinds.is_null()) {
    if (!inline_keybinds.is_array()) {
      throw TypeError("Loaded keybinds must be a list, got " + python_type_name(inline_keybinds) + ".");
    }
    return recorder::deserialize_keybinds(inline_keybinds);
  }

  const Json& keybinds_json = member_or_null(config, "keybinds_json");
  if (keybinds_json.is_string() && !keybinds_json.get_ref<const std::string&>().empty()) {
    return recorder::load_keybinds_json(resolve_config_path(keybinds_json.get<std::string>(), base_dir));
  }

  const Json& module = member_or_null(config, "keybinds_module");
  std::string module_name = module.is_null() ? std::string() : trim(recorder::text_of(module));
  if (module_name.empty()) module_name = DEFAULT_KEYBINDS_MODULE;
  if (module_name != DEFAULT_KEYBINDS_MODULE) {
    throw ValueError("Unknown keybinds module " + quoted_literal(module_name) + ".");
  }
  return recorder::default_keybinds();
}

void validate_inference_keybinds(const Json& trained, const Json& inference) {
  const std::size_t trained_count = trained.is_array() ? trained.size() : 0;
  const std::size_t given_count = inference.is_array() ? inference.size() : 0;
  if (trained_count == 0) throw ValueError("Inference requires at least one trained keybind section.");
  if (given_count != trained_count) {
    throw ValueError("Inference keybinds must keep the same number of sections as training.");
  }
  for (std::size_t i = 0; i < trained_count; ++i) {
    const Json& trained_section = trained[i];
    const Json& given_section = inference[i];
    const Json trained_name = section_label(trained_section);
    const Json given_name = section_label(given_section);
    if (trained_name != given_name) {
      throw ValueError("Inference section " + std::to_string(i + 1) + " must remain " + quoted_literal(trained_name) +
                       ", got " + quoted_literal(given_name) + ".");
    }
    const std::string section = quoted_literal(trained_name);
    const Json& trained_keys = member_or_null(trained_section, "keys");
    const Json& given_keys = member_or_null(given_section, "keys");
    if (!trained_keys.is_array() || !given_keys.is_array()) {
      throw ValueError("Section " + section + " must contain a keys list.");
    }
    if (trained_keys.size() != given_keys.size()) {
      throw ValueError("Section " + section + " must keep the same number of actions.");
    }
    for (std::size_t j = 0; j < trained_keys.size(); ++j) {
      validate_key(section, j + 1, trained_keys[j], given_keys[j]);
    }
  }
}

void validate_inference_keybinds(const recorder::KeybindList& trained, const recorder::KeybindList& inference) {
  validate_inference_keybinds(recorder::keybinds_to_raw_json(trained), recorder::keybinds_to_raw_json(inference));
}

}  // namespace ldv::models::v1
