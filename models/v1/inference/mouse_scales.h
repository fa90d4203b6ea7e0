#pragma once
// The mouse normalisation scales a saved model was trained with, and the per-frame mouse clamp a
// live run may carry. Predicted mouse deltas are normalised, so playing with other scales than
// training would turn every predicted motion into the wrong number of pixels.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/json.h"

namespace ldv::models::v1 {

// No extra per-frame clamp of mouse motion unless one is asked for.
inline constexpr std::optional<std::int64_t> DEFAULT_MAX_MOUSE_DELTA_PER_FRAME = std::nullopt;

// Pixels per frame that map to a normalised delta of 1, per axis.
struct MouseNormScales {
  double x = 400.0;
  double y = 400.0;
  bool operator==(const MouseNormScales&) const = default;
};

// The value when it is a positive finite number, else 400.0.
double sanitize_mouse_scale(double value);

// A positive limit stays; zero, negative or none means no clamp.
std::optional<std::int64_t> normalize_max_mouse_delta_per_frame(std::optional<std::int64_t> value);

// The configuration's model.mouse_norm_abs_max_x/_y when both are present (each falling back to
// 400.0 when not a positive finite number). Otherwise the largest positive scale per axis among
// the action_meta.json files of data.dataset_dirs (relative to `base_dir` unless absolute; at
// least 400.0; unreadable files are skipped), overridden per axis by a configured positive value.
MouseNormScales load_mouse_norm_scales(const Json& config, const std::filesystem::path& base_dir);

}  // namespace ldv::models::v1
