// Motion statistics between two frames: region geometry, the 0.9 quantile, non-finite handling,
// and when two samples count as one temporal context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/v1/training/shards/motion_features.h"

namespace ldv::models::v1 {
namespace {

constexpr int N = MOTION_STATS_SIZE;

ImageStats flat_stats(float gray) {
  ImageStats s;
  s.gray.assign(static_cast<std::size_t>(N) * N, gray);
  return s;
}

TEST(MotionFeatures, RegionsAndBalancesOfAChangedQuadrant) {
  ImageStats previous = flat_stats(0.0f);
  ImageStats current = flat_stats(0.0f);
  // Only the top-right quadrant changes, by 0.8.
  for (int y = 0; y < N / 2; ++y) {
    for (int x = N / 2; x < N; ++x) current.gray[static_cast<std::size_t>(y) * N + x] = 0.8f;
  }
  current.brightness = 0.2;
  current.red_mean = -0.1;
  const auto f = motion_features_from_stats(previous, current);
  EXPECT_NEAR(f[0], 0.2, 1e-6);     // global mean
  EXPECT_NEAR(f[1], 0.8, 1e-6);     // 25% of pixels changed, so the 0.9 quantile is 0.8
  EXPECT_NEAR(f[2], 0.2, 1e-6);     // centre holds a quarter of the changed quadrant
  EXPECT_NEAR(f[3], 0.0, 1e-6);
  EXPECT_NEAR(f[4], 0.8, 1e-6);
  EXPECT_NEAR(f[5], 0.0, 1e-6);
  EXPECT_NEAR(f[6], 0.0, 1e-6);
  EXPECT_NEAR(f[7], 1.0, 1e-5);     // all motion on the right
  EXPECT_NEAR(f[8], -1.0, 1e-5);    // all motion on top
  EXPECT_NEAR(f[9], 0.2, 1e-6);
  EXPECT_NEAR(f[10], -0.1, 1e-6);
}

TEST(MotionFeatures, QuantileInterpolatesBetweenOrderStatistics) {
  ImageStats previous = flat_stats(0.0f);
  ImageStats current = flat_stats(0.0f);
  // Values 0..9215 / 9215: the 0.9 quantile of a uniform ramp is 0.9 exactly.
  for (std::size_t i = 0; i < current.gray.size(); ++i) {
    current.gray[i] = static_cast<float>(static_cast<double>(i) / (current.gray.size() - 1));
  }
  EXPECT_NEAR(motion_features_from_stats(previous, current)[1], 0.9, 1e-6);
}

TEST(MotionFeatures, NonFiniteValuesAreReplaced) {
  ImageStats previous = flat_stats(0.0f);
  ImageStats current = flat_stats(0.0f);
  current.brightness = std::numeric_limits<double>::infinity();
  current.red_mean = -std::numeric_limits<double>::infinity();
  previous.gray[0] = std::numeric_limits<float>::quiet_NaN();
  const auto f = motion_features_from_stats(previous, current);
  EXPECT_EQ(f[0], 0.0f);  // NaN mean
  EXPECT_EQ(f[9], 1.0f);
  EXPECT_EQ(f[10], -1.0f);
}

TEST(MotionFeatures, ImageStatsOfAFlatColour) {
  image::Image frame(40, 30, image::PixelMode::Rgb);
  for (std::size_t b = 0; b < frame.byte_size(); b += 3) {
    frame.data()[b] = 255;
    frame.data()[b + 1] = 0;
    frame.data()[b + 2] = 51;
  }
  const auto stats = image_stats(frame);
  EXPECT_EQ(stats.gray.size(), static_cast<std::size_t>(N * N));
  EXPECT_NEAR(stats.brightness, (1.0 + 0.2) / 3.0, 1e-6);
  EXPECT_NEAR(stats.red_mean, 1.0 - 0.5 * 0.2, 1e-6);
  EXPECT_EQ(image_motion_features(nullptr, frame), MotionFeatures{});
}

TEST(SameTemporalContext, SequencesAndGaps) {
  const struct {
    const char* previous;
    const char* current;
    double max_gap;
    bool same;
  } cases[] = {
      {R"({"sequence_id": 1})", R"({"sequence_id": 2})", 0.5, false},
      {R"({"sequence_id": 1})", R"({"sequence_id": 1, "time_since_prev_kept": 0.6})", 0.5, false},
      {R"({"sequence_id": 1})", R"({"sequence_id": 1, "time_since_prev_kept": 0.6})", 0.0, true},
      {R"({"sequence_id": "1"})", R"({"sequence_id": 2, "dt": 0.4})", 0.5, true},  // text id is no id
      {R"({})", R"({"dt": 0.7})", 0.5, false},                                      // dt is the fallback time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " -> " + c.current);
    EXPECT_EQ(same_temporal_context(parse_json(c.previous), parse_json(c.current), c.max_gap), c.same);
  }
}

}  // namespace
}  // namespace ldv::models::v1
