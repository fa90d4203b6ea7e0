#include "models/v1/features/frozen_feature_extractor.h"

#include <c10/core/InferenceMode.h>

#include <cmath>

#include "common/errors.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/pooling.h"
#include "models/v1/features/torch_runtime.h"

namespace ldv::models::v1 {
namespace {

DinoV3Backbone load_backbone(const FeatureModelFiles& files) {
  prepare_torch_runtime();
  return DinoV3Backbone::load(files.weights);
}

PreprocessConfig load_preprocess(const FeatureModelFiles& files) {
  PreprocessConfig config = read_preprocess_config(files.config);
  config.image_size = FEATURE_IMAGE_SIZE;
  return config;
}

}  // namespace

at::Tensor pool_patch_tokens(const at::Tensor& tokens, std::int64_t num_prefix_tokens) {
  const std::int64_t prefix = num_prefix_tokens > 0 ? num_prefix_tokens : 1;
  const std::int64_t batch = tokens.size(0), channels = tokens.size(2);
  const std::int64_t patches = tokens.size(1) - prefix;
  const auto side = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(std::max<std::int64_t>(patches, 0)))));
  if (patches <= 0 || side * side != patches) {
    throw ValueError("Expected a square patch grid from " + std::string(FEATURE_MODEL_NAME) + ", got " +
                     std::to_string(patches) + " tokens.");
  }
  const at::Tensor map = tokens.narrow(1, prefix, patches).transpose(1, 2).reshape({batch, channels, side, side});
  return adaptive_avg_pool2d_mps_safe(map, SPATIAL_POOL_SIZE).reshape({batch, channels * SPATIAL_POOL_SIZE * SPATIAL_POOL_SIZE});
}

FrozenFeatureExtractor::FrozenFeatureExtractor(const StatusCallback& status)
    : FrozenFeatureExtractor(fetch_feature_model(status)) {}

FrozenFeatureExtractor::FrozenFeatureExtractor(const FeatureModelFiles& files)
    : backbone_(load_backbone(files)), preprocess_(load_preprocess(files)) {}

at::Tensor FrozenFeatureExtractor::transforms(const image::Image& image) const {
  return preprocess_image(image, preprocess_);
}

at::Tensor FrozenFeatureExtractor::operator()(const at::Tensor& batch) const {
  at::Tensor features;
  {
    c10::InferenceMode inference;
    const at::Tensor tokens = backbone_.forward_features(batch);
    features = pool_patch_tokens(tokens, backbone_.num_prefix_tokens());
  }
  // Inference tensors cannot enter autograd later (a policy consuming them in training): hand out
  // an ordinary tensor. The copy is 75 KB per frame.
  return features.clone();
}

FrozenFeatureExtractor& FrozenFeatureExtractor::to(const c10::Device& device) {
  backbone_.to(device);
  return *this;
}

}  // namespace ldv::models::v1
