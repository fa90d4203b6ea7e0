#include "recorder/dataset_quality/quality_config.h"

#include <cmath>
#include <string>

#include "common/errors.h"

namespace ldv::recorder::quality {
namespace {

double real_field(const Json& value, const char* name) {
  if (!value.is_number() && !value.is_boolean()) {
    throw TypeError(std::string("Quality setting ") + name + " must be a number, got " + quoted_literal(value) + ".");
  }
  return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

std::int64_t integer_field(const Json& value, const char* name) {
  if (value.is_number_integer() || value.is_boolean()) {
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<std::int64_t>();
  }
  const double real = real_field(value, name);
  if (!std::isfinite(real)) {
    throw TypeError(std::string("Quality setting ") + name + " must be a number, got " + quoted_literal(value) + ".");
  }
  return static_cast<std::int64_t>(std::trunc(real));
}

}  // namespace

DatasetQualityConfig DatasetQualityConfig::from_mapping(const Json& mapping) {
  DatasetQualityConfig config;
  if (!mapping.is_object()) return config;
  auto real = [&](const char* name, double& field) {
    if (auto it = mapping.find(name); it != mapping.end()) field = real_field(*it, name);
  };
  auto integer = [&](const char* name, std::int64_t& field) {
    if (auto it = mapping.find(name); it != mapping.end()) field = integer_field(*it, name);
  };
  real("policy_fps", config.policy_fps);
  real("target_noop_fraction", config.target_noop_fraction);
  real("idle_anchor_interval_s", config.idle_anchor_interval_s);
  real("active_max_fps", config.active_max_fps);
  integer("pre_roll_frames", config.pre_roll_frames);
  integer("post_roll_frames", config.post_roll_frames);
  real("visual_change_threshold", config.visual_change_threshold);
  real("max_sample_weight", config.max_sample_weight);
  integer("motion_direction_sectors", config.motion_direction_sectors);
  integer("motion_magnitude_bucket_size", config.motion_magnitude_bucket_size);
  real("active_weight_min", config.active_weight_min);
  real("active_weight_max", config.active_weight_max);
  real("noop_weight_min", config.noop_weight_min);
  real("noop_weight_max", config.noop_weight_max);
  return config;
}

Json DatasetQualityConfig::to_json() const {
  Json out = Json::object();
  out["policy_fps"] = policy_fps;
  out["target_noop_fraction"] = target_noop_fraction;
  out["idle_anchor_interval_s"] = idle_anchor_interval_s;
  out["active_max_fps"] = active_max_fps;
  out["pre_roll_frames"] = pre_roll_frames;
  out["post_roll_frames"] = post_roll_frames;
  out["visual_change_threshold"] = visual_change_threshold;
  out["max_sample_weight"] = max_sample_weight;
  out["motion_direction_sectors"] = motion_direction_sectors;
  out["motion_magnitude_bucket_size"] = motion_magnitude_bucket_size;
  out["active_weight_min"] = active_weight_min;
  out["active_weight_max"] = active_weight_max;
  out["noop_weight_min"] = noop_weight_min;
  out["noop_weight_max"] = noop_weight_max;
  return out;
}

}  // namespace ldv::recorder::quality
