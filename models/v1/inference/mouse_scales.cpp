#include "models/v1/inference/mouse_scales.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "models/v1/inference/config_paths.h"

namespace ldv::models::v1 {

namespace {

constexpr double FALLBACK_SCALE = 400.0;
constexpr const char* SCALE_X = "mouse_norm_abs_max_x";
constexpr const char* SCALE_Y = "mouse_norm_abs_max_y";

std::optional<double> positive_finite(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number) || number <= 0.0) return std::nullopt;
  return number;
}

const Json* find_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A dataset's recorded scales; nothing when the file is missing, unreadable or not an object.
std::optional<Json> read_action_meta(const std::filesystem::path& dataset_dir) {
  try {
    Json meta = read_json_file(dataset_dir / "action_meta.json");
    if (meta.is_object()) return meta;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

double sanitize_mouse_scale(double value) {
  return std::isfinite(value) && value > 0.0 ? value : FALLBACK_SCALE;
}

std::optional<std::int64_t> normalize_max_mouse_delta_per_frame(std::optional<std::int64_t> value) {
  if (value && *value > 0) return value;
  return std::nullopt;
}

MouseNormScales load_mouse_norm_scales(const Json& config, const std::filesystem::path& base_dir) {
  const Json* model = find_member(config, "model");
  const Json* configured_x = model ? find_member(*model, SCALE_X) : nullptr;
  const Json* configured_y = model ? find_member(*model, SCALE_Y) : nullptr;
  if (configured_x && configured_y) {
    return {positive_finite(*configured_x).value_or(FALLBACK_SCALE),
            positive_finite(*configured_y).value_or(FALLBACK_SCALE)};
  }

  MouseNormScales observed;
  const Json* data = find_member(config, "data");
  const Json* dataset_dirs = data ? find_member(*data, "dataset_dirs") : nullptr;
  if (dataset_dirs && dataset_dirs->is_array()) {
    for (const Json& entry : *dataset_dirs) {
      if (!entry.is_string()) continue;
      const std::optional<Json> meta = read_action_meta(resolve_config_path(entry.get<std::string>(), base_dir));
      if (!meta) continue;
      if (const Json* x = find_member(*meta, SCALE_X)) observed.x = std::max(observed.x, positive_finite(*x).value_or(0.0));
      if (const Json* y = find_member(*meta, SCALE_Y)) observed.y = std::max(observed.y, positive_finite(*y).value_or(0.0));
    }
  }

  MouseNormScales out = observed;
  if (configured_x) out.x = positive_finite(*configured_x).value_or(observed.x);
  if (configured_y) out.y = positive_finite(*configured_y).value_or(observed.y);
  return out;
}

}  // namespace ldv::models::v1
