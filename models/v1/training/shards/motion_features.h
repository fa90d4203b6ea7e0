#pragma once
// Eleven cheap frame-difference statistics that tell the policy how the picture moves; training
// reads them from the shards and live play recomputes them from live frames.
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.h"
#include "models/v1/training/shards/shard_constants.h"
#include "recorder/image/image.h"

namespace ldv::models::v1 {

inline constexpr int MOTION_STATS_SIZE = 96;

using MotionFeatures = std::array<float, MOTION_FEATURE_DIM>;

struct ImageStats {
  std::vector<float> gray;  // MOTION_STATS_SIZE x MOTION_STATS_SIZE, row-major, in [0, 1]
  double brightness = 0.0;
  double red_mean = 0.0;
};

ImageStats image_stats(const image::Image& image);
MotionFeatures motion_features_from_stats(const ImageStats& previous, const ImageStats& current);
// Zeros without a previous image.
MotionFeatures image_motion_features(const image::Image* previous, const image::Image& current);

// Per-sample values read loosely from metadata.json.
std::optional<std::int64_t> sample_sequence_id(const Json& sample);    // integer sequence_id only
double sample_time_value(const Json& sample);                          // time_since_prev_kept, else dt; 0.0 otherwise
bool same_temporal_context(const Json& previous, const Json& current, double max_gap);

// One row per sample; the walk starts with no previous frame. A frame that cannot be opened is a
// file error naming its path.
std::vector<MotionFeatures> compute_visual_aux_arrays(const std::filesystem::path& dataset_dir,
                                                      const std::vector<const Json*>& samples, double max_gap);

}  // namespace ldv::models::v1
