#pragma once
// FrozenFeatureExtractor: one frame -> 18816 numbers. The frozen backbone's patch tokens
// (384 channels on the 14 x 14 patch grid of a 224 x 224 image) averaged down to 7 x 7 and
// flattened channel by channel (index = c*49 + y*7 + x).
#include <cstdint>
#include <memory>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "models/v1/features/download_progress.h"
#include "models/v1/features/model_fetch.h"
#include "models/v1/features/preprocess.h"
#include "models/v1/features/vit_backbone.h"
#include "recorder/image/image.h"

namespace ldv::models::v1 {

// tokens [B, prefix + N, C] -> [B, C * 49]: drops the prefix tokens, lays the N patch tokens out
// on their square grid (row-major), pools to 7 x 7 and flattens channel-major. N must be a
// perfect square ("Expected a square patch grid from vit_small_patch16_dinov3.lvd1689m, got {N}
// tokens.").
at::Tensor pool_patch_tokens(const at::Tensor& tokens, std::int64_t num_prefix_tokens);

class FrozenFeatureExtractor {
 public:
  // Fetches the weights once (Hub cache, status lines through `status`), builds the backbone and
  // the preprocessing, and prepares the LibTorch runtime. Runs on the CPU until moved.
  explicit FrozenFeatureExtractor(const StatusCallback& status = {});
  // Builds from files already on disk (no network).
  explicit FrozenFeatureExtractor(const FeatureModelFiles& files);

  // One RGB image -> float32 [3, 224, 224] on the CPU.
  at::Tensor transforms(const image::Image& image) const;
  // [B, 3, 224, 224] -> float32 [B, 18816] on the extractor's device, without autograd history.
  at::Tensor operator()(const at::Tensor& batch) const;

  FrozenFeatureExtractor& to(const c10::Device& device);
  c10::Device device() const { return backbone_.device(); }
  const PreprocessConfig& preprocess_config() const { return preprocess_; }
  DinoV3Backbone& backbone() { return backbone_; }
  const DinoV3Backbone& backbone() const { return backbone_; }

 private:
  DinoV3Backbone backbone_;
  PreprocessConfig preprocess_;
};

}  // namespace ldv::models::v1
