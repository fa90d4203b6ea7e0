#include "recorder/dataset_quality/enrichment.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "recorder/action_codec.h"
#include "recorder/dataset_quality/action_signature.h"
#include "recorder/dataset_quality/lenient_values.h"

namespace ldv::recorder::quality {
namespace {

// The idle share used for the idle weight never reaches 1: all-idle would need infinite weight.
constexpr double MAX_WEIGHT_NOOP_FRACTION = 0.95;
constexpr double TRANSITION_WEIGHT_FACTOR = 2.0;
constexpr double UI_IDLE_WEIGHT_FACTOR = 1.5;

Json map_to_json(const CountMap& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

double clamp(double value, double low, double high) { return std::min(std::max(value, low), high); }

const Json& action_of(const Json& sample) {
  static const Json EMPTY = Json::object();
  auto it = sample.find("action");
  return (it != sample.end() && it->is_object()) ? *it : EMPTY;
}

// A member that counts as present: there and not null.
const Json* member(const Json& sample, const char* name) {
  auto it = sample.find(name);
  return (it == sample.end() || it->is_null()) ? nullptr : &*it;
}

bool ui_active(const Json& sample) {
  auto it = sample.find("ui_active");
  return it != sample.end() && python_truthy(*it);
}

// First pass: what the weights need, counted over all samples.
class QualityTally {
 public:
  QualityTally(const KeybindList& keybinds, const DatasetQualityConfig& config) : keybinds_(keybinds), config_(config) {}

  void add(const Json& sample) {
    const ActionQualityInfo info = analyze_action(action_of(sample), keybinds_, config_);
    for (const std::string& atom : info.atoms) ++atom_counts[atom];
    ++signature_counts[info.signature];
    if (info.is_noop) ++noop_samples;
    ++samples;
  }

  double median_atom_count() const {
    if (atom_counts.empty()) return 1.0;
    std::vector<std::int64_t> counts;
    for (const auto& [atom, count] : atom_counts) counts.push_back(count);
    std::sort(counts.begin(), counts.end());
    const std::size_t n = counts.size();
    if (n % 2 == 1) return static_cast<double>(counts[n / 2]);
    return (static_cast<double>(counts[n / 2 - 1]) + static_cast<double>(counts[n / 2])) / 2.0;
  }

  double noop_weight() const {
    if (noop_samples == 0) return 1.0;
    const std::int64_t active = samples - noop_samples;
    const double target = clamp(config_.target_noop_fraction, 0.0, MAX_WEIGHT_NOOP_FRACTION);
    if (active == 0 || target <= 0.0) return config_.noop_weight_min;
    const double desired_noop_mass = target * static_cast<double>(active) / std::max(1e-9, 1.0 - target);
    return clamp(desired_noop_mass / static_cast<double>(noop_samples), config_.noop_weight_min,
                 config_.noop_weight_max);
  }

  std::int64_t samples = 0;
  std::int64_t noop_samples = 0;
  CountMap atom_counts;
  CountMap signature_counts;

 private:
  const KeybindList& keybinds_;
  const DatasetQualityConfig& config_;
};

// Second pass: completes one sample at a time, in file order.
class SampleEnricher {
 public:
  SampleEnricher(const QualityTally& tally, const KeybindList& keybinds, const DatasetQualityConfig& config)
      : tally_(tally),
        keybinds_(keybinds),
        config_(config),
        median_(tally.median_atom_count()),
        noop_weight_(tally.noop_weight()) {}

  Json enrich(const Json& sample) {
    const ActionQualityInfo info = analyze_action(action_of(sample), keybinds_, config_);
    Json out = sample;

    std::int64_t raw_frame_id = index_;
    if (const Json* id = member(sample, "raw_frame_id") ? member(sample, "raw_frame_id") : member(sample, "frame_id")) {
      const auto parsed = detail::lenient_integer(*id);
      if (!parsed) throw ValueError("Invalid frame id " + quoted_literal(*id) + ": expected an integer.");
      raw_frame_id = *parsed;
    }

    const Json* source_sequence = member(sample, "sequence_id");
    if (previous_source_sequence_ && (!source_sequence || *source_sequence != *previous_source_sequence_)) {
      ++sequence_id_;
    }
    previous_source_sequence_ = source_sequence ? std::optional<Json>(*source_sequence) : std::nullopt;

    const bool transition = index_ == 0 || info.signature != previous_signature_;
    if (transition) ++transition_samples;

    double ts = 0.0;
    if (const Json* value = member(sample, "ts")) {
      const auto parsed = detail::lenient_real(*value);
      if (parsed && std::isfinite(*parsed)) ts = *parsed;
    }
    const double since_previous = index_ == 0 ? 0.0 : std::max(0.0, ts - previous_ts_);
    double action_dt = since_previous;
    if (auto it = sample.find("dt"); it != sample.end()) {
      action_dt = real_member(*it, "dt");
    } else if (auto it2 = sample.find("action_dt"); it2 != sample.end()) {
      action_dt = real_member(*it2, "action_dt");
    }

    std::set<std::string> tags;
    if (auto it = sample.find("quality_tags"); it != sample.end() && it->is_array()) {
      for (const Json& tag : *it) tags.insert(tag.is_string() ? tag.get<std::string>() : quoted_literal(tag));
    }
    tags.insert(info.is_noop ? "noop" : "active");
    if (transition) tags.insert("transition");
    const bool ui_idle = info.is_noop && ui_active(sample);
    if (ui_idle) {
      tags.insert("ui_idle");
      ++ui_idle_samples;
    }

    double weight = noop_weight_;
    if (!info.is_noop) {
      double rarity = 0.0;
      for (const std::string& atom : info.atoms) {
        const auto count = static_cast<double>(std::max<std::int64_t>(1, tally_.atom_counts.at(atom)));
        rarity = std::max(rarity, std::sqrt(std::max(median_, 1.0) / count));
      }
      weight = clamp(rarity, config_.active_weight_min, config_.active_weight_max);
    }
    if (transition) weight *= TRANSITION_WEIGHT_FACTOR;
    if (ui_idle) weight *= UI_IDLE_WEIGHT_FACTOR;
    weight = clamp(weight, 0.0, config_.max_sample_weight);

    // Existing members keep their place; missing ones are appended in the order of the final
    // sample record, so every enriched record reads the same way.
    out["raw_frame_id"] = raw_frame_id;
    out["quality_tags"] = Json(std::vector<std::string>(tags.begin(), tags.end()));
    out["time_since_prev_kept"] = round_to_6_decimals(since_previous);
    out["action_dt"] = action_dt;
    out["sequence_id"] = sequence_id_;
    out["quality_signature"] = info.signature;
    out["sample_weight"] = round_to_6_decimals(weight);

    previous_signature_ = info.signature;
    previous_ts_ = ts;
    ++index_;
    return out;
  }

  std::int64_t transition_samples = 0;
  std::int64_t ui_idle_samples = 0;

 private:
  static double real_member(const Json& value, const char* name) {
    const auto parsed = detail::lenient_real(value);
    if (!parsed) throw ValueError(std::string("Invalid ") + name + " value " + quoted_literal(value) + ": expected a number.");
    return *parsed;
  }

  const QualityTally& tally_;
  const KeybindList& keybinds_;
  const DatasetQualityConfig& config_;
  double median_;
  double noop_weight_;
  std::int64_t index_ = 0;
  std::int64_t sequence_id_ = 0;
  std::optional<Json> previous_source_sequence_;
  std::string previous_signature_;
  double previous_ts_ = 0.0;
};

DatasetQualityStats make_stats(const QualityTally& tally, std::int64_t transitions, std::int64_t ui_idle,
                               const DatasetQualityConfig& config, const EnrichmentCounts& counts) {
  DatasetQualityStats stats;
  stats.kept_samples = tally.samples;
  stats.raw_samples = counts.raw_samples.value_or(tally.samples);
  stats.dropped_samples =
      counts.dropped_samples.value_or(std::max<std::int64_t>(0, stats.raw_samples - stats.kept_samples));
  stats.noop_samples = tally.noop_samples;
  stats.ui_idle_samples = ui_idle;
  stats.transition_samples = transitions;
  stats.atom_counts = tally.atom_counts;
  stats.signature_counts = tally.signature_counts;
  stats.keep_reason_counts = counts.keep_reason_counts.value_or(CountMap{});
  stats.noop_fraction =
      tally.samples > 0 ? static_cast<double>(tally.noop_samples) / static_cast<double>(tally.samples) : 0.0;
  stats.config = config;
  return stats;
}

// Calls `visit` with every object line of a journal; blank lines are skipped, a missing file has
// no lines.
template <class Visit>
void for_each_journal_record(const std::filesystem::path& path, Visit&& visit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return;
    throw RuntimeError("Could not open " + path_text(path) + ".");
  }
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty()) continue;
    Json record = parse_json(line);
    if (!record.is_object()) {
      throw ValueError("Expected each JSONL line to be an object, got " + python_type_name(record) + ".");
    }
    visit(record);
  }
  if (in.bad()) throw RuntimeError("Could not read " + path_text(path) + ".");
}

