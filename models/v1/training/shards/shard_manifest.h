#pragma once
// The shard cache's manifest (shards/manifest.json): what it records and when a stored cache still
// matches its dataset, keybinds and shard settings. Tensor-free.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/action_schema.h"
#include "models/v1/training/shards/shard_constants.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// "float16" or "float32" from the accepted spellings (trimmed, any case: float16/fp16/half,
// float32/fp32); ValueError otherwise.
std::string normalize_feature_dtype(const std::string& value);

struct QualityTiming {
  bool has_quality_timing = false;
  double median_dt = 0.1;
  double max_gap = 0.5;
};
QualityTiming compute_quality_timing(const Json& samples);

// "shard_000042".
std::string shard_dir_name(std::int64_t index);
// "action_003_state.npy" for (3, "state").
std::string action_file_name(std::int64_t section_index, const std::string& suffix);

struct MetadataStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// Size and nanosecond modification time of the dataset's metadata.json; FileNotFoundError when absent.
MetadataStamp metadata_stamp(const std::filesystem::path& dataset_dir);

struct ShardManifestInput {
  MetadataStamp source;
  std::int64_t sample_count = 0;
  std::string keybind_schema_hash;
  std::int64_t shard_size = 0;
  std::vector<recorder::SectionTargetSpec> sections;
  QualityTiming timing;
  std::string feature_dtype;  // normalised
};
// The manifest object, keys in file order; created_at_unix_s is the current wall-clock time.
Json build_shard_manifest(const ShardManifestInput& input);

// Whether dataset_dir/shards was built from the current metadata.json with these keybinds and
// settings and is complete. Never throws: any read or parse failure counts as stale.
bool feature_shards_are_current(const std::filesystem::path& dataset_dir, const recorder::KeybindList& keybinds,
                                std::int64_t shard_size = DEFAULT_SHARD_SIZE, const std::string& feature_dtype = "float16",
                                std::optional<std::int64_t> expected_samples = std::nullopt,
                                bool require_motion_features = false);

}  // namespace ldv::models::v1
