#pragma once
// The final pass over the kept samples of a dataset: quality signature, tags, sequence id and
// training weight per sample, and the dataset's statistics (quality_index.json).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/dataset_quality/quality_config.h"
#include "recorder/keybinds.h"

namespace ldv::recorder::quality {

inline constexpr const char* QUALITY_INDEX_FILENAME = "quality_index.json";

using CountMap = std::map<std::string, std::int64_t>;  // ordered by code point (UTF-8 bytes)

struct DatasetQualityStats {
  std::int64_t raw_samples = 0;
  std::int64_t kept_samples = 0;
  std::int64_t dropped_samples = 0;
  std::int64_t noop_samples = 0;
  std::int64_t ui_idle_samples = 0;
  std::int64_t transition_samples = 0;
  CountMap atom_counts;
  CountMap signature_counts;
  CountMap keep_reason_counts;
  double noop_fraction = 0.0;
  DatasetQualityConfig config;

  // The content of quality_index.json, members in this order.
  Json to_json() const;
  bool operator==(const DatasetQualityStats&) const = default;
};

// Statistics of no samples (what a recording cancelled before capture reports).
DatasetQualityStats empty_quality_stats(const DatasetQualityConfig& config = {});

// Counts the recording knows and the samples alone do not. Absent: raw = kept, dropped =
// max(0, raw - kept), no keep reasons.
struct EnrichmentCounts {
  std::optional<std::int64_t> raw_samples;
  std::optional<std::int64_t> dropped_samples;
  std::optional<CountMap> keep_reason_counts;
};

struct EnrichedSamples {
  std::vector<Json> samples;
  DatasetQualityStats stats;
};

// In memory. Invalid values (a state element that is not an integer, a dt that is not a number)
// are ValueErrors.
EnrichedSamples enrich_samples_with_quality(const std::vector<Json>& samples, const KeybindList& keybinds,
                                            const DatasetQualityConfig& config = {},
                                            const EnrichmentCounts& counts = {});

// The same over a journal (one object per line, blank lines skipped) in two streaming passes,
// writing `output_path` in place as a pretty JSON array ("[]" and a line break for a missing or
// empty journal). A failure leaves the output partly written.
DatasetQualityStats enrich_metadata_jsonl_to_file(const std::filesystem::path& jsonl_path,
                                                  const std::filesystem::path& output_path,
                                                  const KeybindList& keybinds,
                                                  const DatasetQualityConfig& config = {},
                                                  const EnrichmentCounts& counts = {});

// Writes <dataset_dir>/quality_index.json atomically.
void write_quality_index(const std::filesystem::path& dataset_dir, const DatasetQualityStats& stats);

}  // namespace ldv::recorder::quality
