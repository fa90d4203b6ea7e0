#include "recorder/dataset_quality/optimize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "recorder/dataset_quality/enrichment.h"
#include "recorder/dataset_quality/lenient_values.h"
#include "recorder/dataset_quality/online_selector.h"
#include "recorder/dataset_quality/visual_fingerprint.h"
#include "recorder/image/codec.h"

namespace fs = std::filesystem;

namespace ldv::recorder::quality {
namespace {

constexpr const char* METADATA_FILENAME = "metadata.json";
constexpr const char* FEATURES_FILENAME = "features.pt";
constexpr const char* FEATURES_META_FILENAME = "features_meta.json";
constexpr const char* FRAMES_DIRNAME = "frames";

const Json* present_member(const Json& sample, const char* name) {
  auto it = sample.find(name);
  return (it == sample.end() || it->is_null()) ? nullptr : &*it;
}

std::int64_t source_raw_id(const Json& sample, std::size_t index) {
  const Json* id = present_member(sample, "raw_frame_id");
  if (!id) id = present_member(sample, "frame_id");
  if (!id) return static_cast<std::int64_t>(index);
  const auto parsed = detail::lenient_integer(*id);
  if (!parsed) throw ValueError("Invalid frame id " + quoted_literal(*id) + ": expected an integer.");
  return *parsed;
}

// The frame file a sample names, when it names one.
std::optional<fs::path> frame_path(const fs::path& dataset_dir, const Json& sample) {
  auto it = sample.find("image");
  if (it == sample.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return dataset_dir / fs::path(it->get<std::string>());
}

bool is_missing_or_empty_dir(const fs::path& dir) {
  std::error_code error;
  if (!fs::exists(dir, error)) return true;
  return fs::is_directory(dir, error) && fs::is_empty(dir, error);
}

std::string frame_file_name(std::size_t number, const std::string& extension) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "frame-%06zu", number);
  return std::string(digits) + extension;
}

}  // namespace

DatasetOptimizationResult optimize_dataset(const fs::path& input_dir, const fs::path& output_dir,
                                           const KeybindList& keybinds, const DatasetQualityConfig& config,
                                           const FeatureRowCopier& copy_feature_rows) {
  if (resolve_path(input_dir) == resolve_path(output_dir)) {
    throw ValueError("output_dir must be different from input_dir.");
  }
  if (!is_missing_or_empty_dir(output_dir)) throw ValueError("output_dir must be empty or not exist.");

  const Json metadata = read_json_file(input_dir / METADATA_FILENAME);
  if (!metadata.is_array()) throw ValueError("metadata.json must contain a list of samples.");

  OnlineQualitySelector selector(keybinds, config);
  std::vector<QualityCandidatePtr> kept;
  for (std::size_t k = 0; k < metadata.size(); ++k) {
    const Json& sample = metadata[k];
    if (!sample.is_object()) {
      throw ValueError("Expected each sample to be an object, got " + python_type_name(sample) + ".");
    }
    QualityCandidate candidate;
    candidate.raw_frame_id = source_raw_id(sample, k);
    if (const Json* ts = present_member(sample, "ts")) {
      const auto parsed = detail::lenient_real(*ts);
      if (parsed && std::isfinite(*parsed)) candidate.ts = *parsed;
    }
    if (auto it = sample.find("action"); it != sample.end()) candidate.action = *it;
    if (auto it = sample.find("ui_active"); it != sample.end()) candidate.ui_active = python_truthy(*it);
    if (const auto path = frame_path(input_dir, sample); path && fs::is_regular_file(*path)) {
      candidate.visual_fingerprint = compute_visual_fingerprint(image::load_image(*path));
    }
    candidate.payload = k;
    QualitySelectionResult result = selector.select(std::move(candidate));
    kept.insert(kept.end(), result.kept.begin(), result.kept.end());
  }
  // Frames still waiting for a pre-roll that never came are not part of the output.
  selector.drain_retained_candidates();

  std::stable_sort(kept.begin(), kept.end(), [](const QualityCandidatePtr& a, const QualityCandidatePtr& b) {
    return a->raw_frame_id < b->raw_frame_id;
  });

  fs::create_directories(output_dir / FRAMES_DIRNAME);
  std::vector<Json> samples;
  std::vector<std::int64_t> source_rows;
  samples.reserve(kept.size());
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const QualityCandidate& candidate = *kept[n];
    const auto source_index = std::any_cast<std::size_t>(candidate.payload);
    const Json& source = metadata[source_index];
    const auto source_frame = frame_path(input_dir, source);
    std::string extension = source_frame ? source_frame->extension().string() : std::string();
    if (extension.empty()) extension = ".png";
    const fs::path relative = fs::path(FRAMES_DIRNAME) / frame_file_name(n, extension);
    // A sample whose frame file is gone still carries its record over (its fingerprint was
    // missing too), so that a metadata-only dataset can be thinned as well.
    if (source_frame && fs::is_regular_file(*source_frame)) {
      fs::copy_file(*source_frame, output_dir / relative, fs::copy_options::overwrite_existing);
    }
    Json sample = source;
    sample["frame_id"] = static_cast<std::int64_t>(n);
    sample["raw_frame_id"] = candidate.raw_frame_id;
    sample["image"] = relative.string();
    sample["quality_tags"] = Json(sorted_distinct_tags(candidate.quality_tags));
    samples.push_back(std::move(sample));
    source_rows.push_back(static_cast<std::int64_t>(source_index));
  }

  const auto kept_count = static_cast<std::int64_t>(samples.size());
  EnrichmentCounts counts;
  counts.raw_samples = selector.raw_count();
  counts.dropped_samples = selector.raw_count() - kept_count;
  counts.keep_reason_counts = selector.keep_reason_counts();
  EnrichedSamples enriched = enrich_samples_with_quality(samples, keybinds, config, counts);
  write_json_atomic(output_dir / METADATA_FILENAME, Json(enriched.samples));
  write_quality_index(output_dir, enriched.stats);

  bool copied_features = false;
  if (copy_feature_rows && fs::is_regular_file(input_dir / FEATURES_FILENAME)) {
    copy_feature_rows(input_dir / FEATURES_FILENAME, output_dir / FEATURES_FILENAME, source_rows);
    const fs::path meta_path = input_dir / FEATURES_META_FILENAME;
    if (fs::is_regular_file(meta_path)) {
      Json meta = read_json_file(meta_path);
      if (meta.is_object()) {
        meta["num_samples"] = kept_count;
        write_json_atomic(output_dir / FEATURES_META_FILENAME, meta);
      }
    }
    copied_features = true;
  }

  DatasetOptimizationResult result;
  result.input_dir = input_dir;
  result.output_dir = output_dir;
  result.raw_samples = static_cast<std::int64_t>(metadata.size());
  result.kept_samples = kept_count;
  result.dropped_samples = std::max<std::int64_t>(0, result.raw_samples - kept_count);
  result.copied_features = copied_features;
  return result;
}

}  // namespace ldv::recorder::quality
