#pragma once
// The one-time fetch of the backbone's configuration and weights into the Hub cache, with the
// status lines the training and play screens show.
#include <filesystem>

#include "models/v1/features/download_progress.h"

namespace ldv::models::v1 {

struct FeatureModelFiles {
  std::filesystem::path config;   // config.json (preprocessing constants)
  std::filesystem::path weights;  // model.safetensors
};

// Reports through `status` (standard output when empty). Any failure becomes a RuntimeError that
// starts "Failed to download the visual feature model (DINOv3) from <host>." and ends with the
// underlying error.
FeatureModelFiles fetch_feature_model(const StatusCallback& status = {});

}  // namespace ldv::models::v1
