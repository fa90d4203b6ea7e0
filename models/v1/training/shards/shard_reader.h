#pragma once
// Reading a dataset's shard cache back: the manifest with its checks, and the per-shard arrays
// opened memory-mapped. Used by the training data sets and the dataset timing summary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/training/shards/shard_manifest.h"

namespace ldv::models::v1 {

struct ShardEntry {
  std::string name;        // plain directory name inside shards/
  std::int64_t start = 0;  // first sample index
  std::int64_t length = 0;
  std::int64_t end() const { return start + length; }
};

struct ManifestSection {
  std::int64_t index = 0;
  std::string section_name;
  std::string kind;  // "state", "mouse_delta" or "stick_delta"
  std::optional<std::int64_t> width;
};

class ShardManifest {
 public:
  // Reads and checks dataset_dir/shards/manifest.json. FileNotFoundError when it is missing;
  // ValueError for a file that is not a manifest of this format and version, or whose fields
  // have the wrong types or do not add up (shards must cover the samples in order).
  static ShardManifest load(const std::filesystem::path& dataset_dir);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }
  std::int64_t sample_count() const { return sample_count_; }
  std::int64_t feature_dim() const { return feature_dim_; }
  const std::string& feature_dtype() const { return feature_dtype_; }
  bool image_paths_mode() const { return image_paths_mode_; }
  const std::string& keybind_schema_hash() const { return keybind_schema_hash_; }
  const QualityTiming& timing() const { return timing_; }
  // Absent when the manifest predates motion features.
  std::optional<std::int64_t> visual_aux_format_version() const { return visual_aux_format_version_; }
  const Json& motion_feature_names() const { return motion_feature_names_; }
  const std::vector<ShardEntry>& shards() const { return shards_; }
  const std::vector<ManifestSection>& sections() const { return sections_; }
  const Json& data() const { return data_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
  Json data_;
  std::int64_t sample_count_ = 0;
  std::int64_t feature_dim_ = 0;
  std::string feature_dtype_;
  bool image_paths_mode_ = false;
  std::string keybind_schema_hash_;
  QualityTiming timing_;
  std::optional<std::int64_t> visual_aux_format_version_;
  Json motion_feature_names_ = Json::array();
  std::vector<ShardEntry> shards_;
  std::vector<ManifestSection> sections_;
};

// Index of the shard holding `sample` (binary search over the shard end offsets), or -1 when the
// sample lies outside every shard.
std::int64_t find_shard(const std::vector<ShardEntry>& shards, std::int64_t sample);

}  // namespace ldv::models::v1
