#include "desktop_app/inference/thresholds.h"

#include <algorithm>
#include <cmath>

#include "models/v1/inference/thresholds.h"
#include "recorder/action_codec.h"

namespace ldv::inference {

double coerce_threshold(double value, double fallback) {
  return models::v1::sanitize_threshold(value, fallback);
}

double coerce_threshold(const Json& value, double fallback) {
  return models::v1::sanitize_threshold(value, fallback);
}

ThresholdMap clone_thresholds(const Json& thresholds) {
  ThresholdMap out;
  if (!thresholds.is_object()) return out;
  for (const auto& [section, values] : thresholds.items()) {
    if (!values.is_array()) continue;
    std::vector<double> row;
    row.reserve(values.size());
    for (const Json& value : values) row.push_back(coerce_threshold(value));
    out[section] = std::move(row);
  }
  return out;
}

ThresholdMap clone_thresholds(const ThresholdMap& thresholds) {
  ThresholdMap out;
  for (const auto& [section, values] : thresholds) {
    std::vector<double> row;
    row.reserve(values.size());
    for (double value : values) row.push_back(coerce_threshold(value));
    out[section] = std::move(row);
  }
  return out;
}

ThresholdMap merge_threshold_overrides(const recorder::KeybindList& training_keybinds, const ThresholdMap& base,
                                       const Json& overrides) {
  ThresholdMap merged = clone_thresholds(base);
  for (const recorder::KeybindSection& section : training_keybinds) {
    if (!models::v1::is_binary_section(section)) continue;
    const std::size_t key_count = section.keys.size();
    std::vector<double>& values = merged[section.section_name];
    values.resize(key_count, DEFAULT_THRESHOLD);
    if (!overrides.is_object()) continue;
    const auto entry = overrides.find(section.section_name);
    if (entry == overrides.end() || !entry->is_array()) continue;
    const std::size_t count = std::min(key_count, entry->size());
    for (std::size_t j = 0; j < count; ++j) values[j] = coerce_threshold((*entry)[j], values[j]);
  }
  return merged;
}

Json serialize_inference_thresholds(const recorder::KeybindList& inference_keybinds, const ThresholdMap& thresholds) {
  Json out = Json::object();
  for (const recorder::KeybindSection& section : inference_keybinds) {
    if (!models::v1::is_binary_section(section)) continue;
    const auto entry = thresholds.find(section.section_name);
    Json values = Json::array();
    for (std::size_t j = 0; j < section.keys.size(); ++j) {
      const bool known = entry != thresholds.end() && j < entry->second.size();
      values.push_back(recorder::round_to_6_decimals(coerce_threshold(known ? entry->second[j] : DEFAULT_THRESHOLD)));
    }
    out[section.section_name] = std::move(values);
  }
  return out;
}

}  // namespace ldv::inference
