#pragma once
// The optional per-dataset feature cache: features.pt ([N, 18816] float32, row i = sample i of
// metadata.json, a PyTorch archive) and features_meta.json (expected_feature_meta with
// num_samples). Tensor-free interface: shard building and the screens include it cheaply.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/features/download_progress.h"

namespace ldv::models::v1 {

inline constexpr const char* FEATURES_FILENAME = "features.pt";
inline constexpr const char* FEATURES_META_FILENAME = "features_meta.json";

// The feature definition every cache is checked against, keys in this order; num_samples is
// appended only when a count is given.
Json expected_feature_meta(std::optional<std::int64_t> num_samples = std::nullopt);

// True only when both files exist, the metadata parses, and every expected key (num_samples only
// when a count is given) is present with an equal value; extra keys do not matter. Never throws
// for unreadable or corrupt metadata.
bool feature_file_is_current(const std::filesystem::path& dataset_dir,
                             std::optional<std::int64_t> expected_samples = std::nullopt);

// The dataset's metadata.json, which must be a JSON array ("Expected metadata.json to contain a
// list of samples.").
Json load_metadata(const std::filesystem::path& dataset_dir);

using FeatureProgressCallback =
    std::function<void(std::int64_t done, std::int64_t total, const std::filesystem::path& dataset_dir)>;

struct BuildFeatureFileOptions {
  int batch_size = 64;
  std::string device = "cpu";
  FeatureProgressCallback progress;
  StatusCallback status;  // standard output when empty
};

// Computes the feature of every sample's image and writes the two files (tensor first, then the
// metadata without a trailing newline). Any unreadable frame fails the whole build before
// anything is written. Returns the number of rows.
std::int64_t build_feature_file(const std::filesystem::path& dataset_dir, const BuildFeatureFileOptions& options = {});

// Writes rows `rows` (in that order) of the feature file `source` as the feature file `target`:
// what dataset optimisation uses to carry a feature cache over to the kept samples. ValueError
// when the source does not hold a 2-D tensor or a row index is outside it.
void copy_feature_rows(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::vector<std::int64_t>& rows);

}  // namespace ldv::models::v1
