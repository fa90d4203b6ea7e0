#pragma once
// Offline selection: runs the online selector over an existing dataset and writes the kept
// samples, with their frames renumbered, into a new dataset directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "recorder/dataset_quality/quality_config.h"
#include "recorder/keybinds.h"

namespace ldv::recorder::quality {

struct DatasetOptimizationResult {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  std::int64_t raw_samples = 0;
  std::int64_t kept_samples = 0;
  std::int64_t dropped_samples = 0;
  bool copied_features = false;
};

// Writes the rows (first dimension) of the feature file `source` at `rows`, in that order, as
// the feature file `target`. Feature files are tensor archives; the tensor code lives outside the
// recorder, so the caller that has it passes it in.
using FeatureRowCopier = std::function<void(const std::filesystem::path& source,
                                            const std::filesystem::path& target,
                                            const std::vector<std::int64_t>& rows)>;

// ValueError "output_dir must be different from input_dir." / "output_dir must be empty or not
// exist." before anything is written; "metadata.json must contain a list of samples." for a
// metadata file that is not an array. The feature cache (features.pt, features_meta.json) is
// carried over only when the input has one and a copier is given.
DatasetOptimizationResult optimize_dataset(const std::filesystem::path& input_dir,
                                           const std::filesystem::path& output_dir,
                                           const KeybindList& keybinds,
                                           const DatasetQualityConfig& config = {},
                                           const FeatureRowCopier& copy_feature_rows = {});

}  // namespace ldv::recorder::quality
