#pragma once
// One training epoch and the validation pass: batches through the network, gradient
// accumulation and clipping, log lines, callbacks and cooperative cancellation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <torch/optim/optimizer.h>

#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/losses.h"
#include "models/v1/training/loop/status.h"
#include "models/v1/training/shards/data_loader.h"

namespace ldv::models::v1 {

// (done, total)
using CountProgressCallback = std::function<void(std::int64_t, std::int64_t)>;
// Called at the cancellation points; may throw to abort. The argument tells whether model,
// optimizer and schedule are at a consistent point where a checkpoint can be written.
using ControlCallback = std::function<void(std::optional<bool> safe_to_save)>;
// (step in epoch, steps in epoch, loss, per-step log)
using StepProgressCallback = std::function<void(std::int64_t, std::int64_t, double, const LogMap&)>;
// (step in epoch, steps in epoch, validation loss)
using ValidationCallback = std::function<void(std::int64_t, std::int64_t, double)>;

// The batch's tensors on `device` (non-blocking copies).
TrainingBatch batch_to_device(const TrainingBatch& batch, const c10::Device& device);

struct EvaluateOptions {
  std::string loss_mode = "last_step";
  double huber_beta = 1.0;
  std::optional<std::int64_t> max_batches;
  std::string label = "validation";
  StatusCallback status;
  CountProgressCallback progress;
  ControlCallback control;
  std::optional<bool> control_safe_to_save;  // what the control callback is told
};

// Mean validation loss over the loader, or nothing when no batch or sample was seen.
std::optional<double> evaluate_loss(TransformerPolicyModel& model, FeatureBatchLoader* loader,
                                    const c10::Device& device, const LossWeights& weights,
                                    const EvaluateOptions& options = {});

struct EpochOptions {
  double grad_clip = 1.0;
  std::int64_t log_interval = 20;
  std::int64_t epoch = 1;
  std::string loss_mode = "last_step";
  double huber_beta = 1.0;
  double next_feature_loss_weight = 0.0;
  double inverse_dynamics_loss_weight = 0.0;
  std::int64_t accumulation_steps = 1;
  StepProgressCallback progress;
  StatusCallback status;
  FeatureBatchLoader* validation_loader = nullptr;
  std::int64_t validation_interval = 0;
  ValidationCallback on_validation;
  CountProgressCallback validation_progress;
  ControlCallback control;
};

// Trains one epoch over `loader` (starting a fresh epoch of it) and gives the mean training loss.
double train_one_epoch(TransformerPolicyModel& model, FeatureBatchLoader& loader, torch::optim::Optimizer& optimizer,
                       const c10::Device& device, const LossWeights& weights, const EpochOptions& options = {});

}  // namespace ldv::models::v1
