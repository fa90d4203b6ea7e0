#include "models/v1/model/auxiliary_heads.h"

#include <ATen/ops/cat.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/randn.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>

#include <algorithm>
#include <cmath>

#include "models/v1/model/norms.h"

namespace ldv::models::v1 {
namespace {

torch::nn::LayerNorm layer_norm(std::int64_t width) {
  return torch::nn::LayerNorm(torch::nn::LayerNormOptions({width}).eps(LAYER_NORM_EPS));
}

}  // namespace

NextFeatureTargetImpl::NextFeatureTargetImpl(std::int64_t feature_dim, std::int64_t target_dim) {
  const at::Tensor drawn = at::randn({feature_dim, target_dim}).div_(std::sqrt(static_cast<double>(feature_dim)));
  projection = register_buffer("projection", drawn);
}

at::Tensor NextFeatureTargetImpl::forward(const at::Tensor& features) {
  torch::NoGradGuard no_grad;
  const at::Tensor projected = at::matmul(features.to(projection.scalar_type()), projection);
  return at::layer_norm(projected, {projected.size(-1)}, {}, {}, LAYER_NORM_EPS);
}

NextFeatureHeadImpl::NextFeatureHeadImpl(std::int64_t d_model, std::int64_t target_dim) {
  const std::int64_t width = std::max(d_model, target_dim);
  torch::nn::Linear out(width, target_dim);
  net = register_module("net", torch::nn::Sequential(layer_norm(d_model), torch::nn::Linear(d_model, width),
                                                     torch::nn::GELU(), layer_norm(width), out));
  torch::NoGradGuard no_grad;
  torch::nn::init::normal_(out->weight, 0.0, NEXT_FEATURE_HEAD_INIT_STD);
  torch::nn::init::zeros_(out->bias);
}

InverseDynamicsHeadImpl::InverseDynamicsHeadImpl(std::int64_t d_model, const recorder::KeybindList& keybinds) {
  input_norm = register_module("input_norm", layer_norm(4 * d_model));
  input_proj = register_module("input_proj", torch::nn::Linear(4 * d_model, d_model));
  mlp = register_module("mlp", torch::nn::Sequential(layer_norm(d_model), torch::nn::Linear(d_model, 2 * d_model),
                                                     torch::nn::GELU(), torch::nn::Linear(2 * d_model, d_model)));
  output_norm = register_module("output_norm", layer_norm(d_model));
  heads = register_module("heads", PolicyActionHeads(d_model, keybinds));
}

PolicyOutputs InverseDynamicsHeadImpl::forward(const at::Tensor& before, const at::Tensor& after) {
  const at::Tensor transition = at::cat({before, after, after - before, before * after}, -1);
  const at::Tensor p = input_proj(input_norm(transition));
  return heads(output_norm(p + mlp->forward(p)));
}

}  // namespace ldv::models::v1
