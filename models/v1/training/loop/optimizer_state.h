#pragma once
// The optimizer's state as plain archive data, laid out like PyTorch's optimizer.state_dict():
//   {"state": {param_index: {"step": tensor(float), "exp_avg": tensor, "exp_avg_sq": tensor
//                            [, "max_exp_avg_sq": tensor]}},
//    "param_groups": [{"lr", "betas", "eps", "weight_decay", "amsgrad", "maximize", "foreach",
//                      "capturable", "differentiable", "fused", "params": [indices]}]}
// Parameter indices count the model's named_parameters() in order, so the state can be put back
// into a freshly built model and optimizer.
#include <torch/nn/module.h>
#include <torch/optim/adamw.h>

#include "models/io/archive_value.h"

namespace ldv::models::v1 {

// Moments are copied to the CPU; parameters the optimizer has not stepped yet have no entry.
// ValueError when the optimizer holds a tensor that is not a parameter of `model`.
io::ArchiveValue optimizer_state_to_archive(const torch::optim::AdamW& optimizer, torch::nn::Module& model);

// Puts a saved state back so that training continues exactly as if it had not stopped: moments
// and step counts per parameter, and each group's settings. Everything is checked before anything
// is changed: a state that does not fit the model or the optimizer (missing or mistyped entries,
// other group or parameter counts, other shapes) fails with ValueError and leaves the optimizer
// as it was.
void restore_optimizer_state(torch::optim::AdamW& optimizer, torch::nn::Module& model, const io::ArchiveValue& state);

}  // namespace ldv::models::v1
