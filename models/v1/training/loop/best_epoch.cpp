#include "models/v1/training/loop/best_epoch.h"

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <cmath>

#include "common/errors.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {

std::string best_epoch_text(const BestEpoch& best) {
  return "Best epoch: " + std::to_string(best.epoch) + " (validation loss " + format_fixed(best.val_loss, 4) + ")";
}

void add_best_epoch(Json& summary, const BestEpoch& best, bool rounded) {
  summary["best_epoch"] = best.epoch;
  summary["best_val_loss"] = rounded ? round_to(best.val_loss, 6) : best.val_loss;
}

bool BestEpochTracker::observe(std::int64_t epoch, std::optional<double> val_loss, torch::nn::Module& model) {
  if (!val_loss || !std::isfinite(*val_loss)) return false;
  if (best_ && !(*val_loss < best_->val_loss)) return false;
  // A copy, not a view: training goes on changing the live tensors in place.
  std::vector<std::pair<std::string, at::Tensor>> state;
  for (auto& [name, tensor] : named_tensors(model)) state.emplace_back(name, tensor.detach().to(at::kCPU, /*non_blocking=*/false, /*copy=*/true));
  state_ = std::move(state);
  best_ = BestEpoch{epoch, *val_loss};
  return true;
}

bool BestEpochTracker::observe_saved(std::int64_t epoch, double val_loss, const io::ArchiveValue& state,
                                     torch::nn::Module& model) {
  if (!std::isfinite(val_loss) || (best_ && !(val_loss < best_->val_loss))) return false;
  if (!state.is_dict()) throw ValueError("Model state must be a dict.");
  std::vector<std::pair<std::string, at::Tensor>> copy;
  for (auto& [name, tensor] : named_tensors(model)) {
    const io::ArchiveValue* saved = state.as_dict().find(name);
    if (!saved || !saved->is_tensor() || !saved->as_tensor().sizes().equals(tensor.sizes())) {
      throw ValueError("Saved model state does not fit the model at " + name + ".");
    }
    copy.emplace_back(name, saved->as_tensor().detach().to(at::kCPU, /*non_blocking=*/false, /*copy=*/true));
  }
  state_ = std::move(copy);
  best_ = BestEpoch{epoch, val_loss};
  return true;
}

bool BestEpochTracker::restore(torch::nn::Module& model) const {
  if (!best_) return false;
  const auto targets = named_tensors(model);
  if (targets.size() != state_.size()) throw ValueError("The model's parameters differ from the best epoch's copy.");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].first != state_[i].first || !targets[i].second.sizes().equals(state_[i].second.sizes())) {
      throw ValueError("The model's parameter " + targets[i].first + " differs from the best epoch's copy.");
    }
  }
  at::NoGradGuard no_grad;
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i].second.copy_(state_[i].second);
  return true;
}

}  // namespace ldv::models::v1
