#pragma once
// The epoch with the lowest validation loss of a run, and a copy of the weights it ended with.
// Validation loss often bottoms out early and rises while the training loss keeps falling; the
// model that plays should be the one that generalised best, not simply the last one.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

#include "common/json.h"
#include "models/io/archive_value.h"

namespace ldv::models::v1 {

struct BestEpoch {
  std::int64_t epoch = 0;
  double val_loss = 0.0;
};

// "Best epoch: 3 (validation loss 0.4120)".
std::string best_epoch_text(const BestEpoch& best);

// Adds `best_epoch` and `best_val_loss` (rounded to 6 decimals when `rounded`) to a summary map.
void add_best_epoch(Json& summary, const BestEpoch& best, bool rounded = false);

class BestEpochTracker {
 public:
  // Records an epoch's end-of-epoch validation loss. A strictly lower finite loss than any seen
  // before makes it the best, and the model's parameters and buffers are copied (on the CPU).
  // Returns whether it became the best. A missing or non-finite loss changes nothing.
  bool observe(std::int64_t epoch, std::optional<double> val_loss, torch::nn::Module& model);

  // The same for an epoch whose weights are only in a saved model_state (an earlier run's best
  // epoch when a run resumes). ValueError when the state does not fit the model's parameters.
  bool observe_saved(std::int64_t epoch, double val_loss, const io::ArchiveValue& state, torch::nn::Module& model);

  const std::optional<BestEpoch>& best() const { return best_; }

  // Copies the best epoch's weights back into `model` (same parameter paths). Returns false, and
  // leaves the model alone, when there is no best epoch.
  bool restore(torch::nn::Module& model) const;

 private:
  std::optional<BestEpoch> best_;
  std::vector<std::pair<std::string, at::Tensor>> state_;
};

}  // namespace ldv::models::v1