// One element of the pretty array: the record's own pretty text, every line indented two more.
std::string indented_record(const Json& record) {
  std::string text = to_pretty_json(record);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

Json DatasetQualityStats::to_json() const {
  Json out = Json::object();
  out["raw_samples"] = raw_samples;
  out["kept_samples"] = kept_samples;
  out["dropped_samples"] = dropped_samples;
  out["noop_samples"] = noop_samples;
  out["ui_idle_samples"] = ui_idle_samples;
  out["transition_samples"] = transition_samples;
  out["atom_counts"] = map_to_json(atom_counts);
  out["signature_counts"] = map_to_json(signature_counts);
  out["keep_reason_counts"] = map_to_json(keep_reason_counts);
  out["noop_fraction"] = noop_fraction;
  out["config"] = config.to_json();
  return out;
}

DatasetQualityStats empty_quality_stats(const DatasetQualityConfig& config) {
  DatasetQualityStats stats;
  stats.config = config;
  return stats;
}

EnrichedSamples enrich_samples_with_quality(const std::vector<Json>& samples, const KeybindList& keybinds,
                                            const DatasetQualityConfig& config, const EnrichmentCounts& counts) {
  QualityTally tally(keybinds, config);
  for (const Json& sample : samples) {
    if (!sample.is_object()) {
      throw ValueError("Expected each sample to be an object, got " + python_type_name(sample) + ".");
    }
    tally.add(sample);
  }
  SampleEnricher enricher(tally, keybinds, config);
  EnrichedSamples result;
  result.samples.reserve(samples.size());
  for (const Json& sample : samples) result.samples.push_back(enricher.enrich(sample));
  result.stats = make_stats(tally, enricher.transition_samples, enricher.ui_idle_samples, config, counts);
  return result;
}

DatasetQualityStats enrich_metadata_jsonl_to_file(const std::filesystem::path& jsonl_path,
                                                  const std::filesystem::path& output_path,
                                                  const KeybindList& keybinds, const DatasetQualityConfig& config,
                                                  const EnrichmentCounts& counts) {
  QualityTally tally(keybinds, config);
  for_each_journal_record(jsonl_path, [&](const Json& record) { tally.add(record); });

  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  if (!out) throw RuntimeError("Could not write " + path_text(output_path) + ".");
  SampleEnricher enricher(tally, keybinds, config);
  bool first = true;
  for_each_journal_record(jsonl_path, [&](const Json& record) {
    out << (first ? "[\n" : ",\n") << indented_record(enricher.enrich(record));
    first = false;
  });
  out << (first ? "[]\n" : "\n]\n");
  out.flush();
  if (!out) throw RuntimeError("Could not write " + path_text(output_path) + ".");
  return make_stats(tally, enricher.transition_samples, enricher.ui_idle_samples, config, counts);
}

void write_quality_index(const std::filesystem::path& dataset_dir, const DatasetQualityStats& stats) {
  write_json_atomic(dataset_dir / QUALITY_INDEX_FILENAME, stats.to_json());
}

}  // namespace ldv::recorder::quality
