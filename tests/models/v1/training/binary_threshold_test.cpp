// Threshold calibration for binary keys: the chosen threshold under the rate and precision limits,
// the tie-breaking order, the degenerate classes, cleaning of bad probabilities and the stored
// statistics record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "models/v1/training/loop/binary_threshold.h"

namespace ldv::models::v1 {
namespace {

BinaryThresholdStats select(const std::vector<double>& probabilities, const std::vector<double>& targets,
                            double beta = 2.0, double factor = 2.0, double floor = 0.05, double min_precision = 0.05) {
  return select_binary_threshold(probabilities, targets, beta, factor, floor, min_precision);
}

TEST(SelectBinaryThreshold, PrefersTheCandidateWithTheLargerFbeta) {
  // 0.9 alone: precision 1, recall 0.5. From 0.8 down: precision 2/3, recall 1 and the larger F2.
  const auto stats = select({0.9, 0.8, 0.8, 0.1}, {1, 0, 1, 0});
  EXPECT_EQ(to_compact_json(stats.to_json("Jump")),
            R"({"threshold": 0.8, "precision": 0.666667, "recall": 1.0, "fbeta": 0.909091, "target_rate": 0.5, )"
            R"("predicted_rate": 0.75, "total_samples": 4, "positives": 2, "negatives": 2, "quality": "ok", )"
            R"("positive_median": 0.8, "positive_mean": 0.85, "negative_median": 0.1, "negative_mean": 0.45, )"
            R"("name": "Jump"})");
}

// 100 samples, 2 positives: one ranked first, the other tenth behind 8 negatives. With beta 3 the
// unconstrained best predicts the top 10 (10% of samples); the rate cap decides.
TEST(SelectBinaryThreshold, PredictedRateCap) {
  std::vector<double> probabilities;
  std::vector<double> targets;
  for (int i = 0; i < 100; ++i) {
    probabilities.push_back(0.99 - 0.005 * i);
    targets.push_back(i == 0 || i == 9 ? 1.0 : 0.0);
  }
  struct Case {
    double factor, floor;
    double threshold, predicted_rate;
  };
  const Case cases[] = {
      {2.0, 0.05, 0.99, 0.01},    // cap 0.02 x 2 + 0.05 = 9%: the tenth sample is out of reach
      {2.0, 0.06, 0.945, 0.10},   // cap 10%: the unconstrained best
      {-5.0, 0.09, 0.99, 0.01},   // a negative factor counts as 0
      {0.0, 0.0, 1.0, 0.0},       // cap 0: no candidate at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor << " floor " << c.floor);
    const auto stats = select(probabilities, targets, 3.0, c.factor, c.floor, 0.0);
    EXPECT_NEAR(stats.threshold, c.threshold, 1e-12);
    EXPECT_NEAR(stats.predicted_rate, c.predicted_rate, 1e-12);
    EXPECT_LE(stats.predicted_rate, std::min(1.0, 0.02 * std::max(0.0, c.factor) + c.floor) + 1e-12);
    EXPECT_DOUBLE_EQ(stats.target_rate, 0.02);
  }
  const auto none = select(probabilities, targets, 3.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(none.quality, "poor_separation");
  EXPECT_EQ(none.fbeta, 0.0);
  EXPECT_EQ(none.precision, 0.0);
  EXPECT_EQ(none.recall, 0.0);
}

TEST(SelectBinaryThreshold, MinimumPrecisionSkipsCandidates) {
  // Top sample negative: 0.9 has precision 0, 0.8 precision 1/2, 0.7 precision 2/3.
  const std::vector<double> probabilities = {0.9, 0.8, 0.7, 0.2};
  const std::vector<double> targets = {0, 1, 1, 0};
  EXPECT_DOUBLE_EQ(select(probabilities, targets, 1.0, 1.0, 1.0, 0.0).threshold, 0.7);
  // Precision 0.6 leaves only 0.7: same answer; 0.7 leaves none.
  EXPECT_DOUBLE_EQ(select(probabilities, targets, 1.0, 1.0, 1.0, 0.6).threshold, 0.7);
  const auto none = select(probabilities, targets, 1.0, 1.0, 1.0, 0.7);
  EXPECT_EQ(none.quality, "poor_separation");
  EXPECT_EQ(none.threshold, 1.0);
  // A minimum above 1 is clamped to 1: still reachable by a perfect candidate.
  EXPECT_DOUBLE_EQ(select({0.9, 0.1}, {1, 0}, 1.0, 1.0, 1.0, 5.0).threshold, 0.9);
}

TEST(SelectBinaryThreshold, EqualFbetaPrefersTheLargerRecall) {
  // With beta 1, 0.9 (precision 1, recall 0.5) and 0.6 (precision 0.5, recall 1) tie on F exactly.
  const auto stats = select({0.9, 0.8, 0.7, 0.6}, {1, 0, 0, 1}, 1.0, 1.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(stats.threshold, 0.6);
  EXPECT_DOUBLE_EQ(stats.recall, 1.0);
  EXPECT_DOUBLE_EQ(stats.precision, 0.5);
}

TEST(SelectBinaryThreshold, ThresholdIsClampedToTheMinimum) {
  const auto stats = select({0.0002, 0.0001, 0.00005}, {1, 1, 0}, 2.0, 1.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(stats.threshold, MIN_BINARY_THRESHOLD);
  EXPECT_DOUBLE_EQ(stats.recall, 1.0);
  EXPECT_DOUBLE_EQ(stats.precision, 1.0);
}

TEST(SelectBinaryThreshold, DegenerateClasses) {
  const auto never = select({0.3, 0.2, 0.1}, {0, 0, 0});
  EXPECT_EQ(to_compact_json(never.to_json("Key 1")),
            R"({"threshold": 1.0, "precision": 1.0, "recall": 1.0, "fbeta": 1.0, "target_rate": 0.0, )"
            R"("predicted_rate": 0.0, "total_samples": 3, "positives": 0, "negatives": 3, "quality": "no_positives", )"
            R"("negative_median": 0.2, "negative_mean": 0.2, "name": "Key 1"})");

  const auto always = select({0.6, 0.9}, {1, 1});
  EXPECT_EQ(to_compact_json(always.to_json("Fire")),
            R"({"threshold": 0.001, "precision": 1.0, "recall": 1.0, "fbeta": 1.0, "target_rate": 1.0, )"
            R"("predicted_rate": 1.0, "total_samples": 2, "positives": 2, "negatives": 0, "quality": "no_negatives", )"
            R"("positive_median": 0.6, "positive_mean": 0.75, "name": "Fire"})");

  const auto empty = select({}, {});
  EXPECT_EQ(to_compact_json(empty.to_json("Fire")),
            R"({"threshold": 1.0, "precision": 1.0, "recall": 1.0, "fbeta": 1.0, "target_rate": 0.0, )"
            R"("predicted_rate": 0.0, "total_samples": 0, "positives": 0, "negatives": 0, "quality": "empty", )"
            R"("name": "Fire"})");
}

TEST(SelectBinaryThreshold, CleansNonFiniteAndOutOfRangeProbabilities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Cleaned: positives {1, 0.7}, negatives {0, 0, 0, 1}.
  const auto stats = select({nan, inf, -inf, 0.7, -3.0, 4.0}, {0, 1, 0, 1, 0, 0}, 2.0, 10.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(*stats.positive_median, 0.7);
  EXPECT_DOUBLE_EQ(*stats.positive_mean, 0.85);
  EXPECT_DOUBLE_EQ(*stats.negative_median, 0.0);  // lower median of {0, 0, 0, 1}
  EXPECT_DOUBLE_EQ(*stats.negative_mean, 0.25);
  EXPECT_DOUBLE_EQ(stats.threshold, 0.7);         // predicts {inf, 4.0, 0.7}: P 2/3, R 1
  EXPECT_DOUBLE_EQ(stats.predicted_rate, 0.5);
  EXPECT_TRUE(std::isfinite(stats.fbeta));
}

TEST(SelectBinaryThreshold, QualityRules) {
  struct Case {
    const char* what;
    std::vector<double> probabilities;
    std::vector<double> targets;
    double beta;
    const char* quality;
  };
  const Case cases[] = {
      {"separated", {0.9, 0.8, 0.2, 0.1}, {1, 1, 0, 0}, 1.0, "ok"},
      // Best candidate recalls 1 of 5 positives: recall below 0.25.
      {"low recall", {0.9, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, {1, 1, 1, 1, 1, 0, 0}, 0.000001, "poor_separation"},
      // Perfect split by the threshold but medians and means of the classes within 0.01.
      {"overlapping", {0.505, 0.504, 0.5, 0.499}, {1, 1, 0, 0}, 1.0, "poor_separation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(select(c.probabilities, c.targets, c.beta, 10.0, 1.0, 0.0).quality, c.quality);
  }
}

TEST(SelectBinaryThreshold, SizeMismatch) {
  try {
    select({0.1, 0.2, 0.3}, {1, 0});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Expected probabilities and targets to have the same size, got 3 and 2.");
  }
}

TEST(SelectBinaryThreshold, ManyTiedValuesStayFast) {
  // Half a million samples over few distinct values: one sort, one sweep.
  std::vector<double> probabilities;
  std::vector<double> targets;
  for (int i = 0; i < 500000; ++i) {
    probabilities.push_back((i % 100) / 100.0);
    targets.push_back(i % 100 >= 90 ? 1.0 : 0.0);
  }
  const auto stats = select(probabilities, targets, 2.0, 2.0, 0.05, 0.05);
  EXPECT_DOUBLE_EQ(stats.threshold, 0.9);
  EXPECT_EQ(stats.quality, "ok");
}

TEST(ApplyBinaryThresholdCalibration, ReplacesOnlyTheCalibrationKeys) {
  BinaryThresholdCalibration calibration;
  calibration.sections.push_back({"buttons", {"Jump", "Key 2"},
                                  {select({0.9, 0.8, 0.8, 0.1}, {1, 0, 1, 0}), select({0.2}, {0})}});
  const Json raw = parse_json(R"({"model_version": "v1", "inference": {"binary_thresholds": {"old": [0.5]},)"
                              R"( "fps": 30}, "training": {}})");
  const Json out = apply_binary_threshold_calibration(raw, calibration);
  EXPECT_EQ(raw["inference"]["binary_thresholds"], parse_json(R"({"old": [0.5]})"));  // the input is untouched
  EXPECT_EQ(to_compact_json(out["inference"]["binary_thresholds"]), R"({"buttons": [0.8, 1.0]})");
  EXPECT_EQ(out["inference"]["fps"], 30);
  EXPECT_EQ(out["inference"]["binary_threshold_stats"]["buttons"][1]["name"], "Key 2");
  EXPECT_EQ(out["inference"]["binary_threshold_stats"]["buttons"][1]["quality"], "no_positives");
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_version", "inference", "training"}));

  const Json fresh = apply_binary_threshold_calibration(parse_json(R"({"inference": null})"), {});
  EXPECT_EQ(to_compact_json(fresh),
            R"({"inference": {"binary_thresholds": {}, "binary_threshold_stats": {}}})");
  EXPECT_THROW(apply_binary_threshold_calibration(Json::array(), calibration), TypeError);
}

}  // namespace
}  // namespace ldv::models::v1
