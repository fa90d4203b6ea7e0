#include "recorder/action_schema.h"

#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/text.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"

namespace ldv::recorder {
namespace {

bool section_has_key_type(const Json& section, std::string_view type) {
  if (!section.is_object()) return false;
  const auto keys = section.find("keys");
  if (keys == section.end() || !keys->is_array()) return false;
  return std::any_of(keys->begin(), keys->end(), [&](const Json& key) {
    if (!key.is_object()) return false;
    const auto found = key.find("type");
    return found != key.end() && found->is_string() && found->get_ref<const std::string&>() == type;
  });
}

bool section_has_key_type(const KeybindSection& section, KeyType type) {
  return std::any_of(section.keys.begin(), section.keys.end(),
                     [&](const KeyBinding& key) { return key.type == type; });
}

SectionTargetSpec spec_for_section(const std::string& name, const std::string& label, const Json& keys,
                                   bool enabled) {
  if (!keys.is_array() || keys.empty()) {
    throw ValueError("Section " + label + " must define a non-empty 'keys' list.");
  }
  std::set<std::string> types;
  for (const Json& key : keys) {
    if (!key.is_object()) {
      throw ValueError("Section " + label + " contains an invalid key definition: " + quoted_literal(key));
    }
    const auto type = key.find("type");
    if (type == key.end() || !type->is_string() || trim(type->get_ref<const std::string&>()).empty()) {
      throw ValueError("Section " + label + " contains a key without a valid 'type'.");
    }
    types.insert(type->get<std::string>());
  }
  SectionTargetSpec spec{name, SectionKind::state, std::nullopt, enabled};
  if (types.contains(std::string(MOUSE_DELTA_KEY_TYPE))) {
    if (types.size() > 1) throw ValueError("Section " + label + " mixes 'mouse_delta' with binary key types.");
    spec.kind = SectionKind::mouse_delta;
    return spec;
  }
  if (types.contains(std::string(STICK_DELTA_KEY_TYPE))) {
    if (types.size() > 1) throw ValueError("Section " + label + " mixes 'stick_delta' with binary key types.");
    spec.kind = SectionKind::stick_delta;
    return spec;
  }
  std::vector<std::string> unsupported;
  for (const std::string& type : types) {
    if (std::find(std::begin(BINARY_KEY_TYPES), std::end(BINARY_KEY_TYPES), type) == std::end(BINARY_KEY_TYPES)) {
      unsupported.push_back(type);
    }
  }
  if (!unsupported.empty()) {
    throw ValueError("Section " + label + " uses unsupported key types: " + join(unsupported, ", "));
  }
  spec.width = static_cast<int>(keys.size());
  return spec;
}

}  // namespace

std::string_view section_kind_name(SectionKind kind) {
  switch (kind) {
    case SectionKind::mouse_delta: return MOUSE_DELTA_KEY_TYPE;
    case SectionKind::stick_delta: return STICK_DELTA_KEY_TYPE;
    case SectionKind::state: break;
  }
  return "state";
}

bool is_mouse_delta_keybind(const KeybindSection& section) {
  return section_has_key_type(section, KeyType::mouse_delta);
}
bool is_stick_delta_keybind(const KeybindSection& section) {
  return section_has_key_type(section, KeyType::stick_delta);
}
bool is_mouse_delta_keybind(const Json& section) { return section_has_key_type(section, MOUSE_DELTA_KEY_TYPE); }
bool is_stick_delta_keybind(const Json& section) { return section_has_key_type(section, STICK_DELTA_KEY_TYPE); }

std::vector<SectionTargetSpec> build_section_specs(const Json& keybinds, bool include_disabled) {
  if (!python_truthy(keybinds)) throw ValueError("Expected at least one keybind section.");
  if (!keybinds.is_array()) throw ValueError("Keybind JSON must contain a list of sections.");
  std::vector<SectionTargetSpec> specs;
  std::set<std::string> seen;
  for (const Json& section : keybinds) {
    if (!section.is_object()) {
      throw ValueError("Expected each keybind to be a dict, got " + python_type_name(section) + ".");
    }
    const auto raw_name = section.find("section_name");
    const std::string name = (raw_name != section.end() && raw_name->is_string())
                                 ? trim(raw_name->get_ref<const std::string&>())
                                 : std::string();
    if (name.empty()) throw ValueError("Invalid section name in keybind: " + quoted_literal(section));
    const std::string label = quoted_text(name);
    if (!seen.insert(name).second) throw ValueError("Duplicate keybind section name: " + label);
    const auto enabled_member = section.find("enabled");
    const bool enabled = enabled_member == section.end() || python_truthy(*enabled_member);
    if (!enabled && !include_disabled) continue;
    const auto keys = section.find("keys");
    specs.push_back(spec_for_section(name, label, keys == section.end() ? Json() : *keys, enabled));
  }
  if (specs.empty()) throw ValueError("Expected at least one enabled keybind section.");
  return specs;
}

std::vector<SectionTargetSpec> build_section_specs(const KeybindList& keybinds, bool include_disabled) {
  return build_section_specs(keybinds_to_raw_json(keybinds), include_disabled);
}

std::vector<SectionTargetSpec> load_section_specs_json(const std::filesystem::path& path, bool include_disabled) {
  return build_section_specs(load_keybinds_json(path, false), include_disabled);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed.");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0F];
  }
  return out;
}

std::string keybind_schema_hash(const KeybindList& keybinds) {
  return sha256_hex(to_canonical_json(serialize_keybinds(keybinds)));
}

}  // namespace ldv::recorder
