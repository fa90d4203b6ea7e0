#include "models/v1/model/projectors.h"

#include <ATen/ops/feature_dropout.h>
#include <ATen/ops/gelu.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/linear.h>

#include <algorithm>

#include "common/errors.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/norms.h"

namespace ldv::models::v1 {

std::int64_t projector_hidden_channels(std::int64_t d_model) {
  return std::min<std::int64_t>(POLICY_FEATURE_CHANNELS, std::max<std::int64_t>(4 * d_model, 64));
}

ConvTokenStack::ConvTokenStack(const std::string& name, std::int64_t feature_dim, std::int64_t d_model, double dropout)
    : d_model_(d_model), dropout_(dropout) {
  if (feature_dim != POLICY_FEATURE_DIM) {
    throw ValueError(name + " expects feature_dim=" + std::to_string(POLICY_FEATURE_DIM) + " (channels=" +
                     std::to_string(POLICY_FEATURE_CHANNELS) + " * " + std::to_string(POLICY_FEATURE_GRID) + "x" +
                     std::to_string(POLICY_FEATURE_GRID) + "), got " + std::to_string(feature_dim) + ".");
  }
  const std::int64_t hidden = projector_hidden_channels(d_model);
  using torch::nn::Conv2dOptions;
  channel_mix = register_module("channel_mix", torch::nn::Conv2d(Conv2dOptions(POLICY_FEATURE_CHANNELS, hidden, 1)));
  spatial_mix =
      register_module("spatial_mix", torch::nn::Conv2d(Conv2dOptions(hidden, hidden, 3).padding(1).groups(hidden)));
  to_token = register_module("to_token", torch::nn::Conv2d(Conv2dOptions(hidden, d_model, 1)));
}

at::Tensor ConvTokenStack::conv_stack(const at::Tensor& features) {
  at::Tensor map = features.reshape({-1, POLICY_FEATURE_CHANNELS, POLICY_FEATURE_GRID, POLICY_FEATURE_GRID});
  if (dropout_ > 0.0) map = at::feature_dropout(map, dropout_, is_training());
  map = at::gelu(channel_mix(map));
  map = at::gelu(spatial_mix(map));
  return to_token(map);
}

SpatialCNNProjectorImpl::SpatialCNNProjectorImpl(std::int64_t feature_dim, std::int64_t d_model, double dropout)
    : ConvTokenStack("SpatialCNNProjector", feature_dim, d_model, dropout) {
  spatial_pos = register_parameter("spatial_pos", torch::empty({POLICY_SPATIAL_TOKENS, d_model}));
  norm = register_module("norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model}).eps(LAYER_NORM_EPS)));
  torch::NoGradGuard no_grad;
  torch::nn::init::normal_(spatial_pos, 0.0, SPATIAL_POS_INIT_STD);
}

at::Tensor SpatialCNNProjectorImpl::forward(const at::Tensor& features) {
  const at::Tensor tokens = conv_stack(features).flatten(2).transpose(1, 2);  // [N, 49, d]
  return norm(tokens + spatial_pos);
}

FeatureDeltaProjectorImpl::FeatureDeltaProjectorImpl(std::int64_t feature_dim, std::int64_t d_model, double dropout)
    : ConvTokenStack("FeatureDeltaProjector", feature_dim, d_model, dropout) {
  norm = register_module("norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model}).eps(LAYER_NORM_EPS)));
}

at::Tensor FeatureDeltaProjectorImpl::forward(const at::Tensor& deltas) {
  return norm(conv_stack(deltas).mean({2, 3}));
}

torch::nn::Sequential make_vector_projector(std::int64_t width, std::int64_t d_model) {
  return torch::nn::Sequential(torch::nn::Linear(width, d_model),
                               torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model}).eps(LAYER_NORM_EPS)));
}

}  // namespace ldv::models::v1
