#include "models/v1/inference/thresholds.h"

#include <algorithm>
#include <cmath>

#include "recorder/action_schema.h"

namespace ldv::models::v1 {

bool is_binary_section(const recorder::KeybindSection& section) {
  return !recorder::is_mouse_delta_keybind(section) && !recorder::is_stick_delta_keybind(section);
}

double sanitize_threshold(double value, double fallback) {
  if (!std::isfinite(value)) value = fallback;
  // A fallback that is itself unusable must not leak a NaN into a comparison.
  if (!std::isfinite(value)) value = DEFAULT_BINARY_THRESHOLD;
  return std::clamp(value, 0.0, 1.0);
}

double sanitize_threshold(const Json& value, double fallback) {
  if (!value.is_number()) return sanitize_threshold(fallback, DEFAULT_BINARY_THRESHOLD);
  return sanitize_threshold(value.get<double>(), fallback);
}

BinaryThresholds normalize_binary_thresholds(const Json& raw, const recorder::KeybindList& keybinds,
                                             double fallback) {
  BinaryThresholds out;
  for (const recorder::KeybindSection& section : keybinds) {
    if (!is_binary_section(section)) continue;
    const Json* values = nullptr;
    if (raw.is_object()) {
      const auto it = raw.find(section.section_name);
      if (it != raw.end() && it->is_array()) values = &*it;
    }
    std::vector<double> row;
    row.reserve(section.keys.size());
    for (std::size_t j = 0; j < section.keys.size(); ++j) {
      if (values != nullptr && j < values->size()) {
        row.push_back(sanitize_threshold((*values)[j], fallback));
      } else {
        row.push_back(sanitize_threshold(fallback, DEFAULT_BINARY_THRESHOLD));
      }
    }
    out[section.section_name] = std::move(row);
  }
  return out;
}

BinaryThresholds load_binary_thresholds(const Json& config, const recorder::KeybindList& keybinds) {
  Json raw = Json::object();
  if (config.is_object()) {
    const auto inference = config.find("inference");
    if (inference != config.end() && inference->is_object()) {
      const auto thresholds = inference->find("binary_thresholds");
      if (thresholds != inference->end()) raw = *thresholds;
    }
  }
  return normalize_binary_thresholds(raw, keybinds);
}

Json binary_thresholds_to_json(const BinaryThresholds& thresholds) {
  Json out = Json::object();
  for (const auto& [section, values] : thresholds) out[section] = values;
  return out;
}

}  // namespace ldv::models::v1
