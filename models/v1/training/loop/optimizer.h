#pragma once
// The optimizer and the per-epoch learning-rate schedule of a training run.
#include <cstdint>
#include <memory>

#include <torch/nn/module.h>
#include <torch/optim/adamw.h>

#include "models/io/archive_value.h"
#include "models/v1/training/config/training_config.h"

namespace ldv::models::v1 {

// The floor of the cosine schedule as a share of the configured learning rate.
inline constexpr double COSINE_FLOOR_FACTOR = 0.05;

// AdamW over every parameter of `model` as one group, with the configured learning rate and
// decoupled weight decay; betas (0.9, 0.999) and epsilon 1e-8 as the library defaults.
std::unique_ptr<torch::optim::AdamW> build_optimizer(const TrainingConfig& config, torch::nn::Module& model);

// Cosine annealing stepped once after every epoch, without warm-up and without restarts: after e
// steps each group's rate is floor + (base - floor) x (1 + cos(pi x e / period)) / 2, with
// floor = 0.05 x base and period = max(1, epochs). The optimizer must outlive the schedule.
class CosineSchedule {
 public:
  // Takes the groups' current rates as their base rates (last_epoch 0).
  CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t epochs);

  // One epoch done: advances last_epoch and sets every group's rate.
  void step();

  std::int64_t last_epoch() const noexcept { return last_epoch_; }
  std::int64_t period() const noexcept { return period_; }
  // The rate of group `group` after `epoch` steps.
  double rate_at(std::int64_t epoch, std::size_t group = 0) const;

  // Plain-data state: {"T_max", "eta_min", "base_lrs", "last_epoch", "_step_count", "_last_lr"}.
  io::ArchiveValue state() const;
  // Restores a state() and applies its rates to the optimizer. ValueError when it does not fit
  // (missing or mistyped entries, a different number of groups); nothing changes then.
  void restore(const io::ArchiveValue& state);

 private:
  void apply_rates();

  torch::optim::Optimizer& optimizer_;
  std::int64_t period_;
  std::vector<double> base_rates_;
  std::vector<double> floors_;
  std::int64_t last_epoch_ = 0;
};

}  // namespace ldv::models::v1
