#pragma once
// The training objective: weighted binary cross-entropy for keys and move decisions, a smooth L1
// term for mouse and stick deltas, the optional self-supervised terms, and the batch metrics
// shown next to the loss.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/v1/model/action_heads.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/shards/feature_sequence_dataset.h"

namespace ldv::models::v1 {

// Positive-class weights: per binary section one weight per key, per analog section one weight
// for its move decision (a vector of length 1). float32.
struct LossWeights {
  std::map<std::string, at::Tensor> binary_pos_weight;
  std::map<std::string, at::Tensor> analog_move_pos_weight;
  LossWeights to_device(const c10::Device& device) const;
};

// An ordered name -> value map (per-section losses, then metrics).
using LogMap = std::vector<std::pair<std::string, double>>;

// "last_step" or "all_steps"; ValueError "Unsupported loss_mode '{mode}'. Expected 'last_step' or
// 'all_steps'." otherwise.
void check_loss_mode(const std::string& mode);

// sum(values x mask) / max(sum(mask), 1), over every element.
at::Tensor masked_mean(const at::Tensor& values, const at::Tensor& mask);

// The loss mask [B, T]: the attention mask, times the target weights when given, and in
// "last_step" mode only each window's last real row.
at::Tensor loss_mask(const at::Tensor& attention_mask, const at::Tensor& target_weight, const std::string& loss_mode);

struct LossResult {
  at::Tensor loss;  // scalar, differentiable
  LogMap log;       // per-section losses (output order), then the batch metrics
};

// The policy loss of per-frame outputs [B, T, ...] against per-row targets (one entry per section;
// matched by name). `target_weight` may be undefined.
LossResult compute_loss(const PolicyOutputs& outputs, const std::vector<SectionTargetTensors>& targets,
                        const at::Tensor& attention_mask, const at::Tensor& target_weight,
                        const std::string& loss_mode, const LossWeights& weights, double huber_beta);

// The metric/... entries over the rows where `mask` > 0; empty when there is none.
LogMap compute_batch_metrics(const PolicyOutputs& outputs, const std::vector<SectionTargetTensors>& targets,
                             const at::Tensor& mask, const at::Tensor& target_weight);

struct AuxiliaryLossResult {
  at::Tensor total;  // weighted sum of the auxiliary losses (a scalar 0 when none ran)
  LogMap log;        // loss/next_feature, metric/next_feature_var_explained, loss/inverse_dynamics, aux_inverse/...
  bool ran = false;
};

AuxiliaryLossResult compute_auxiliary_loss(const AuxiliaryOutputs& auxiliary, const TrainingBatch& batch,
                                           double next_feature_weight, double inverse_dynamics_weight,
                                           const LossWeights& weights, double huber_beta);

}  // namespace ldv::models::v1
