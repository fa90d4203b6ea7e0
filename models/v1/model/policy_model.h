#pragma once
// The policy network: frame features -> 49 spatial tokens per frame -> frame-causal transformer
// -> one hidden vector per frame -> per-section action outputs, plus the optional
// self-supervised heads used in training.
//
// Module names are the parameter paths of the saved state, so they are part of the checkpoint
// format: projector, feature_delta_projector, temporal_projector, capability_projector,
// transformer, heads, next_feature_target, next_feature_head, inverse_dynamics_head.
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/v1/model/action_heads.h"
#include "models/v1/model/auxiliary_heads.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/policy_transformer.h"
#include "models/v1/model/projectors.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

struct NextFeatureOutputs {
  at::Tensor pred;    // [B, T - 1, K]
  at::Tensor target;  // [B, T - 1, K], no gradient
};

struct AuxiliaryOutputs {
  std::optional<NextFeatureOutputs> next_feature;  // when the model has the head
  std::optional<PolicyOutputs> inverse_dynamics;   // leading axes [B, T - 1]
};

struct PolicyForwardResult {
  PolicyOutputs policy;
  AuxiliaryOutputs auxiliary;
};

// Inputs of every entry point; undefined tensors are absent. Masks mark real frames with 1
// (or true) and pad frames with 0; windows are left-padded.
//   features [B, T, 18816], attention_mask [B, T], temporal_features [B, T, M],
//   capability_features [B, T, N].
class TransformerPolicyModelImpl : public torch::nn::Module {
 public:
  TransformerPolicyModelImpl(const ModelConfig& config, const recorder::KeybindList& keybinds);

  // Per-frame outputs with leading axes [B, T].
  PolicyOutputs forward(const at::Tensor& features, const at::Tensor& attention_mask = {},
                        const at::Tensor& temporal_features = {}, const at::Tensor& capability_features = {});
  // The same plus the auxiliary outputs (for frames 0 .. T - 2).
  PolicyForwardResult forward_with_auxiliary(const at::Tensor& features, const at::Tensor& attention_mask = {},
                                             const at::Tensor& temporal_features = {},
                                             const at::Tensor& capability_features = {});
  // Outputs of each window's last real frame (row 0 when it has none), leading axis [B].
  PolicyOutputs forward_last_step(const at::Tensor& features, const at::Tensor& attention_mask = {},
                                  const at::Tensor& temporal_features = {}, const at::Tensor& capability_features = {});
  // Per-frame hidden states [B, T, d]; pad frames are exactly 0.
  at::Tensor encode(const at::Tensor& features, const at::Tensor& attention_mask = {},
                    const at::Tensor& temporal_features = {}, const at::Tensor& capability_features = {});

  ModelConfig config;

  SpatialCNNProjector projector{nullptr};
  FeatureDeltaProjector feature_delta_projector{nullptr};
  torch::nn::Sequential temporal_projector{nullptr};
  torch::nn::Sequential capability_projector{nullptr};
  PolicyTransformer transformer{nullptr};
  PolicyActionHeads heads{nullptr};
  NextFeatureTarget next_feature_target{nullptr};
  NextFeatureHead next_feature_head{nullptr};
  InverseDynamicsHead inverse_dynamics_head{nullptr};

 private:
  struct Inputs {
    at::Tensor features, mask, temporal, capability;  // mask, temporal, capability may be undefined
  };
  Inputs checked_inputs(const at::Tensor& features, const at::Tensor& attention_mask,
                        const at::Tensor& temporal_features, const at::Tensor& capability_features) const;
  // [B, T, d], or with last_frame_only the final frame's hidden state [B, d].
  at::Tensor encode_checked(const Inputs& inputs, bool last_frame_only);
};
TORCH_MODULE(TransformerPolicyModel);

using GamePolicyModelImpl = TransformerPolicyModelImpl;
using GamePolicyModel = TransformerPolicyModel;

TransformerPolicyModel build_policy_model(const ModelConfig& config, const recorder::KeybindList& keybinds);

// Per window the index of the last frame whose mask is set (0 when none is; T - 1 without a
// mask): [B] int64.
at::Tensor last_valid_index(const at::Tensor& attention_mask, std::int64_t batch, std::int64_t frames,
                            const at::Device& device);
// hidden [B, T, d] -> the rows at last_valid_index, [B, d].
at::Tensor take_last_valid_hidden(const at::Tensor& hidden, const at::Tensor& attention_mask = {});

// Parameters and buffers in the order a saved state lists them: each module's own parameters,
// then its own buffers, then its children in registration order.
std::vector<std::pair<std::string, at::Tensor>> state_entries(const torch::nn::Module& module);

}  // namespace ldv::models::v1
