#include "models/v1/model/policy_model.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>

#include <string>

#include "common/errors.h"
#include "models/v1/model/model_messages.h"

namespace ldv::models::v1 {
namespace {

PolicyTransformerOptions trunk_options(const ModelConfig& c) {
  PolicyTransformerOptions o;
  o.d_model = c.d_model;
  o.nhead = c.nhead;
  o.ff_dim = c.ff_dim;
  o.num_layers = c.num_layers;
  o.dropout = c.dropout;
  o.max_seq_len = c.max_seq_len;
  return o;
}

// A per-frame side vector (timing, capabilities): 3-D, same leading axes as the features and
// the configured width.
void check_side_input(const at::Tensor& side, const at::Tensor& features, const std::string& name,
                      const std::string& label, std::int64_t width) {
  if (side.dim() != 3) {
    throw ValueError(name + " must be a 3-D tensor (batch, seq_len, " + std::to_string(width) + "), got shape " +
                     shape_tuple(side.sizes()) + ".");
  }
  if (side.size(0) != features.size(0) || side.size(1) != features.size(1)) {
    throw ValueError(name + " must have the same batch and sequence dimensions as features.");
  }
  if (side.size(2) != width) {
    throw ValueError("Expected " + label + " feature dim " + std::to_string(width) + ", got " +
                     std::to_string(side.size(2)));
  }
}

at::Tensor first_frames(const at::Tensor& t, std::int64_t frames) { return t.defined() ? t.narrow(1, 0, frames) : t; }

}  // namespace

TransformerPolicyModelImpl::TransformerPolicyModelImpl(const ModelConfig& model_config,
                                                       const recorder::KeybindList& keybinds)
    : config(model_config) {
  const PolicyTransformerOptions trunk = trunk_options(config);
  validate_transformer_options(trunk);
  if (config.next_feature_prediction && config.next_feature_target_dim <= 0) {
    throw ValueError("next_feature_target_dim must be positive, got " + std::to_string(config.next_feature_target_dim) +
                     ".");
  }
  const std::int64_t d = config.d_model;
  projector = register_module("projector", SpatialCNNProjector(config.feature_dim, d, config.feature_dropout));
  if (config.use_feature_deltas) {
    feature_delta_projector = register_module(
        "feature_delta_projector", FeatureDeltaProjector(config.feature_dim, d, config.feature_delta_dropout));
  }
  if (config.temporal_feature_dim > 0) {
    temporal_projector = register_module("temporal_projector", make_vector_projector(config.temporal_feature_dim, d));
  }
  if (config.capability_feature_dim > 0) {
    capability_projector =
        register_module("capability_projector", make_vector_projector(config.capability_feature_dim, d));
  }
  transformer = register_module("transformer", PolicyTransformer(trunk));
  heads = register_module("heads", PolicyActionHeads(d, keybinds));
  if (config.next_feature_prediction) {
    next_feature_target =
        register_module("next_feature_target", NextFeatureTarget(config.feature_dim, config.next_feature_target_dim));
    next_feature_head = register_module("next_feature_head", NextFeatureHead(d, config.next_feature_target_dim));
  }
  if (config.inverse_dynamics_prediction) {
    inverse_dynamics_head = register_module("inverse_dynamics_head", InverseDynamicsHead(d, keybinds));
  }
}

TransformerPolicyModelImpl::Inputs TransformerPolicyModelImpl::checked_inputs(
    const at::Tensor& features, const at::Tensor& attention_mask, const at::Tensor& temporal_features,
    const at::Tensor& capability_features) const {
  if (!features.defined() || features.dim() != 3 || features.size(2) != config.feature_dim) {
    throw ValueError("Expected features with shape (batch, seq_len, " + std::to_string(config.feature_dim) + "), got " +
                     (features.defined() ? shape_tuple(features.sizes()) : std::string("None")) + ".");
  }
  const std::int64_t batch = features.size(0), frames = features.size(1);
  Inputs inputs;
  inputs.features = features.to(projector->spatial_pos.scalar_type());
  if (attention_mask.defined()) {
    check_mask_shape(attention_mask.sizes(), batch, frames);
    inputs.mask = attention_mask;
  }
  // Side vectors only count when the model has their projection.
  if (temporal_projector && temporal_features.defined()) {
    check_side_input(temporal_features, features, "temporal_features", "temporal", config.temporal_feature_dim);
    inputs.temporal = temporal_features.to(inputs.features.scalar_type());
  }
  if (capability_projector && capability_features.defined()) {
    check_side_input(capability_features, features, "capability_features", "capability", config.capability_feature_dim);
    inputs.capability = capability_features.to(inputs.features.scalar_type());
  }
  if (frames > config.max_seq_len) {
    throw ValueError(
        frame_count_message(frames, frames * POLICY_SPATIAL_TOKENS, POLICY_SPATIAL_TOKENS, config.max_seq_len));
  }
  return inputs;
}

at::Tensor TransformerPolicyModelImpl::encode_checked(const Inputs& in, bool last_frame_only) {
  const std::int64_t batch = in.features.size(0), frames = in.features.size(1), d = config.d_model;
  const at::Tensor valid = in.mask.defined() ? in.mask.ne(0) : at::Tensor();

  at::Tensor tokens = projector(in.features.reshape({batch * frames, config.feature_dim}))
                          .view({batch, frames, POLICY_SPATIAL_TOKENS, d});
  if (feature_delta_projector && frames > 0) {
    at::Tensor delta = in.features.narrow(1, 1, frames - 1) - in.features.narrow(1, 0, frames - 1);
    if (valid.defined()) {
      // A difference only means something between two real frames.
      const at::Tensor both = valid.narrow(1, 1, frames - 1).logical_and(valid.narrow(1, 0, frames - 1));
      delta = delta * both.unsqueeze(-1).to(delta.scalar_type());
    }
    delta = at::cat({at::zeros({batch, 1, config.feature_dim}, delta.options()), delta}, 1);
    tokens = tokens +
             feature_delta_projector(delta.reshape({batch * frames, config.feature_dim})).view({batch, frames, 1, d});
  }
  if (in.temporal.defined()) tokens = tokens + temporal_projector->forward(in.temporal).unsqueeze(2);
  if (in.capability.defined()) tokens = tokens + capability_projector->forward(in.capability).unsqueeze(2);

  const at::Tensor out = transformer(tokens.reshape({batch, frames * POLICY_SPATIAL_TOKENS, d}), in.mask,
                                     POLICY_SPATIAL_TOKENS, last_frame_only);
  if (last_frame_only) {
    const at::Tensor hidden = out.mean(1);
    return valid.defined() ? hidden * valid.select(1, frames - 1).unsqueeze(-1).to(hidden.scalar_type()) : hidden;
  }
  const at::Tensor hidden = out.view({batch, frames, POLICY_SPATIAL_TOKENS, d}).mean(2);
  return valid.defined() ? hidden * valid.unsqueeze(-1).to(hidden.scalar_type()) : hidden;
}

at::Tensor TransformerPolicyModelImpl::encode(const at::Tensor& features, const at::Tensor& attention_mask,
                                              const at::Tensor& temporal_features,
                                              const at::Tensor& capability_features) {
  return encode_checked(checked_inputs(features, attention_mask, temporal_features, capability_features), false);
}

PolicyOutputs TransformerPolicyModelImpl::forward(const at::Tensor& features, const at::Tensor& attention_mask,
                                                  const at::Tensor& temporal_features,
                                                  const at::Tensor& capability_features) {
  return heads(encode(features, attention_mask, temporal_features, capability_features));
}

PolicyForwardResult TransformerPolicyModelImpl::forward_with_auxiliary(const at::Tensor& features,
                                                                       const at::Tensor& attention_mask,
                                                                       const at::Tensor& temporal_features,
                                                                       const at::Tensor& capability_features) {
  const Inputs inputs = checked_inputs(features, attention_mask, temporal_features, capability_features);
  const at::Tensor hidden = encode_checked(inputs, false);
  PolicyForwardResult result;
  result.policy = heads(hidden);
  const std::int64_t pairs = std::max<std::int64_t>(hidden.size(1) - 1, 0);
  const at::Tensor before = hidden.narrow(1, 0, pairs);
  const at::Tensor after = hidden.narrow(1, hidden.size(1) - pairs, pairs);
  if (next_feature_head) {
    const at::Tensor next = inputs.features.narrow(1, inputs.features.size(1) - pairs, pairs);
    result.auxiliary.next_feature = NextFeatureOutputs{next_feature_head(before), next_feature_target(next)};
  }
  if (inverse_dynamics_head) result.auxiliary.inverse_dynamics = inverse_dynamics_head(before, after);
  return result;
}

PolicyOutputs TransformerPolicyModelImpl::forward_last_step(const at::Tensor& features,
                                                            const at::Tensor& attention_mask,
                                                            const at::Tensor& temporal_features,
                                                            const at::Tensor& capability_features) {
  Inputs inputs = checked_inputs(features, attention_mask, temporal_features, capability_features);
  const std::int64_t batch = inputs.features.size(0), frames = inputs.features.size(1);
  if (batch == 0 || frames == 0) return heads(take_last_valid_hidden(encode_checked(inputs, false), inputs.mask));
  const at::Tensor index = last_valid_index(inputs.mask, batch, frames, inputs.features.device());
  const std::int64_t first = index.min().item<std::int64_t>(), last = index.max().item<std::int64_t>();
  if (first != last) return heads(take_last_valid_hidden(encode_checked(inputs, false), inputs.mask));
  // Every window ends on the same frame (the usual left-padded case): later frames cannot
  // influence it, and the final block needs only that frame's queries.
  const std::int64_t kept = last + 1;
  inputs.features = first_frames(inputs.features, kept);
  inputs.mask = first_frames(inputs.mask, kept);
  inputs.temporal = first_frames(inputs.temporal, kept);
  inputs.capability = first_frames(inputs.capability, kept);
  return heads(encode_checked(inputs, true));
}

TransformerPolicyModel build_policy_model(const ModelConfig& config, const recorder::KeybindList& keybinds) {
  return TransformerPolicyModel(config, keybinds);
}

at::Tensor last_valid_index(const at::Tensor& attention_mask, std::int64_t batch, std::int64_t frames,
                            const at::Device& device) {
  const auto long_options = at::TensorOptions().dtype(at::kLong).device(device);
  if (!attention_mask.defined()) return at::full({batch}, frames - 1, long_options);
  // Positions counted from 1 so that a window without a real frame gives 0 - 1, clamped to 0.
  const at::Tensor positions = at::arange(1, frames + 1, long_options);
  return (attention_mask.to(device).ne(0).to(at::kLong) * positions).amax(1).sub(1).clamp_min(0);
}

at::Tensor take_last_valid_hidden(const at::Tensor& hidden, const at::Tensor& attention_mask) {
  const std::int64_t batch = hidden.size(0), frames = hidden.size(1), width = hidden.size(2);
  if (attention_mask.defined()) check_mask_shape(attention_mask.sizes(), batch, frames);
  const at::Tensor index = last_valid_index(attention_mask, batch, frames, hidden.device());
  return hidden.gather(1, index.view({batch, 1, 1}).expand({batch, 1, width})).squeeze(1);
}

std::vector<std::pair<std::string, at::Tensor>> state_entries(const torch::nn::Module& module) {
  std::vector<std::pair<std::string, at::Tensor>> entries;
  for (const auto& item : module.named_parameters(/*recurse=*/false)) entries.emplace_back(item.key(), item.value());
  for (const auto& item : module.named_buffers(/*recurse=*/false)) entries.emplace_back(item.key(), item.value());
  for (const auto& child : module.named_children()) {
    for (auto& [name, tensor] : state_entries(*child.value())) {
      entries.emplace_back(child.key() + "." + name, std::move(tensor));
    }
  }
  return entries;
}

}  // namespace ldv::models::v1
