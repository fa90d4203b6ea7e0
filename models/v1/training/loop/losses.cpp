#include "models/v1/training/loop/losses.h"

#include <ATen/ATen.h>
#include <torch/nn/functional/loss.h>

#include <algorithm>

#include "common/errors.h"
#include "models/v1/model/model_messages.h"

namespace ldv::models::v1 {
namespace {

const SectionTargetTensors* find_targets(const std::vector<SectionTargetTensors>& targets, const std::string& name) {
  for (const auto& target : targets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

const SectionTargetTensors& targets_of(const std::vector<SectionTargetTensors>& targets, const std::string& name) {
  const SectionTargetTensors* found = find_targets(targets, name);
  if (!found) throw LookupError("No targets for section '" + name + "'.");
  return *found;
}

// [B, T] or [B, T, 1] -> [B, T].
at::Tensor move_logit_of(const SectionOutputs& outputs, const at::Tensor& move_target) {
  const at::Tensor& logit = outputs.move_logit;
  if (logit.sizes() == move_target.sizes()) return logit;
  if (logit.dim() == move_target.dim() + 1 && logit.size(-1) == 1 &&
      logit.sizes().slice(0, move_target.dim()) == move_target.sizes()) {
    return logit.squeeze(-1);
  }
  std::vector<std::int64_t> with_axis(move_target.sizes().begin(), move_target.sizes().end());
  with_axis.push_back(1);
  throw ValueError("Expected move_logit with shape " + shape_tuple(move_target.sizes()) + " or " +
                   shape_tuple(with_axis) + ", got " + shape_tuple(logit.sizes()) + ".");
}

at::Tensor weight_or_ones(const std::map<std::string, at::Tensor>& weights, const std::string& name,
                          std::int64_t width, const at::Tensor& like) {
  const auto found = weights.find(name);
  if (found != weights.end()) return found->second.to(like.device(), at::kFloat);
  return at::ones({width}, like.options().dtype(at::kFloat));
}

// Per-element BCE with logits, a positive target's term scaled by its weight.
at::Tensor weighted_bce(const at::Tensor& logits, const at::Tensor& targets, const at::Tensor& pos_weight) {
  return at::binary_cross_entropy_with_logits(logits, targets, {}, pos_weight, at::Reduction::None);
}

double ratio(double numerator, double denominator, double when_empty) {
  return denominator > 0 ? numerator / denominator : when_empty;
}

}  // namespace

LossWeights LossWeights::to_device(const c10::Device& device) const {
  LossWeights out;
  for (const auto& [name, w] : binary_pos_weight) out.binary_pos_weight[name] = w.to(device);
  for (const auto& [name, w] : analog_move_pos_weight) out.analog_move_pos_weight[name] = w.to(device);
  return out;
}

void check_loss_mode(const std::string& mode) {
  if (mode != "last_step" && mode != "all_steps") {
    throw ValueError("Unsupported loss_mode '" + mode + "'. Expected 'last_step' or 'all_steps'.");
  }
}

at::Tensor masked_mean(const at::Tensor& values, const at::Tensor& mask) {
  const at::Tensor m = mask.to(values.scalar_type());
  return (values * m).sum() / m.sum().clamp_min(1.0);
}

at::Tensor loss_mask(const at::Tensor& attention_mask, const at::Tensor& target_weight, const std::string& loss_mode) {
  check_loss_mode(loss_mode);
  at::Tensor mask = attention_mask.to(at::kFloat);
  if (target_weight.defined()) mask = mask * target_weight.to(mask.device(), at::kFloat);
  if (loss_mode == "last_step") {
    const std::int64_t frames = attention_mask.size(1);
    const at::Tensor positions = at::arange(1, frames + 1, attention_mask.options().dtype(at::kLong));
    const at::Tensor last = (attention_mask.ne(0).to(at::kLong) * positions).amax(1, true).sub(1).clamp_min(0);
    const at::Tensor one_hot = at::zeros_like(mask).scatter_(1, last, 1.0);
    mask = mask * one_hot * attention_mask.ne(0).any(1, true).to(at::kFloat);
  }
  return mask;
}

LossResult compute_loss(const PolicyOutputs& outputs, const std::vector<SectionTargetTensors>& targets,
                        const at::Tensor& attention_mask, const at::Tensor& target_weight,
                        const std::string& loss_mode, const LossWeights& weights, double huber_beta) {
  const at::Tensor mask = loss_mask(attention_mask, target_weight, loss_mode);
  const double beta = std::max(1e-6, huber_beta);
  LossResult result;
  std::vector<at::Tensor> section_losses;
  for (const auto& [name, out] : outputs) {
    at::Tensor section_loss;
    if (out.logits.defined()) {
      const SectionTargetTensors& target = targets_of(targets, name);
      const at::Tensor y = target.state.to(out.logits.scalar_type());
      const at::Tensor pw = weight_or_ones(weights.binary_pos_weight, name, out.logits.size(-1), out.logits);
      section_loss = masked_mean(weighted_bce(out.logits, y, pw).mean(-1), mask);
    } else if (out.delta.defined()) {
      const SectionTargetTensors& target = targets_of(targets, name);
      const at::Tensor move = target.move.to(out.delta.scalar_type());
      const at::Tensor logit = move_logit_of(out, move);
      const at::Tensor pw = weight_or_ones(weights.analog_move_pos_weight, name, 1, logit);
      const at::Tensor move_loss = weighted_bce(logit, move, pw);
      const at::Tensor goal = at::stack({target.nx, target.ny}, -1).to(out.delta.scalar_type());
      const at::Tensor delta_loss = at::smooth_l1_loss(out.delta, goal, at::Reduction::None, beta).mean(-1);
      section_loss = masked_mean(move_loss, mask) + masked_mean(delta_loss, mask * move);
    } else {
      throw ValueError("Unsupported output layout for section '" + name + "'.");
    }
    result.log.emplace_back(name, section_loss.item<double>());
    section_losses.push_back(section_loss);
  }
  if (section_losses.empty()) {
    result.loss = at::zeros({}, mask.options());
  } else {
    result.loss = at::stack(section_losses).sum();
    if (section_losses.size() > 1) result.loss = result.loss / static_cast<double>(section_losses.size());
  }
  const LogMap metrics = compute_batch_metrics(outputs, targets, mask, target_weight);
  result.log.insert(result.log.end(), metrics.begin(), metrics.end());
  return result;
}

LogMap compute_batch_metrics(const PolicyOutputs& outputs, const std::vector<SectionTargetTensors>& targets,
                             const at::Tensor& mask, const at::Tensor& target_weight) {
  at::NoGradGuard no_grad;
  const at::Tensor selected = mask.gt(0);
  const double steps = selected.sum().item<double>();
  if (steps == 0) return {};

  at::Tensor target_active = at::zeros_like(selected);
  at::Tensor predicted_active = at::zeros_like(selected);
  double tp = 0, fp = 0, fn = 0;
  double analog_pairs = 0, analog_agree = 0, move_tp = 0, move_fp = 0, move_fn = 0;
  double delta_error = 0, delta_count = 0;
  bool any_analog = false;
  for (const auto& [name, out] : outputs) {
    const SectionTargetTensors* target = find_targets(targets, name);
    if (!target) continue;
    if (out.logits.defined()) {
      const at::Tensor y = target->state.to(out.logits.device()).gt(0.5);
      const at::Tensor p = out.logits.detach().ge(0);  // sigmoid >= 0.5
      const at::Tensor sel = selected.unsqueeze(-1);
      tp += (p & y & sel).sum().item<double>();
      fp += (p & ~y & sel).sum().item<double>();
      fn += (~p & y & sel).sum().item<double>();
      target_active = target_active | y.any(-1);
      predicted_active = predicted_active | p.any(-1);
    } else if (out.delta.defined()) {
      any_analog = true;
      const at::Tensor moving = target->move.to(out.delta.device());
      const at::Tensor y = moving.gt(0.5);
      const at::Tensor p = move_logit_of(out, moving).detach().ge(0);
      analog_pairs += steps;
      analog_agree += (p.eq(y) & selected).sum().item<double>();
      move_tp += (p & y & selected).sum().item<double>();
      move_fp += (p & ~y & selected).sum().item<double>();
      move_fn += (~p & y & selected).sum().item<double>();
      target_active = target_active | y;
      predicted_active = predicted_active | p;
      const at::Tensor goal = at::stack({target->nx, target->ny}, -1).to(out.delta.device());
      const at::Tensor active = (y & selected).unsqueeze(-1).to(at::kFloat);
      delta_error += ((out.delta.detach() - goal).abs() * active).sum().item<double>();
      delta_count += active.sum().item<double>() * 2;
    }
  }
  const at::Tensor active_sel = target_active & selected;
  const double active = active_sel.sum().item<double>();
  const double recalled = (active_sel & predicted_active).sum().item<double>();
  double rare_recall = 1.0;
  if (target_weight.defined()) {
    const at::Tensor rare = active_sel & target_weight.to(selected.device()).gt(1.0);
    rare_recall = ratio((rare & predicted_active).sum().item<double>(), rare.sum().item<double>(), 1.0);
  }
  LogMap log;
  log.emplace_back("metric/noop_rate", (steps - active) / steps);
  log.emplace_back("metric/active_recall", ratio(recalled, active, 1.0));
  log.emplace_back("metric/binary_f1", tp + fp + fn == 0 ? 1.0 : 2 * tp / std::max(1e-9, 2 * tp + fp + fn));
  log.emplace_back("metric/analog_active_acc", any_analog ? ratio(analog_agree, analog_pairs, 1.0) : 1.0);
  log.emplace_back("metric/analog_move_precision", ratio(move_tp, move_tp + move_fp, 1.0));
  log.emplace_back("metric/analog_move_recall", ratio(move_tp, move_tp + move_fn, 1.0));
  log.emplace_back("metric/analog_delta_mae_active", ratio(delta_error, delta_count, 0.0));
  log.emplace_back("metric/rare_recall", rare_recall);
  return log;
}

AuxiliaryLossResult compute_auxiliary_loss(const AuxiliaryOutputs& auxiliary, const TrainingBatch& batch,
                                           double next_feature_weight, double inverse_dynamics_weight,
                                           const LossWeights& weights, double huber_beta) {
  AuxiliaryLossResult result;
  const at::Tensor mask = batch.attention_mask.to(at::kFloat);
  const std::int64_t frames = mask.size(1);
  result.total = at::zeros({}, mask.options());
  if (frames < 2) return result;
  const at::Tensor transition = mask.slice(1, 0, frames - 1) * mask.slice(1, 1, frames);
  const bool any_transition = transition.sum().item<double>() > 0;

  if (next_feature_weight > 0 && auxiliary.next_feature && any_transition) {
    const auto& next = *auxiliary.next_feature;
    const at::Tensor loss = masked_mean((next.pred - next.target).pow(2).mean(-1), transition);
    result.total = result.total + next_feature_weight * loss;
    result.log.emplace_back("loss/next_feature", loss.item<double>());
    const double mean_square = masked_mean(next.target.pow(2).mean(-1), transition).item<double>();
    if (mean_square > 1e-8) {
      result.log.emplace_back("metric/next_feature_var_explained", 1.0 - loss.item<double>() / mean_square);
    }
    result.ran = true;
  }
  if (inverse_dynamics_weight > 0 && auxiliary.inverse_dynamics && any_transition) {
    // The action taken in frame t explains the step from t to t + 1.
    std::vector<SectionTargetTensors> present;
    for (const auto& section : batch.present_targets) {
      SectionTargetTensors cut = section;
      for (at::Tensor* t : {&cut.state, &cut.nx, &cut.ny, &cut.move}) {
        if (t->defined()) *t = t->slice(1, 0, frames - 1);
      }
      present.push_back(std::move(cut));
    }
    const at::Tensor weight = batch.present_target_weight.slice(1, 0, frames - 1) * transition;
    LossResult inverse = compute_loss(*auxiliary.inverse_dynamics, present, transition, weight, "all_steps", weights,
                                      huber_beta);
    result.total = result.total + inverse_dynamics_weight * inverse.loss;
    result.log.emplace_back("loss/inverse_dynamics", inverse.loss.item<double>());
    for (const auto& [name, value] : inverse.log) {
      if (name.rfind("metric/", 0) == 0) result.log.emplace_back("aux_inverse/" + name, value);
    }
    result.ran = true;
  }
  return result;
}

}  // namespace ldv::models::v1
