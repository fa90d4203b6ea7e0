#include "desktop_app/inference/bindings.h"

#include <algorithm>
#include <exception>
#include <string>

#include "recorder/keybinds_io.h"

namespace ldv::inference {

namespace {

bool is_discrete_type(const Json& type) {
  if (!type.is_string()) return false;
  const std::string& text = type.get_ref<const std::string&>();
  return std::any_of(std::begin(recorder::BINARY_KEY_TYPES), std::end(recorder::BINARY_KEY_TYPES),
                     [&](std::string_view binary) { return text == binary; });
}

const Json& member_or_null(const Json& object, const std::string& key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The binding of a serialised discrete key: what the executor sends for it.
Json binding_of(const Json& key) {
  const Json& type = key.at("type");
  if (type == "keyboard") return {{"type", type}, {"code", member_or_null(key, "code")}};
  return {{"type", type}, {"button", member_or_null(key, "button")}};
}

bool is_usable_override(const Json& binding) {
  if (!binding.is_object()) return false;
  const Json& type = member_or_null(binding, "type");
  if (!is_discrete_type(type)) return false;
  if (type == "keyboard") return member_or_null(binding, "code").is_object();
  return !member_or_null(binding, "button").is_null();
}

void apply_override(Json& key, const Json& binding) {
  key.erase("code");
  key.erase("button");
  key["type"] = binding.at("type");
  if (binding.at("type") == "keyboard") {
    key["code"] = binding.at("code");
  } else {
    key["button"] = binding.at("button");
  }
}

recorder::KeybindList plain_clone(const recorder::KeybindList& keybinds) {
  return recorder::clone_keybinds(keybinds, /*allow_empty=*/true);
}

}  // namespace

Json serialize_binding_overrides(const recorder::KeybindList& training_keybinds,
                                 const recorder::KeybindList& inference_keybinds) {
  const Json training = recorder::serialize_keybinds(training_keybinds);
  const Json inference = recorder::serialize_keybinds(inference_keybinds);
  Json overrides = Json::object();
  const std::size_t sections = std::min(training.size(), inference.size());
  for (std::size_t i = 0; i < sections; ++i) {
    const Json& training_keys = training[i].at("keys");
    const Json& inference_keys = inference[i].at("keys");
    const std::size_t keys = std::min(training_keys.size(), inference_keys.size());
    for (std::size_t j = 0; j < keys; ++j) {
      const Json& trained = training_keys[j];
      const Json& given = inference_keys[j];
      if (!is_discrete_type(trained.at("type")) || !is_discrete_type(given.at("type"))) continue;
      Json binding = binding_of(given);
      if (binding == binding_of(trained)) continue;
      const std::string section = training[i].at("section_name").get<std::string>();
      const std::string action = given.at("name").get<std::string>();
      overrides[section][action] = std::move(binding);
    }
  }
  return overrides;
}

recorder::KeybindList apply_binding_overrides(const recorder::KeybindList& training_keybinds, const Json& overrides) {
  if (!overrides.is_object() || overrides.empty()) return plain_clone(training_keybinds);
  Json document = recorder::serialize_keybinds(training_keybinds);
  for (Json& section : document) {
    const Json& section_overrides = member_or_null(overrides, section.at("section_name").get<std::string>());
    if (!section_overrides.is_object()) continue;
    for (Json& key : section.at("keys")) {
      if (!is_discrete_type(key.at("type"))) continue;
      const Json& binding = member_or_null(section_overrides, key.at("name").get<std::string>());
      if (is_usable_override(binding)) apply_override(key, binding);
    }
  }
  try {
    return recorder::deserialize_keybinds(document, /*allow_empty=*/true);
  } catch (const std::exception&) {
    // A stale override (a retrained model of another shape, a hand-edited file) must not keep the
    // model from loading: play with the bindings it was trained with.
    return plain_clone(training_keybinds);
  }
}

}  // namespace ldv::inference
