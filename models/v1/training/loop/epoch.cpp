#include "models/v1/training/loop/epoch.h"

#include <ATen/ATen.h>
#include <torch/nn/utils/clip_grad.h>

#include <chrono>
#include <cstdio>

#include "common/text.h"

namespace ldv::models::v1 {
namespace {

at::Tensor moved(const at::Tensor& tensor, const c10::Device& device) {
  return tensor.defined() ? tensor.to(device, /*non_blocking=*/true) : tensor;
}

std::string step_text(std::int64_t step) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%05lld", static_cast<long long>(step));
  return buffer;
}

std::string log_parts(const LogMap& log) {
  std::string text;
  for (const auto& [name, value] : log) {
    if (!text.empty()) text += " | ";
    text += name + "=" + format_fixed(value, 3);
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Puts the model back in training mode when it was training, however the pass ends.
class TrainingModeRestorer {
 public:
  explicit TrainingModeRestorer(TransformerPolicyModel& model) : model_(model), was_training_(model->is_training()) {}
  ~TrainingModeRestorer() {
    if (was_training_) model_->train();
  }

 private:
  TransformerPolicyModel& model_;
  bool was_training_;
};

}  // namespace

TrainingBatch batch_to_device(const TrainingBatch& batch, const c10::Device& device) {
  TrainingBatch out;
  out.features = moved(batch.features, device);
  out.attention_mask = moved(batch.attention_mask, device);
  out.target_weight = moved(batch.target_weight, device);
  out.present_target_weight = moved(batch.present_target_weight, device);
  out.temporal_features = moved(batch.temporal_features, device);
  out.capability_features = moved(batch.capability_features, device);
  for (const auto* list : {&batch.targets, &batch.present_targets}) {
    auto& target = list == &batch.targets ? out.targets : out.present_targets;
    for (const auto& section : *list) {
      SectionTargetTensors copy = section;
      copy.state = moved(section.state, device);
      copy.nx = moved(section.nx, device);
      copy.ny = moved(section.ny, device);
      copy.move = moved(section.move, device);
      target.push_back(std::move(copy));
    }
  }
  return out;
}

std::optional<double> evaluate_loss(TransformerPolicyModel& model, FeatureBatchLoader* loader,
                                    const c10::Device& device, const LossWeights& weights,
                                    const EvaluateOptions& options) {
  const std::string& label = options.label;
  if (!loader || loader->num_batches() == 0) {
    emit_status("[" + label + "] skipped: no validation batches.", options.status);
    return std::nullopt;
  }
  auto batches = static_cast<std::int64_t>(loader->num_batches());
  if (options.max_batches) batches = std::min(batches, std::max<std::int64_t>(0, *options.max_batches));
  if (batches == 0) {
    emit_status("[" + label + "] skipped: max_batches=0.", options.status);
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  TrainingModeRestorer restore(model);
  model->eval();
  at::NoGradGuard no_grad;
  const LossWeights device_weights = weights.to_device(device);
  emit_status("[" + label + "] started: " + std::to_string(batches) + " validation batches.", options.status);

  double weighted_sum = 0.0;
  std::int64_t samples = 0;
  loader->start_epoch();
  const std::int64_t every = std::max<std::int64_t>(1, batches / 10);
  for (std::int64_t i = 1; i <= batches; ++i) {
    const auto next = loader->next();
    if (!next) break;
    const TrainingBatch batch = batch_to_device(*next, device);
    const PolicyOutputs outputs =
        model->forward(batch.features, batch.attention_mask, batch.temporal_features, batch.capability_features);
    const LossResult loss = compute_loss(outputs, batch.targets, batch.attention_mask, batch.target_weight,
                                         options.loss_mode, device_weights, options.huber_beta);
    const std::int64_t size = batch.features.size(0);
    weighted_sum += loss.loss.item<double>() * static_cast<double>(size);
    samples += size;
    if (options.progress) options.progress(i, batches);
    if (i == 1 || i == batches || i % every == 0) {
      emit_status("[" + label + "] progress: batch " + std::to_string(i) + "/" + std::to_string(batches) + ".",
                  options.status);
    }
    if (options.control) options.control(options.control_safe_to_save);
  }
  if (samples == 0) {
    emit_status("[" + label + "] finished: no validation samples were seen.", options.status);
    return std::nullopt;
  }
  const double value = weighted_sum / static_cast<double>(samples);
  emit_status("[" + label + "] finished: val_loss=" + format_fixed(value, 4) + " over " + with_thousands(samples) +
                  " samples in " + format_fixed(seconds_since(start), 1) + "s.",
              options.status);
  return value;
}

double train_one_epoch(TransformerPolicyModel& model, FeatureBatchLoader& loader, torch::optim::Optimizer& optimizer,
                       const c10::Device& device, const LossWeights& weights, const EpochOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  model->train();
  optimizer.zero_grad();
  const std::int64_t k = std::max<std::int64_t>(1, options.accumulation_steps);
  const auto n = static_cast<std::int64_t>(loader.num_batches());
  const bool want_auxiliary = options.next_feature_loss_weight > 0 || options.inverse_dynamics_loss_weight > 0;
  const LossWeights device_weights = weights.to_device(device);
  const std::string epoch = std::to_string(options.epoch);
  std::vector<at::Tensor> parameters = model->parameters();

  double loss_sum = 0.0;
  std::int64_t samples = 0;
  loader.start_epoch();
  for (std::int64_t s = 0; s < n; ++s) {
    const auto next = loader.next();
    if (!next) break;
    const TrainingBatch batch = batch_to_device(*next, device);

    at::Tensor total;
    LogMap log;
    if (want_auxiliary) {
      const PolicyForwardResult result = model->forward_with_auxiliary(
          batch.features, batch.attention_mask, batch.temporal_features, batch.capability_features);
      LossResult policy = compute_loss(result.policy, batch.targets, batch.attention_mask, batch.target_weight,
                                       options.loss_mode, device_weights, options.huber_beta);
      const AuxiliaryLossResult auxiliary =
          compute_auxiliary_loss(result.auxiliary, batch, options.next_feature_loss_weight,
                                 options.inverse_dynamics_loss_weight, device_weights, options.huber_beta);
      total = policy.loss;
      log = std::move(policy.log);
      if (auxiliary.ran) {
        total = total + auxiliary.total;
        log.insert(log.begin(), {"loss/policy", policy.loss.item<double>()});
        log.insert(log.end(), auxiliary.log.begin(), auxiliary.log.end());
      }
    } else {
      const PolicyOutputs outputs =
          model->forward(batch.features, batch.attention_mask, batch.temporal_features, batch.capability_features);
      LossResult policy = compute_loss(outputs, batch.targets, batch.attention_mask, batch.target_weight,
                                       options.loss_mode, device_weights, options.huber_beta);
      total = policy.loss;
      log = std::move(policy.log);
    }

    // Batches are grouped k at a time (the last group may be shorter); each contributes its
    // share of the group's mean.
    const std::int64_t group_start = (s / k) * k;
    const std::int64_t group_size = std::min(group_start + k, n) - group_start;
    (total / static_cast<double>(group_size)).backward();
    const bool stepped = (s + 1) % k == 0 || s == n - 1;
    if (stepped) {
      if (options.grad_clip > 0) torch::nn::utils::clip_grad_norm_(parameters, options.grad_clip);
      optimizer.step();
      optimizer.zero_grad();
    }

    const double loss = total.item<double>();
    const std::int64_t size = batch.features.size(0);
    loss_sum += loss * static_cast<double>(size);
    samples += size;
    if (options.log_interval > 0 && s % options.log_interval == 0) {
      emit_status("[epoch " + epoch + "] step " + step_text(s) + "  loss=" + format_fixed(loss, 4) + "  " +
                      log_parts(log),
                  options.status);
    }
    if (options.progress) options.progress(s + 1, n, loss, log);
    if (options.control) options.control(stepped);

    if (options.validation_loader && options.validation_interval > 0 && (s + 1) % options.validation_interval == 0) {
      EvaluateOptions evaluate;
      evaluate.loss_mode = options.loss_mode;
      evaluate.huber_beta = options.huber_beta;
      evaluate.label = "epoch " + epoch + " step " + step_text(s + 1) + " validation";
      evaluate.status = options.status;
      evaluate.progress = options.validation_progress;
      evaluate.control = options.control;
      evaluate.control_safe_to_save = stepped;
      if (const auto value = evaluate_loss(model, options.validation_loader, device, weights, evaluate)) {
        emit_status("[epoch " + epoch + "] step " + step_text(s + 1) + "  val_loss=" + format_fixed(*value, 4),
                    options.status);
        if (options.on_validation) options.on_validation(s + 1, n, *value);
      }
    }
  }
  const double average = loss_sum / static_cast<double>(std::max<std::int64_t>(1, samples));
  emit_status("[epoch " + epoch + "] train done  avg_loss=" + format_fixed(average, 4) + "  time=" +
                  format_fixed(seconds_since(start), 1) + "s",
              options.status);

  if (options.validation_loader) {
    EvaluateOptions evaluate;
    evaluate.loss_mode = options.loss_mode;
    evaluate.huber_beta = options.huber_beta;
    evaluate.label = "epoch " + epoch + " final validation";
    evaluate.status = options.status;
    evaluate.progress = options.validation_progress;
    evaluate.control = options.control;
    evaluate.control_safe_to_save = true;
    if (const auto value = evaluate_loss(model, options.validation_loader, device, weights, evaluate)) {
      emit_status("[epoch " + epoch + "] val_loss=" + format_fixed(*value, 4), options.status);
      if (options.on_validation) options.on_validation(n, n, *value);
    }
  }
  return average;
}

}  // namespace ldv::models::v1
