#include "models/v1/training/shards/motion_features.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "recorder/image/codec.h"
#include "recorder/metadata.h"
#include "recorder/image/resample.h"

namespace ldv::models::v1 {
namespace {

constexpr int SIZE = MOTION_STATS_SIZE;

double region_mean(const std::vector<float>& d, int row0, int row1, int col0, int col1) {
  double sum = 0.0;
  for (int y = row0; y < row1; ++y) {
    for (int x = col0; x < col1; ++x) sum += d[static_cast<std::size_t>(y) * SIZE + x];
  }
  return sum / static_cast<double>((row1 - row0) * (col1 - col0));
}

// Linear interpolation between order statistics, as NumPy's default quantile.
double quantile(std::vector<float> values, double q) {
  std::sort(values.begin(), values.end());
  const double pos = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(lo + 1, values.size() - 1);
  const double frac = pos - static_cast<double>(lo);
  return values[lo] + (values[hi] - values[lo]) * frac;
}

float finite_or_clamped(double value) {
  if (std::isnan(value)) return 0.0f;
  if (std::isinf(value)) return value > 0 ? 1.0f : -1.0f;
  return static_cast<float>(value);
}

}  // namespace

ImageStats image_stats(const image::Image& source) {
  const image::Image small = image::resize(image::to_rgb(source), SIZE, SIZE, image::Filter::Bilinear);
  ImageStats stats;
  stats.gray.resize(static_cast<std::size_t>(SIZE) * SIZE);
  double gray_sum = 0.0;
  double red_sum = 0.0;
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      const std::uint8_t* p = small.pixel(x, y);
      const float r = p[0] / 255.0f;
      const float g = p[1] / 255.0f;
      const float b = p[2] / 255.0f;
      const float gray = (r + g + b) / 3.0f;
      stats.gray[static_cast<std::size_t>(y) * SIZE + x] = gray;
      gray_sum += gray;
      red_sum += r - 0.5 * (g + b);
    }
  }
  const double count = static_cast<double>(SIZE) * SIZE;
  stats.brightness = gray_sum / count;
  stats.red_mean = red_sum / count;
  return stats;
}

MotionFeatures motion_features_from_stats(const ImageStats& previous, const ImageStats& current) {
  std::vector<float> d(current.gray.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::fabs(current.gray[i] - previous.gray[i]);
  constexpr int half = SIZE / 2;
  const double left = region_mean(d, 0, SIZE, 0, half);
  const double right = region_mean(d, 0, SIZE, half, SIZE);
  const double top = region_mean(d, 0, half, 0, SIZE);
  const double bottom = region_mean(d, half, SIZE, 0, SIZE);
  const double values[MOTION_FEATURE_DIM] = {
      region_mean(d, 0, SIZE, 0, SIZE),
      quantile(d, 0.9),
      region_mean(d, SIZE / 4, 3 * SIZE / 4, SIZE / 4, 3 * SIZE / 4),
      region_mean(d, 0, half, 0, half),
      region_mean(d, 0, half, half, SIZE),
      region_mean(d, half, SIZE, 0, half),
      region_mean(d, half, SIZE, half, SIZE),
      (right - left) / (right + left + 0.000001),
      (bottom - top) / (bottom + top + 0.000001),
      current.brightness - previous.brightness,
      current.red_mean - previous.red_mean,
  };
  MotionFeatures out{};
  for (int i = 0; i < MOTION_FEATURE_DIM; ++i) out[i] = finite_or_clamped(values[i]);
  return out;
}

MotionFeatures image_motion_features(const image::Image* previous, const image::Image& current) {
  if (previous == nullptr) return MotionFeatures{};
  return motion_features_from_stats(image_stats(*previous), image_stats(current));
}

std::optional<std::int64_t> sample_sequence_id(const Json& sample) {
  if (!sample.is_object() || !sample.contains("sequence_id")) return std::nullopt;
  const Json& value = sample.at("sequence_id");
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

double sample_time_value(const Json& sample) {
  if (!sample.is_object()) return 0.0;
  const char* key = sample.contains("time_since_prev_kept") ? "time_since_prev_kept" : "dt";
  if (!sample.contains(key)) return 0.0;
  const Json& value = sample.at(key);
  if (!value.is_number()) return 0.0;
  const double t = value.get<double>();
  return std::isfinite(t) ? t : 0.0;
}

bool same_temporal_context(const Json& previous, const Json& current, double max_gap) {
  const auto a = sample_sequence_id(previous);
  const auto b = sample_sequence_id(current);
  if (a && b && *a != *b) return false;
  if (std::isfinite(max_gap) && max_gap > 0.0 && sample_time_value(current) > max_gap) return false;
  return true;
}

std::vector<MotionFeatures> compute_visual_aux_arrays(const std::filesystem::path& dataset_dir,
                                                      const std::vector<const Json*>& samples, double max_gap) {
  std::vector<MotionFeatures> rows(samples.size(), MotionFeatures{});
  std::optional<ImageStats> previous_stats;
  const Json* previous_sample = nullptr;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Json& sample = *samples[i];
    const bool has_image = sample.is_object() && sample.contains("image") && sample.at("image").is_string() &&
                           !sample.at("image").get<std::string>().empty();
    if (!has_image) {
      previous_stats.reset();
      previous_sample = nullptr;
      continue;
    }
    ImageStats stats = image_stats(image::load_image(recorder::frame_file_path(dataset_dir, sample.at("image").get<std::string>())));
    if (previous_stats && same_temporal_context(*previous_sample, sample, max_gap)) {
      rows[i] = motion_features_from_stats(*previous_stats, stats);
    }
    previous_stats = std::move(stats);
    previous_sample = &sample;
  }
  return rows;
}

}  // namespace ldv::models::v1
