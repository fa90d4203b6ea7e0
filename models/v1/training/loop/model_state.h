#pragma once
// A network's tensors by path, the `model_state` of checkpoints and model bundles.
#include <torch/nn/module.h>

#include <string>
#include <utility>
#include <vector>

#include "models/io/archive_value.h"

namespace ldv::models::v1 {

// named_parameters() then named_buffers(), in that order: the paths of a model_state.
std::vector<std::pair<std::string, at::Tensor>> named_tensors(torch::nn::Module& model);

// An ordered dict (written as collections.OrderedDict): named_parameters() then named_buffers(),
// each a detached CPU tensor.
io::ArchiveDict model_state_to_archive(torch::nn::Module& model);

// Copies a saved model_state into the model's parameters and buffers (on their devices and
// element types). Strict: ValueError naming the missing and unexpected paths, or the first path
// whose shape differs, and then nothing has been changed.
void restore_model_state(torch::nn::Module& model, const io::ArchiveValue& state);

}  // namespace ldv::models::v1
