#include "models/v1/evaluation/evaluation_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "common/text.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {
namespace {

const Json* section_value(const Json& token, const std::string& section) {
  if (!token.is_object()) return nullptr;
  const auto found = token.find(section);
  if (found == token.end() || found->is_null()) return nullptr;
  return &*found;
}

double number_or_zero(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0.0;
  const double value = found->get<double>();
  return std::isfinite(value) ? value : 0.0;
}

bool has_any(const Json& object, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

Json ratio(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) return nullptr;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

Json ratio(double numerator, std::int64_t denominator) {
  if (denominator <= 0) return nullptr;
  return numerator / static_cast<double>(denominator);
}

std::string display_key_name(const recorder::KeybindSection& section, std::size_t j) {
  const std::string name = j < section.keys.size() ? trim(section.keys[j].name) : std::string();
  return name.empty() ? "Key " + std::to_string(j + 1) : name;
}

bool is_analog(const recorder::KeybindSection& section) {
  return recorder::is_mouse_delta_keybind(section) || recorder::is_stick_delta_keybind(section);
}

struct KeyCounts {
  std::int64_t tp = 0, fp = 0, fn = 0, tn = 0;
  void add(bool recorded, bool predicted) {
    if (recorded && predicted) ++tp;
    else if (predicted) ++fp;
    else if (recorded) ++fn;
    else ++tn;
  }
};

Json f1_of(const KeyCounts& c) { return ratio(2 * c.tp, 2 * c.tp + c.fp + c.fn); }

struct AnalogCounts {
  KeyCounts move;
  double abs_x = 0.0, abs_y = 0.0;
  double abs_moving = 0.0;
  std::int64_t moving_frames = 0;
  std::int64_t direction_frames = 0, direction_agree = 0;
};

// One timeline row: '1' where `on` holds for the recorded (or predicted) token of a pair.
std::string timeline_row_bits(const std::vector<EvaluationPair>& pairs, std::size_t first,
                                           std::size_t count, const std::function<bool(const Json&)>& on,
                                           bool recorded) {
  std::string bits;
  bits.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    bits.push_back(on(recorded ? pairs[i].recorded : pairs[i].predicted) ? '1' : '0');
  }
  return bits;
}

Json build_timeline(const std::vector<EvaluationPair>& pairs, const recorder::KeybindList& keybinds,
                    const ReportOptions& options) {
  Json timeline = {{"dataset", nullptr}, {"first_frame", nullptr}, {"last_frame", nullptr}, {"frames", 0},
                   {"frame_indices", Json::array()}, {"rows", Json::array()}};
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, options.timeline_frames));
  if (pairs.empty() || length == 0) return timeline;

  // The most active stretch: a sliding count of recorded non-idle frames within one dataset.
  std::vector<int> active(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    active[i] = is_noop_token(pairs[i].recorded, keybinds, options.mouse_scales) ? 0 : 1;
  }
  std::size_t best_first = 0, best_count = 0;
  long best_activity = -1;
  std::size_t segment = 0;
  while (segment < pairs.size()) {
    std::size_t end = segment;
    while (end < pairs.size() && pairs[end].dataset == pairs[segment].dataset) ++end;
    const std::size_t count = std::min(length, end - segment);
    long sum = 0;
    for (std::size_t i = segment; i < segment + count; ++i) sum += active[i];
    for (std::size_t first = segment;; ++first) {
      if (sum > best_activity) {
        best_activity = sum;
        best_first = first;
        best_count = count;
      }
      if (first + count >= end) break;
      sum += active[first + count] - active[first];
    }
    segment = end;
  }

  timeline["dataset"] = pairs[best_first].dataset;
  timeline["first_frame"] = pairs[best_first].frame;
  timeline["last_frame"] = pairs[best_first + best_count - 1].frame;
  timeline["frames"] = best_count;
  // Windows that may not serve as targets (gaps in a recording) are skipped, so the frame indices
  // of a stretch need not be consecutive.
  Json indices = Json::array();
  for (std::size_t i = best_first; i < best_first + best_count; ++i) indices.push_back(pairs[i].frame);
  timeline["frame_indices"] = std::move(indices);
  Json rows = Json::array();
  for (const auto& section : keybinds) {
    const std::string& name = section.section_name;
    if (is_analog(section)) {
      const auto moving = [&](const Json& token) { return analog_value(token, section, options.mouse_scales).moving(); };
      rows.push_back({{"section", name},
                      {"key", display_key_name(section, 0)},
                      {"recorded", timeline_row_bits(pairs, best_first, best_count, moving, true)},
                      {"predicted", timeline_row_bits(pairs, best_first, best_count, moving, false)}});
      continue;
    }
    for (std::size_t j = 0; j < section.keys.size(); ++j) {
      const auto on = [&](const Json& token) { return key_on(token, name, j); };
      rows.push_back({{"section", name},
                      {"key", display_key_name(section, j)},
                      {"recorded", timeline_row_bits(pairs, best_first, best_count, on, true)},
                      {"predicted", timeline_row_bits(pairs, best_first, best_count, on, false)}});
    }
  }
  timeline["rows"] = std::move(rows);
  return timeline;
}

