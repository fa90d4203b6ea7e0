#include "recorder/dataset_quality/action_signature.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "recorder/action_schema.h"
#include "recorder/dataset_quality/lenient_values.h"

namespace ldv::recorder::quality {
namespace {

// A motion component: finite numbers count as themselves, anything else (null, text, NaN) as 0.
double component(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return 0.0;
  double value = 0.0;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  }
  return std::isfinite(value) ? value : 0.0;
}

// The first pair of which either member is present, as (x, y).
std::optional<std::pair<double, double>> motion_of(const Json& value,
                                                   std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [x, y] : pairs) {
    if (value.contains(x) || value.contains(y)) return std::make_pair(component(value, x), component(value, y));
  }
  return std::nullopt;
}

std::int64_t at_least_one(std::int64_t value) { return std::max<std::int64_t>(1, value); }

[[noreturn]] void invalid_state(const std::string& section, const Json& element) {
  throw ValueError("Invalid state value " + quoted_literal(element) + " in section " + quoted_literal(std::string_view(section)) +
                   ": expected an integer.");
}

}  // namespace

std::int64_t motion_direction_sector(double x, double y, std::int64_t sectors) {
  const std::int64_t s = at_least_one(sectors);
  double angle = std::atan2(y, x);
  if (angle < 0.0) angle += 2.0 * std::numbers::pi;
  const auto d = static_cast<std::int64_t>(std::floor(angle / (2.0 * std::numbers::pi) * static_cast<double>(s)));
  return ((d % s) + s) % s;
}

ActionQualityInfo analyze_action(const Json& action, const KeybindList& keybinds, const DatasetQualityConfig& config) {
  std::set<std::string> atoms;
  const std::int64_t sectors = config.motion_direction_sectors;
  const std::int64_t buckets = at_least_one(config.motion_magnitude_bucket_size);
  if (action.is_object()) {
    for (const KeybindSection& section : keybinds) {
      auto it = action.find(section.section_name);
      if (it == action.end()) continue;
      const Json& value = *it;
      const std::string& name = section.section_name;
      if (is_mouse_delta_keybind(section)) {
        if (!value.is_object()) continue;
        auto motion = motion_of(value, {{"dx_raw", "dy_raw"}, {"dx", "dy"}, {"nx", "ny"}});
        if (!motion || (motion->first == 0.0 && motion->second == 0.0)) continue;
        const auto [x, y] = *motion;
        const auto magnitude =
            static_cast<std::int64_t>(std::floor(std::sqrt(x * x + y * y) / static_cast<double>(buckets)));
        atoms.insert("mouse:" + name + ":moved");
        atoms.insert("mouse:" + name + ":direction:" + std::to_string(motion_direction_sector(x, y, sectors)));
        atoms.insert("mouse:" + name + ":magnitude:" + std::to_string(magnitude));
      } else if (is_stick_delta_keybind(section)) {
        if (!value.is_object()) continue;
        auto position = motion_of(value, {{"stick_x", "stick_y"}, {"x", "y"}});
        if (!position || (position->first == 0.0 && position->second == 0.0)) continue;
        const auto [x, y] = *position;
        const double length = std::min(1.0, std::sqrt(x * x + y * y));
        const auto magnitude = std::min<std::int64_t>(
            buckets - 1, static_cast<std::int64_t>(std::floor(length * static_cast<double>(buckets))));
        atoms.insert("stick:" + name + ":moved");
        atoms.insert("stick:" + name + ":direction:" + std::to_string(motion_direction_sector(x, y, sectors)));
        atoms.insert("stick:" + name + ":magnitude:" + std::to_string(magnitude));
      } else {
        if (!value.is_array()) continue;
        for (std::size_t i = 0; i < value.size(); ++i) {
          const auto state = detail::lenient_integer(value[i]);
          if (!state) invalid_state(name, value[i]);
          if (*state == 1) atoms.insert("state:" + name + ":" + std::to_string(i));
        }
      }
    }
  }
  ActionQualityInfo info;
  info.atoms.assign(atoms.begin(), atoms.end());  // std::set<std::string> orders by bytes = code points
  info.is_noop = info.atoms.empty();
  info.signature = info.is_noop ? std::string(NOOP_SIGNATURE) : join(info.atoms, "|");
  return info;
}

}  // namespace ldv::recorder::quality
