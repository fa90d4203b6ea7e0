#include "models/v1/training/loop/model_state.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ATen/core/grad_mode.h>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::models::v1 {
namespace {

std::string shape_text(at::IntArrayRef sizes) {
  std::vector<std::string> parts;
  for (auto size : sizes) parts.push_back(std::to_string(size));
  return "[" + join(parts, ", ") + "]";
}

}  // namespace

std::vector<std::pair<std::string, at::Tensor>> named_tensors(torch::nn::Module& model) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  for (const auto& item : model.named_parameters()) out.emplace_back(item.key(), item.value());
  for (const auto& item : model.named_buffers()) out.emplace_back(item.key(), item.value());
  return out;
}

io::ArchiveDict model_state_to_archive(torch::nn::Module& model) {
  io::ArchiveDict state;
  state.ordered = true;
  for (auto& [name, tensor] : named_tensors(model)) state.set(name, tensor.detach().to(at::kCPU));
  return state;
}

void restore_model_state(torch::nn::Module& model, const io::ArchiveValue& state) {
  if (!state.is_dict()) {
    throw ValueError("Model state must be a dict, got " + std::string(io::kind_name(state.kind())) + ".");
  }
  const auto& saved = state.as_dict();
  const auto targets = named_tensors(model);

  std::vector<std::string> missing;
  std::unordered_set<std::string> known;
  for (const auto& [name, tensor] : targets) {
    known.insert(name);
    const io::ArchiveValue* value = saved.find(name);
    if (!value) {
      missing.push_back("'" + name + "'");
      continue;
    }
    if (!value->is_tensor() || !value->as_tensor().defined()) {
      throw ValueError("Model state entry '" + name + "' is not a tensor.");
    }
    if (value->as_tensor().sizes() != tensor.sizes()) {
      throw ValueError("Model state entry '" + name + "' has shape " + shape_text(value->as_tensor().sizes()) +
                       ", the model expects " + shape_text(tensor.sizes()) + ".");
    }
  }
  std::vector<std::string> unexpected;
  for (const auto& [key, value] : saved) {
    const std::string name = std::holds_alternative<std::string>(key) ? std::get<std::string>(key) : io::key_text(key);
    if (!known.contains(name)) unexpected.push_back("'" + name + "'");
  }
  if (!missing.empty() || !unexpected.empty()) {
    std::string message = "Model state does not match the model.";
    if (!missing.empty()) message += " Missing: " + join(missing, ", ") + ".";
    if (!unexpected.empty()) message += " Unexpected: " + join(unexpected, ", ") + ".";
    throw ValueError(message);
  }

  at::NoGradGuard no_grad;
  for (const auto& [name, tensor] : targets) {
    auto target = tensor;
    target.copy_(saved.at(name).as_tensor());
  }
}

}  // namespace ldv::models::v1
