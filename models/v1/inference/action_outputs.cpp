#include "models/v1/inference/action_outputs.h"

#include <ATen/ATen.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "game_input/motion_scales.h"
#include "recorder/action_codec.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {

namespace {

using recorder::round_to_6_decimals;

// One frame's values of an output: leading axes beyond the head's own rank (the batch and time
// axes of forward_last_step, each of length 1 here) are dropped by taking element 0.
std::vector<double> frame_values(const at::Tensor& tensor, std::int64_t rank) {
  at::Tensor values = tensor.detach();
  while (values.dim() > rank) values = values.select(0, 0);
  values = values.to(at::kCPU, at::kDouble).contiguous().reshape({-1});
  const double* data = values.data_ptr<double>();
  return std::vector<double>(data, data + values.numel());
}

double first_value(const at::Tensor& tensor, const std::string& section) {
  const std::vector<double> values = frame_values(tensor, 0);
  if (values.empty()) throw ValueError("Model output for section " + section + " holds no move logit.");
  return values.front();
}

std::pair<double, double> delta_pair(const at::Tensor& tensor, const std::string& section) {
  const std::vector<double> values = frame_values(tensor, 1);
  if (values.size() < 2) throw ValueError("Model output for section " + section + " holds no 2-D delta.");
  return {values[0], values[1]};
}

double sigmoid(double logit) { return 1.0 / (1.0 + std::exp(-logit)); }

// Comparing logits avoids a sigmoid per key and keeps 0 and 1 exact: 0 presses always, 1 never.
double logit_threshold(double probability) {
  if (probability <= 0.0) return -std::numeric_limits<double>::infinity();
  if (probability >= 1.0) return std::numeric_limits<double>::infinity();
  return std::log(probability / (1.0 - probability));
}

std::string key_label(const recorder::KeyBinding& key, std::size_t position) {
  std::string name = trim(key.name);
  return name.empty() ? "Key " + std::to_string(position) : name;
}

const SectionOutputs& section_outputs(const PolicyOutputs& outputs, const std::string& name) {
  if (!outputs.contains(name)) throw ValueError("Model output is missing section " + quoted_literal(name) + ".");
  return outputs.at(name);
}

enum class AnalogLayout { mouse, stick };

// The analog kind of a section without logits; its delta output must be there.
AnalogLayout analog_layout(const recorder::KeybindSection& section, const SectionOutputs& out,
                           const char* unsupported_prefix) {
  const std::string name = quoted_literal(section.section_name);
  if (recorder::is_mouse_delta_keybind(section)) {
    if (!out.delta.defined()) throw ValueError("Mouse section " + name + " must output normalized delta regression.");
    return AnalogLayout::mouse;
  }
  if (recorder::is_stick_delta_keybind(section)) {
    if (!out.delta.defined()) throw ValueError("Stick section " + name + " must output stick delta regression.");
    return AnalogLayout::stick;
  }
  throw ValueError(unsupported_prefix + name + ".");
}

Json binary_token(const recorder::KeybindSection& section, const SectionOutputs& out, double threshold,
                  const BinaryThresholds& thresholds) {
  const std::vector<double> logits = frame_values(out.logits, 1);
  const auto entry = thresholds.find(section.section_name);
  Json values = Json::array();
  for (std::size_t j = 0; j < logits.size(); ++j) {
    double probability = threshold;
    if (entry != thresholds.end() && j < entry->second.size()) probability = entry->second[j];
    probability = sanitize_threshold(probability, threshold);
    values.push_back(logits[j] >= logit_threshold(probability) ? 1 : 0);
  }
  return values;
}

// Thresholds from a document: positions keep their place, values that are not numbers become NaN
// so that they fall back to the call's threshold like any other unusable value.
BinaryThresholds thresholds_from_json(const Json& thresholds) {
  BinaryThresholds out;
  if (!thresholds.is_object()) return out;
  for (const auto& [section, values] : thresholds.items()) {
    if (!values.is_array()) continue;
    std::vector<double> row;
    row.reserve(values.size());
    for (const Json& value : values) {
      row.push_back(value.is_number() ? value.get<double>() : std::numeric_limits<double>::quiet_NaN());
    }
    out[section] = std::move(row);
  }
  return out;
}

Json move_scores(const SectionOutputs& out, const std::string& section) {
  const double logit = first_value(out.move_logit, section);
  return {{"logit", round_to_6_decimals(logit)}, {"prob", round_to_6_decimals(sigmoid(logit))}};
}

}  // namespace

