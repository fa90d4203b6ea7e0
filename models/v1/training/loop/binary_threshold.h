#pragma once
// Choosing one decision threshold per binary key for live play, from the network's probabilities
// and the recorded targets of a calibration pass.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"

namespace ldv::models::v1 {

inline constexpr double MIN_BINARY_THRESHOLD = 0.001;
inline constexpr double MAX_BINARY_THRESHOLD = 1.0;

// The outcome for one key. Values are kept unrounded; to_json gives the stored record.
struct BinaryThresholdStats {
  double threshold = MAX_BINARY_THRESHOLD;
  double precision = 1.0;
  double recall = 1.0;
  double fbeta = 1.0;
  double target_rate = 0.0;
  double predicted_rate = 0.0;
  std::int64_t total_samples = 0;
  std::int64_t positives = 0;
  std::int64_t negatives = 0;
  std::string quality = "empty";  // ok, poor_separation, no_positives, no_negatives, empty
  // Present when there are samples of that class.
  std::optional<double> positive_median;
  std::optional<double> positive_mean;
  std::optional<double> negative_median;
  std::optional<double> negative_mean;

  // The statistics record: reals rounded to 6 decimals, fixed key order, `name` last.
  Json to_json(const std::string& name) const;
};

// Picks the threshold with the best F-beta among those that keep the predicted rate within
// min(1, target rate x factor + floor) and the precision at least `min_precision`. Probabilities:
// NaN and -inf count as 0, +inf as 1, everything clamped to [0, 1]. A target counts as positive
// when >= 0.5. ValueError "Expected probabilities and targets to have the same size, got {a} and
// {b}." when the lengths differ. Sorts once: O(n log n).
BinaryThresholdStats select_binary_threshold(std::span<const double> probabilities, std::span<const double> targets,
                                             double beta, double rate_factor, double rate_floor,
                                             double min_precision);

// One binary section's calibrated keys, in keybind order.
struct BinarySectionCalibration {
  std::string section;
  std::vector<std::string> key_names;       // the key's trimmed name, or "Key {j+1}"
  std::vector<BinaryThresholdStats> stats;  // one per key
};

struct BinaryThresholdCalibration {
  std::vector<BinarySectionCalibration> sections;  // binary sections in keybind order

  // {section: [threshold per key]} with each record's rounded threshold.
  Json binary_thresholds() const;
  // {section: [record per key]}.
  Json binary_threshold_stats() const;
};

// A copy of the configuration object whose inference.binary_thresholds and
// inference.binary_threshold_stats are replaced by the calibration; other inference keys stay.
// TypeError "Training config must be a dict." when `raw` is not an object.
Json apply_binary_threshold_calibration(const Json& raw, const BinaryThresholdCalibration& calibration);

}  // namespace ldv::models::v1