std::string fixed(const Json& value, int decimals) {
  if (!value.is_number()) return "n/a";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value.get<double>());
  return buffer;
}

std::string pad(std::string text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

AnalogValue analog_value(const Json& token, const recorder::KeybindSection& section, const MouseNormScales& scales) {
  const Json* value = section_value(token, section.section_name);
  if (!value || !value->is_object()) return {};
  if (recorder::is_mouse_delta_keybind(section)) {
    if (has_any(*value, {"dx", "dy", "dx_raw", "dy_raw"})) {
      const double dx = value->contains("dx") ? number_or_zero(*value, "dx") : number_or_zero(*value, "dx_raw");
      const double dy = value->contains("dy") ? number_or_zero(*value, "dy") : number_or_zero(*value, "dy_raw");
      return {dx, dy};
    }
    return {number_or_zero(*value, "nx") * scales.x, number_or_zero(*value, "ny") * scales.y};
  }
  if (recorder::is_stick_delta_keybind(section)) {
    if (has_any(*value, {"stick_x", "stick_y"})) {
      return {number_or_zero(*value, "stick_x"), number_or_zero(*value, "stick_y")};
    }
    return {number_or_zero(*value, "x"), number_or_zero(*value, "y")};
  }
  return {};
}

bool key_on(const Json& token, const std::string& section, std::size_t j) {
  const Json* value = section_value(token, section);
  if (!value || !value->is_array() || j >= value->size()) return false;
  const Json& element = (*value)[j];
  if (element.is_boolean()) return element.get<bool>();
  return element.is_number() && static_cast<std::int64_t>(element.get<double>()) == 1;
}

bool is_noop_token(const Json& token, const recorder::KeybindList& keybinds, const MouseNormScales& scales) {
  for (const auto& section : keybinds) {
    if (is_analog(section)) {
      if (analog_value(token, section, scales).moving()) return false;
      continue;
    }
    for (std::size_t j = 0; j < section.keys.size(); ++j) {
      if (key_on(token, section.section_name, j)) return false;
    }
  }
  return true;
}

Json compute_evaluation_report(const std::vector<EvaluationPair>& pairs, const recorder::KeybindList& keybinds,
                               const BinaryThresholds& thresholds, const ReportOptions& options) {
  const auto frames = static_cast<std::int64_t>(pairs.size());
  Json report = Json::object();
  report["frames"] = frames;

  // Binary keys.
  Json keys = Json::array();
  KeyCounts total;
  double f1_sum = 0.0;
  std::int64_t f1_keys = 0;
  for (const auto& section : keybinds) {
    if (is_analog(section)) continue;
    const auto found = thresholds.find(section.section_name);
    for (std::size_t j = 0; j < section.keys.size(); ++j) {
      KeyCounts c;
      for (const auto& pair : pairs) {
        c.add(key_on(pair.recorded, section.section_name, j), key_on(pair.predicted, section.section_name, j));
      }
      total.tp += c.tp;
      total.fp += c.fp;
      total.fn += c.fn;
      total.tn += c.tn;
      const Json f1 = f1_of(c);
      if (f1.is_number()) {
        f1_sum += f1.get<double>();
        ++f1_keys;
      }
      Json threshold = DEFAULT_BINARY_THRESHOLD;
      if (found != thresholds.end() && j < found->second.size()) threshold = found->second[j];
      keys.push_back({{"section", section.section_name},
                      {"key", display_key_name(section, j)},
                      {"type", std::string(recorder::key_type_name(section.keys[j].type))},
                      {"threshold", threshold},
                      {"tp", c.tp},
                      {"fp", c.fp},
                      {"fn", c.fn},
                      {"tn", c.tn},
                      {"support", c.tp + c.fn},
                      {"predicted", c.tp + c.fp},
                      {"precision", ratio(c.tp, c.tp + c.fp)},
                      {"recall", ratio(c.tp, c.tp + c.fn)},
                      {"f1", f1}});
    }
  }
  report["binary"] = {{"keys", keys.size()},
                      {"micro_f1", f1_of(total)},
                      {"macro_f1", f1_keys > 0 ? Json(f1_sum / static_cast<double>(f1_keys)) : Json(nullptr)}};
  report["keys"] = std::move(keys);

  // Idle frames.
  std::int64_t recorded_noop = 0, predicted_noop = 0, agree = 0;
  for (const auto& pair : pairs) {
    const bool r = is_noop_token(pair.recorded, keybinds, options.mouse_scales);
    const bool p = is_noop_token(pair.predicted, keybinds, options.mouse_scales);
    recorded_noop += r ? 1 : 0;
    predicted_noop += p ? 1 : 0;
    agree += r == p ? 1 : 0;
  }
  report["noop"] = {{"recorded", recorded_noop},
                    {"predicted", predicted_noop},
                    {"recorded_rate", ratio(recorded_noop, frames)},
                    {"predicted_rate", ratio(predicted_noop, frames)},
                    {"agreement", ratio(agree, frames)}};

  // Analog sections.
  Json analog = Json::array();
  for (const auto& section : keybinds) {
    if (!is_analog(section)) continue;
    const bool mouse = recorder::is_mouse_delta_keybind(section);
    AnalogCounts c;
    for (const auto& pair : pairs) {
      const AnalogValue r = analog_value(pair.recorded, section, options.mouse_scales);
      const AnalogValue p = analog_value(pair.predicted, section, options.mouse_scales);
      c.move.add(r.moving(), p.moving());
      const double ex = std::abs(p.x - r.x);
      const double ey = std::abs(p.y - r.y);
      c.abs_x += ex;
      c.abs_y += ey;
      if (r.moving()) {
        c.abs_moving += (ex + ey) / 2.0;
        ++c.moving_frames;
      }
      // Directions agree when the predicted motion points within 90 degrees of the recorded one.
      if (r.moving() && p.moving()) {
        ++c.direction_frames;
        if (r.x * p.x + r.y * p.y > 0.0) ++c.direction_agree;
      }
    }
    const Json mae_x = ratio(c.abs_x, frames);
    const Json mae_y = ratio(c.abs_y, frames);
    analog.push_back({{"section", section.section_name},
                      {"type", mouse ? "mouse_delta" : "stick_delta"},
                      {"unit", mouse ? "px" : "stick"},
                      {"recorded_moving", c.move.tp + c.move.fn},
                      {"predicted_moving", c.move.tp + c.move.fp},
                      {"move_precision", ratio(c.move.tp, c.move.tp + c.move.fp)},
                      {"move_recall", ratio(c.move.tp, c.move.tp + c.move.fn)},
                      {"mae_x", mae_x},
                      {"mae_y", mae_y},
                      {"mae", ratio(c.abs_x + c.abs_y, 2 * frames)},
                      {"mae_moving", ratio(c.abs_moving, c.moving_frames)},
                      {"direction_frames", c.direction_frames},
                      {"direction_agreement", ratio(c.direction_agree, c.direction_frames)}});
  }
  report["analog"] = std::move(analog);
  report["timeline"] = build_timeline(pairs, keybinds, options);
  return report;
}

std::string report_to_json(const Json& report) { return to_pretty_json(report); }

std::string report_to_text(const Json& report) {
  std::ostringstream out;
  const auto get = [](const Json& object, const char* key) -> Json {
    return object.is_object() && object.contains(key) ? object.at(key) : Json(nullptr);
  };
  out << "Frames evaluated: " << get(report, "frames").dump() << "\n";
  const Json keys = get(report, "keys");
  if (keys.is_array() && !keys.empty()) {
    out << "\n" << pad("Key", 28) << pad("Precision", 11, true) << pad("Recall", 9, true) << pad("F1", 8, true)
        << pad("Support", 10, true) << "\n";
    for (const Json& key : keys) {
      const std::string name = get(key, "section").get<std::string>() + "/" + get(key, "key").get<std::string>();
      out << pad(name, 28) << pad(fixed(get(key, "precision"), 3), 11, true) << pad(fixed(get(key, "recall"), 3), 9, true)
          << pad(fixed(get(key, "f1"), 3), 8, true) << pad(get(key, "support").dump(), 10, true) << "\n";
    }
    const Json binary = get(report, "binary");
    out << "Micro F1 " << fixed(get(binary, "micro_f1"), 3) << ", macro F1 " << fixed(get(binary, "macro_f1"), 3)
        << "\n";
  }
  const Json noop = get(report, "noop");
  out << "\nNo-op rate: recorded " << fixed(get(noop, "recorded_rate"), 3) << ", predicted "
      << fixed(get(noop, "predicted_rate"), 3) << "\n";
  const Json analog = get(report, "analog");
  if (analog.is_array()) {
    for (const Json& section : analog) {
      out << "Analog " << get(section, "section").get<std::string>() << ": MAE " << fixed(get(section, "mae"), 3) << " "
          << get(section, "unit").get<std::string>() << ", direction agreement "
          << fixed(get(section, "direction_agreement"), 3) << " over " << get(section, "direction_frames").dump()
          << " frames\n";
    }
  }
  return out.str();
}

}  // namespace ldv::models::v1
