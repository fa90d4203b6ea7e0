#pragma once
// Self-supervised heads that share the trunk during training: predicting a fixed random
// projection of the next frame's feature, and predicting the action between two consecutive
// hidden states (inverse dynamics).
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include <cstdint>

#include "models/v1/model/action_heads.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

inline constexpr double NEXT_FEATURE_HEAD_INIT_STD = 0.02;

// The fixed target projection [18816, K]: standard normal / sqrt(18816), drawn once. It is a
// buffer, so it is saved with the model and never trained.
class NextFeatureTargetImpl : public torch::nn::Module {
 public:
  NextFeatureTargetImpl(std::int64_t feature_dim, std::int64_t target_dim);
  // features [..., 18816] -> layer-normalised (no scale or shift) projections [..., K], without
  // gradients.
  at::Tensor forward(const at::Tensor& features);

  at::Tensor projection;
};
TORCH_MODULE(NextFeatureTarget);

// hidden [..., d] -> [..., K] through LN, Linear(d, Kx), GELU, LN, Linear(Kx, K), Kx = max(d, K).
class NextFeatureHeadImpl : public torch::nn::Module {
 public:
  NextFeatureHeadImpl(std::int64_t d_model, std::int64_t target_dim);
  at::Tensor forward(const at::Tensor& hidden) { return net->forward(hidden); }

  torch::nn::Sequential net{nullptr};
};
TORCH_MODULE(NextFeatureHead);

class InverseDynamicsHeadImpl : public torch::nn::Module {
 public:
  InverseDynamicsHeadImpl(std::int64_t d_model, const recorder::KeybindList& keybinds);
  // before, after [..., d] -> action outputs for the transition between them.
  PolicyOutputs forward(const at::Tensor& before, const at::Tensor& after);

  torch::nn::LayerNorm input_norm{nullptr};
  torch::nn::Linear input_proj{nullptr};
  torch::nn::Sequential mlp{nullptr};
  torch::nn::LayerNorm output_norm{nullptr};
  PolicyActionHeads heads{nullptr};
};
TORCH_MODULE(InverseDynamicsHead);

}  // namespace ldv::models::v1
