#pragma once
// Converting one dataset into its feature shard cache (shards/ inside the dataset directory),
// published as a whole so readers see the complete old cache or the complete new one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "common/json.h"
#include "models/v1/features/download_progress.h"
#include "models/v1/features/feature_file.h"
#include "recorder/image/image.h"
#include "models/v1/training/shards/shard_constants.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// RGB frames -> float32 [B, FEATURE_DIM]. Empty: the frozen backbone is loaded on the device.
using FrameFeatureFunction = std::function<at::Tensor(const std::vector<image::Image>&)>;

struct BuildShardsOptions {
  int batch_size = 64;
  std::string device = "cpu";
  std::int64_t shard_size = DEFAULT_SHARD_SIZE;
  std::string feature_dtype = "float16";
  FeatureProgressCallback progress;  // may throw to stop the build
  StatusCallback status;
  FrameFeatureFunction features;
};

// Builds the cache unconditionally. `samples` is read from metadata.json when absent. Returns
// the number of samples. Any failure leaves the previous cache untouched.
std::int64_t build_feature_shards(const std::filesystem::path& dataset_dir, const recorder::KeybindList& keybinds,
                                  const std::optional<Json>& samples = std::nullopt,
                                  const BuildShardsOptions& options = {});

// Keybind lists keyed by the canonical absolute path of each dataset directory.
using DatasetKeybinds = std::map<std::string, recorder::KeybindList>;
std::string dataset_key(const std::filesystem::path& dataset_dir);

struct EnsureShardsOptions {
  BuildShardsOptions build;
  bool recompute = false;
  bool require_motion_features = false;
};

// Makes every dataset's cache current, in order: current caches are skipped (progress N of N),
// the others are rebuilt. Status lines go to standard output and to the status callback.
void ensure_feature_shards(const std::vector<std::filesystem::path>& dataset_dirs, const DatasetKeybinds& keybinds,
                           const EnsureShardsOptions& options = {});

// Swaps `temp_dir` in as dataset_dir/shards, restoring the old cache when the swap fails.
void replace_shards_dir(const std::filesystem::path& dataset_dir, const std::filesystem::path& temp_dir);

}  // namespace ldv::models::v1