Json outputs_to_action_token(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds, double threshold,
                             const BinaryThresholds& thresholds, const MouseNormScales& scales) {
  const double move_threshold = sanitize_threshold(threshold, DEFAULT_BINARY_THRESHOLD);
  Json token = Json::object();
  for (const recorder::KeybindSection& section : keybinds) {
    const std::string& name = section.section_name;
    const SectionOutputs& out = section_outputs(outputs, name);
    if (out.logits.defined()) {
      token[name] = binary_token(section, out, threshold, thresholds);
      continue;
    }
    const AnalogLayout layout = analog_layout(section, out, "Unsupported analog section layout for ");
    const bool moving = !out.move_logit.defined() ||
                        !(sigmoid(first_value(out.move_logit, quoted_literal(name))) < move_threshold);
    if (layout == AnalogLayout::mouse) {
      input::MouseDelta pixels;
      if (moving) {
        const auto [nx, ny] = delta_pair(out.delta, quoted_literal(name));
        pixels = input::denormalize_mouse_delta(input::clamp_normalized_mouse_value(nx),
                                                input::clamp_normalized_mouse_value(ny), scales.x, scales.y);
      }
      token[name] = {{"dx", pixels.dx}, {"dy", pixels.dy}};
    } else {
      double stick_x = 0.0;
      double stick_y = 0.0;
      if (moving) {
        const auto [sx, sy] = delta_pair(out.delta, quoted_literal(name));
        stick_x = round_to_6_decimals(input::clamp_stick_value(sx));
        stick_y = round_to_6_decimals(input::clamp_stick_value(sy));
      }
      token[name] = {{"stick_x", stick_x}, {"stick_y", stick_y}};
    }
  }
  return token;
}

Json outputs_to_action_token(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds, double threshold,
                             const Json& thresholds, double mouse_norm_abs_max_x, double mouse_norm_abs_max_y) {
  return outputs_to_action_token(outputs, keybinds, threshold, thresholds_from_json(thresholds),
                                 MouseNormScales{mouse_norm_abs_max_x, mouse_norm_abs_max_y});
}

Json outputs_to_prediction_scores(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds,
                                  double mouse_norm_abs_max_x, double mouse_norm_abs_max_y) {
  return outputs_to_prediction_scores(outputs, keybinds, MouseNormScales{mouse_norm_abs_max_x, mouse_norm_abs_max_y});
}

Json outputs_to_prediction_scores(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds,
                                  const MouseNormScales& scales) {
  Json scores = Json::object();
  for (const recorder::KeybindSection& section : keybinds) {
    const std::string& name = section.section_name;
    const SectionOutputs& out = section_outputs(outputs, name);
    if (out.logits.defined()) {
      const std::vector<double> logits = frame_values(out.logits, 1);
      Json keys = Json::array();
      for (std::size_t j = 0; j < logits.size(); ++j) {
        const std::string key_name = j < section.keys.size() ? key_label(section.keys[j], j + 1)
                                                             : "Key " + std::to_string(j + 1);
        keys.push_back({{"name", key_name},
                        {"logit", round_to_6_decimals(logits[j])},
                        {"prob", round_to_6_decimals(sigmoid(logits[j]))}});
      }
      scores[name] = std::move(keys);
      continue;
    }
    const AnalogLayout layout = analog_layout(section, out, "Unsupported output layout for section ");
    const auto [raw_x, raw_y] = delta_pair(out.delta, quoted_literal(name));
    Json entry = Json::object();
    if (layout == AnalogLayout::mouse) {
      const double nx = input::clamp_normalized_mouse_value(raw_x);
      const double ny = input::clamp_normalized_mouse_value(raw_y);
      const input::MouseDelta pixels = input::denormalize_mouse_delta(nx, ny, scales.x, scales.y);
      entry["delta"] = {{"nx", round_to_6_decimals(nx)},
                        {"ny", round_to_6_decimals(ny)},
                        {"dx", pixels.dx},
                        {"dy", pixels.dy}};
    } else {
      entry["delta"] = {{"stick_x", round_to_6_decimals(input::clamp_stick_value(raw_x))},
                        {"stick_y", round_to_6_decimals(input::clamp_stick_value(raw_y))}};
    }
    if (out.move_logit.defined()) entry["move"] = move_scores(out, quoted_literal(name));
    scores[name] = std::move(entry);
  }
  return scores;
}

}  // namespace ldv::models::v1
