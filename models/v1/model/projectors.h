#pragma once
// Input projections: the convolutional projector that turns one frame's 384 x 7 x 7 feature map
// into 49 spatial tokens, the frame-difference projector, and the linear + layer-norm projector
// of per-frame side vectors (timing, capabilities).
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <string>

namespace ldv::models::v1 {

inline constexpr double SPATIAL_POS_INIT_STD = 0.02;

// The projector's hidden channel count: min(384, max(4 d, 64)).
std::int64_t projector_hidden_channels(std::int64_t d_model);

// The 1x1 -> depthwise 3x3 -> 1x1 convolution stack with exact GELUs, shared by both projectors.
class ConvTokenStack : public torch::nn::Module {
 public:
  ConvTokenStack(const std::string& name, std::int64_t feature_dim, std::int64_t d_model, double dropout);
  // features [N, 18816] -> [N, d, 7, 7]; whole channels are dropped in training when dropout > 0.
  at::Tensor conv_stack(const at::Tensor& features);

  torch::nn::Conv2d channel_mix{nullptr};
  torch::nn::Conv2d spatial_mix{nullptr};
  torch::nn::Conv2d to_token{nullptr};

 protected:
  std::int64_t d_model_;
  double dropout_;
};

// features [N, 18816] -> tokens [N, 49, d] (row-major grid cells, each with its learned position).
class SpatialCNNProjectorImpl : public ConvTokenStack {
 public:
  SpatialCNNProjectorImpl(std::int64_t feature_dim, std::int64_t d_model, double dropout);
  at::Tensor forward(const at::Tensor& features);

  at::Tensor spatial_pos;
  torch::nn::LayerNorm norm{nullptr};
};
TORCH_MODULE(SpatialCNNProjector);

// feature differences [N, 18816] -> one vector per frame [N, d] (the grid averaged).
class FeatureDeltaProjectorImpl : public ConvTokenStack {
 public:
  FeatureDeltaProjectorImpl(std::int64_t feature_dim, std::int64_t d_model, double dropout);
  at::Tensor forward(const at::Tensor& deltas);

  torch::nn::LayerNorm norm{nullptr};
};
TORCH_MODULE(FeatureDeltaProjector);

// Linear width -> d, then layer norm over d ("0" and "1" in the parameter paths).
torch::nn::Sequential make_vector_projector(std::int64_t width, std::int64_t d_model);

}  // namespace ldv::models::v1
