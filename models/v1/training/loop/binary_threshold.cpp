#include "models/v1/training/loop/binary_threshold.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {
namespace {

double clean_probability(double p) {
  if (std::isnan(p)) return 0.0;
  if (std::isinf(p)) return p > 0 ? 1.0 : 0.0;
  return std::clamp(p, 0.0, 1.0);
}

// Lower median (the smaller middle value for an even count) and mean of an ascending list.
std::pair<double, double> median_and_mean(const std::vector<double>& ascending) {
  const double median = ascending[(ascending.size() - 1) / 2];
  const double sum = std::accumulate(ascending.begin(), ascending.end(), 0.0);
  return {median, sum / static_cast<double>(ascending.size())};
}

double fbeta_score(double precision, double recall, double beta2) {
  if (precision == 0.0 || recall == 0.0) return 0.0;
  return (1.0 + beta2) * precision * recall / std::max(1e-9, beta2 * precision + recall);
}

}  // namespace

Json BinaryThresholdStats::to_json(const std::string& name) const {
  Json out = Json::object();
  out["threshold"] = round_to(threshold, 6);
  out["precision"] = round_to(precision, 6);
  out["recall"] = round_to(recall, 6);
  out["fbeta"] = round_to(fbeta, 6);
  out["target_rate"] = round_to(target_rate, 6);
  out["predicted_rate"] = round_to(predicted_rate, 6);
  out["total_samples"] = total_samples;
  out["positives"] = positives;
  out["negatives"] = negatives;
  out["quality"] = quality;
  if (positive_median) out["positive_median"] = round_to(*positive_median, 6);
  if (positive_mean) out["positive_mean"] = round_to(*positive_mean, 6);
  if (negative_median) out["negative_median"] = round_to(*negative_median, 6);
  if (negative_mean) out["negative_mean"] = round_to(*negative_mean, 6);
  out["name"] = name;
  return out;
}

