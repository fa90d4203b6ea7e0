#include "models/v1/training/loop/optimizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/errors.h"

namespace ldv::models::v1 {

std::unique_ptr<torch::optim::AdamW> build_optimizer(const TrainingConfig& config, torch::nn::Module& model) {
  torch::optim::AdamWOptions options(config.training.learning_rate);
  options.weight_decay(config.training.weight_decay);
  return std::make_unique<torch::optim::AdamW>(model.parameters(), options);
}

CosineSchedule::CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t epochs)
    : optimizer_(optimizer), period_(std::max<std::int64_t>(1, epochs)) {
  for (const auto& group : optimizer_.param_groups()) {
    const double base = group.options().get_lr();
    base_rates_.push_back(base);
    floors_.push_back(COSINE_FLOOR_FACTOR * base);
  }
}

double CosineSchedule::rate_at(std::int64_t epoch, std::size_t group) const {
  const double base = base_rates_.at(group);
  const double floor = floors_.at(group);
  const double phase = std::numbers::pi * static_cast<double>(epoch) / static_cast<double>(period_);
  return floor + (base - floor) * (1.0 + std::cos(phase)) / 2.0;
}

void CosineSchedule::step() {
  ++last_epoch_;
  apply_rates();
}

void CosineSchedule::apply_rates() {
  auto& groups = optimizer_.param_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].options().set_lr(rate_at(last_epoch_, g));
}

io::ArchiveValue CosineSchedule::state() const {
  io::ArchiveList base_lrs(base_rates_.begin(), base_rates_.end());
  io::ArchiveList last_lrs;
  for (std::size_t g = 0; g < base_rates_.size(); ++g) last_lrs.emplace_back(rate_at(last_epoch_, g));
  io::ArchiveDict out;
  out.set("T_max", period_);
  out.set("eta_min", floors_.empty() ? 0.0 : floors_.front());
  out.set("base_lrs", std::move(base_lrs));
  out.set("last_epoch", last_epoch_);
  out.set("_step_count", last_epoch_ + 1);
  out.set("_last_lr", std::move(last_lrs));
  return out;
}

void CosineSchedule::restore(const io::ArchiveValue& state) {
  std::int64_t period = 0;
  std::int64_t last_epoch = 0;
  std::vector<double> bases;
  try {
    const auto& dict = state.as_dict();
    period = dict.at("T_max").as_int();
    last_epoch = dict.at("last_epoch").as_int();
    for (const auto& item : dict.at("base_lrs").items()) bases.push_back(item.as_double());
  } catch (const Error& error) {
    throw ValueError(std::string("Schedule state cannot be restored: ") + error.what());
  }
  if (period < 1 || last_epoch < 0) {
    throw ValueError("Schedule state cannot be restored: T_max=" + std::to_string(period) +
                     ", last_epoch=" + std::to_string(last_epoch) + ".");
  }
  if (bases.size() != optimizer_.param_groups().size()) {
    throw ValueError("Schedule state cannot be restored: it has " + std::to_string(bases.size()) +
                     " parameter groups, the optimizer has " + std::to_string(optimizer_.param_groups().size()) + ".");
  }
  period_ = period;
  last_epoch_ = last_epoch;
  base_rates_ = bases;
  floors_.clear();
  for (double base : base_rates_) floors_.push_back(COSINE_FLOOR_FACTOR * base);
  apply_rates();
}

}  // namespace ldv::models::v1