BinaryThresholdStats select_binary_threshold(std::span<const double> probabilities, std::span<const double> targets,
                                             double beta, double rate_factor, double rate_floor,
                                             double min_precision) {
  if (probabilities.size() != targets.size()) {
    throw ValueError("Expected probabilities and targets to have the same size, got " +
                     std::to_string(probabilities.size()) + " and " + std::to_string(targets.size()) + ".");
  }
  BinaryThresholdStats stats;
  const auto total = static_cast<std::int64_t>(probabilities.size());
  if (total == 0) return stats;  // the defaults are the "empty" record

  // (probability, positive) sorted from the highest probability down: the one sort of the call.
  std::vector<std::pair<double, bool>> samples;
  samples.reserve(probabilities.size());
  std::vector<double> positive_values;
  std::vector<double> negative_values;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const double p = clean_probability(probabilities[i]);
    const bool positive = targets[i] >= 0.5;
    samples.emplace_back(p, positive);
  }
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Walking the sorted list backwards gives each class's values in ascending order.
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    (it->second ? positive_values : negative_values).push_back(it->first);
  }

  const auto positives = static_cast<std::int64_t>(positive_values.size());
  stats.total_samples = total;
  stats.positives = positives;
  stats.negatives = total - positives;
  stats.target_rate = static_cast<double>(positives) / static_cast<double>(std::max<std::int64_t>(1, total));
  if (!positive_values.empty()) std::tie(stats.positive_median, stats.positive_mean) = median_and_mean(positive_values);
  if (!negative_values.empty()) std::tie(stats.negative_median, stats.negative_mean) = median_and_mean(negative_values);

  if (positives == 0) {
    stats.threshold = MAX_BINARY_THRESHOLD;
    stats.precision = stats.recall = stats.fbeta = 1.0;
    stats.target_rate = stats.predicted_rate = 0.0;
    stats.quality = "no_positives";
    return stats;
  }
  if (stats.negatives == 0) {
    stats.threshold = MIN_BINARY_THRESHOLD;
    stats.precision = stats.recall = stats.fbeta = 1.0;
    stats.target_rate = stats.predicted_rate = 1.0;
    stats.quality = "no_negatives";
    return stats;
  }

  beta = std::max(1e-6, beta);
  const double beta2 = beta * beta;
  const double max_rate = std::min(1.0, std::max(0.0, stats.target_rate * std::max(0.0, rate_factor) +
                                                          std::max(0.0, rate_floor)));
  min_precision = std::clamp(min_precision, 0.0, 1.0);

  bool found = false;
  double best_f = 0.0, best_r = 0.0, best_p = 0.0, best_t = 0.0, best_rate = 0.0;
  std::int64_t predicted = 0;
  std::int64_t true_positives = 0;
  std::size_t i = 0;
  while (i < samples.size()) {
    // One candidate per distinct value: everything at or above it is predicted on.
    const double value = samples[i].first;
    while (i < samples.size() && samples[i].first == value) {
      ++predicted;
      if (samples[i].second) ++true_positives;
      ++i;
    }
    const double rate = static_cast<double>(predicted) / static_cast<double>(total);
    if (rate > max_rate) break;  // every lower candidate predicts even more
    const double precision = static_cast<double>(true_positives) / static_cast<double>(predicted);
    if (precision < min_precision) continue;
    const double recall = static_cast<double>(true_positives) / static_cast<double>(positives);
    const double f = fbeta_score(precision, recall, beta2);
    const double threshold = std::clamp(value, MIN_BINARY_THRESHOLD, MAX_BINARY_THRESHOLD);
    // Larger F, then larger recall, then larger precision, then smaller threshold; an exact tie
    // keeps the earlier (higher) candidate.
    const bool better = !found || std::make_tuple(f, recall, precision, -threshold) >
                                      std::make_tuple(best_f, best_r, best_p, -best_t);
    if (better) {
      found = true;
      best_f = f;
      best_r = recall;
      best_p = precision;
      best_t = threshold;
      best_rate = rate;
    }
  }

  if (!found) {
    stats.threshold = MAX_BINARY_THRESHOLD;
    stats.precision = stats.recall = stats.fbeta = 0.0;
    stats.predicted_rate = 0.0;
    stats.quality = "poor_separation";
    return stats;
  }
  stats.threshold = best_t;
  stats.precision = best_p;
  stats.recall = best_r;
  stats.fbeta = best_f;
  stats.predicted_rate = best_rate;
  const bool overlapping = std::abs(*stats.positive_median - *stats.negative_median) < 0.01 &&
                           std::abs(*stats.positive_mean - *stats.negative_mean) < 0.01;
  stats.quality = (best_f < 0.25 || best_r < 0.25 || overlapping) ? "poor_separation" : "ok";
  return stats;
}

Json BinaryThresholdCalibration::binary_thresholds() const {
  Json out = Json::object();
  for (const auto& section : sections) {
    Json values = Json::array();
    for (const auto& key : section.stats) values.push_back(round_to(key.threshold, 6));
    out[section.section] = std::move(values);
  }
  return out;
}

Json BinaryThresholdCalibration::binary_threshold_stats() const {
  Json out = Json::object();
  for (const auto& section : sections) {
    Json records = Json::array();
    for (std::size_t j = 0; j < section.stats.size(); ++j) {
      const std::string name = j < section.key_names.size() ? section.key_names[j] : "Key " + std::to_string(j + 1);
      records.push_back(section.stats[j].to_json(name));
    }
    out[section.section] = std::move(records);
  }
  return out;
}

Json apply_binary_threshold_calibration(const Json& raw, const BinaryThresholdCalibration& calibration) {
  if (!raw.is_object()) throw TypeError("Training config must be a dict.");
  Json out = raw;
  Json& inference = out["inference"];
  if (!inference.is_object()) inference = Json::object();
  inference["binary_thresholds"] = calibration.binary_thresholds();
  inference["binary_threshold_stats"] = calibration.binary_threshold_stats();
  return out;
}

}  // namespace ldv::models::v1
