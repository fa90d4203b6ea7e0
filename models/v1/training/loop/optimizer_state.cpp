#include "models/v1/training/loop/optimizer_state.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <c10/util/string_utils.h>
#include <ATen/Functions.h>

#include "common/errors.h"

namespace ldv::models::v1 {
namespace {

// The optimizer keys its per-parameter state by the parameter's TensorImpl address, as text.
std::string state_key(const at::Tensor& parameter) { return c10::guts::to_string(parameter.unsafeGetTensorImpl()); }

std::unordered_map<const c10::TensorImpl*, std::int64_t> parameter_indices(torch::nn::Module& model) {
  std::unordered_map<const c10::TensorImpl*, std::int64_t> out;
  std::int64_t index = 0;
  for (const auto& item : model.named_parameters()) out.emplace(item.value().unsafeGetTensorImpl(), index++);
  return out;
}

at::Tensor cpu_copy(const at::Tensor& tensor) { return tensor.detach().to(at::kCPU).clone(); }

[[noreturn]] void refuse(const std::string& reason) {
  throw ValueError("Optimizer state cannot be restored: " + reason);
}

// What one parameter group will become, checked before anything is applied.
struct PendingGroup {
  double lr = 0;
  double beta1 = 0, beta2 = 0;
  double eps = 0;
  double weight_decay = 0;
  bool amsgrad = false;
  std::vector<std::int64_t> params;
};

struct PendingParam {
  std::int64_t step = 0;
  at::Tensor exp_avg, exp_avg_sq, max_exp_avg_sq;
};

at::Tensor moment(const io::ArchiveDict& entry, const char* name, const at::Tensor& parameter, std::int64_t index) {
  const io::ArchiveValue* value = entry.find(std::string(name));
  if (!value || !value->is_tensor()) refuse("parameter " + std::to_string(index) + " has no tensor '" + name + "'.");
  const at::Tensor& tensor = value->as_tensor();
  if (!tensor.defined() || tensor.sizes() != parameter.sizes()) {
    refuse("'" + std::string(name) + "' of parameter " + std::to_string(index) + " does not match the parameter's shape.");
  }
  return tensor.to(parameter.device(), parameter.scalar_type()).clone().contiguous();
}

std::int64_t step_count(const io::ArchiveValue& value, std::int64_t index) {
  double step = 0;
  if (value.is_tensor() && value.as_tensor().defined() && value.as_tensor().numel() == 1) {
    step = value.as_tensor().item<double>();
  } else if (value.is_number()) {
    step = value.as_double();
  } else {
    refuse("parameter " + std::to_string(index) + " has no step count.");
  }
  if (!std::isfinite(step) || step < 0 || step != std::floor(step)) {
    refuse("parameter " + std::to_string(index) + " has an invalid step count.");
  }
  return static_cast<std::int64_t>(step);
}

}  // namespace

io::ArchiveValue optimizer_state_to_archive(const torch::optim::AdamW& optimizer, torch::nn::Module& model) {
  const auto indices = parameter_indices(model);
  const auto& all_state = optimizer.state();

  io::ArchiveDict state;
  io::ArchiveList groups;
  for (const auto& group : optimizer.param_groups()) {
    const auto& options = static_cast<const torch::optim::AdamWOptions&>(group.options());
    io::ArchiveList params;
    std::vector<std::pair<std::int64_t, io::ArchiveDict>> entries;
    for (const auto& parameter : group.params()) {
      const auto found = indices.find(parameter.unsafeGetTensorImpl());
      if (found == indices.end()) throw ValueError("The optimizer holds a tensor that is not a parameter of the model.");
      params.emplace_back(found->second);
      const auto it = all_state.find(state_key(parameter));
      if (it == all_state.end()) continue;
      const auto& param_state = static_cast<const torch::optim::AdamWParamState&>(*it->second);
      io::ArchiveDict entry;
      entry.set("step", at::scalar_tensor(static_cast<double>(param_state.step()), at::kFloat));
      entry.set("exp_avg", cpu_copy(param_state.exp_avg()));
      entry.set("exp_avg_sq", cpu_copy(param_state.exp_avg_sq()));
      if (options.amsgrad() && param_state.max_exp_avg_sq().defined()) {
        entry.set("max_exp_avg_sq", cpu_copy(param_state.max_exp_avg_sq()));
      }
      entries.emplace_back(found->second, std::move(entry));
    }
    for (auto& [index, entry] : entries) state.set(index, std::move(entry));

    io::ArchiveDict settings;
    settings.set("lr", options.lr());
    settings.set("betas", io::ArchiveValue::tuple({std::get<0>(options.betas()), std::get<1>(options.betas())}));
    settings.set("eps", options.eps());
    settings.set("weight_decay", options.weight_decay());
    settings.set("amsgrad", options.amsgrad());
    settings.set("maximize", false);
    settings.set("foreach", nullptr);
    settings.set("capturable", false);
    settings.set("differentiable", false);
    settings.set("fused", nullptr);
    settings.set("params", std::move(params));
    groups.emplace_back(std::move(settings));
  }

  io::ArchiveDict out;
  out.set("state", std::move(state));
  out.set("param_groups", std::move(groups));
  return out;
}

void restore_optimizer_state(torch::optim::AdamW& optimizer, torch::nn::Module& model, const io::ArchiveValue& state) {
  std::vector<at::Tensor> parameters;
  for (const auto& item : model.named_parameters()) parameters.push_back(item.value());
  const auto indices = parameter_indices(model);
  auto& groups = optimizer.param_groups();

  std::vector<PendingGroup> pending_groups;
  std::vector<std::pair<at::Tensor, PendingParam>> pending_params;
  try {
    if (!state.is_dict()) refuse("expected a dict, got " + std::string(io::kind_name(state.kind())) + ".");
    const auto& dict = state.as_dict();
    const io::ArchiveValue* saved_groups = dict.find(std::string("param_groups"));
    const io::ArchiveValue* saved_state = dict.find(std::string("state"));
    if (!saved_groups || !saved_groups->is_list()) refuse("'param_groups' is missing.");
    if (!saved_state || !saved_state->is_dict()) refuse("'state' is missing.");
    if (saved_groups->as_list().size() != groups.size()) {
      refuse("it has " + std::to_string(saved_groups->as_list().size()) + " parameter groups, the optimizer has " +
             std::to_string(groups.size()) + ".");
    }

    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& saved = saved_groups->as_list()[g].as_dict();
      PendingGroup group;
      group.lr = saved.at("lr").as_double();
      const auto& betas = saved.at("betas").items();
      if (betas.size() != 2) refuse("'betas' must hold two values.");
      group.beta1 = betas[0].as_double();
      group.beta2 = betas[1].as_double();
      group.eps = saved.at("eps").as_double();
      group.weight_decay = saved.at("weight_decay").as_double();
      group.amsgrad = saved.at("amsgrad").as_bool();
      if (const auto* maximize = saved.find(std::string("maximize")); maximize && maximize->is_bool() &&
                                                                      maximize->as_bool()) {
        refuse("maximize=True is not supported.");
      }
      for (const auto& item : saved.at("params").items()) group.params.push_back(item.as_int());

      // The group must name exactly the parameters the optimizer's group holds, in order.
      const auto& current = groups[g].params();
      if (group.params.size() != current.size()) {
        refuse("parameter group " + std::to_string(g) + " has " + std::to_string(group.params.size()) +
               " parameters, the optimizer's has " + std::to_string(current.size()) + ".");
      }
      for (std::size_t k = 0; k < current.size(); ++k) {
        const auto found = indices.find(current[k].unsafeGetTensorImpl());
        if (found == indices.end() || found->second != group.params[k]) {
          refuse("parameter group " + std::to_string(g) + " does not list the model's parameters in order.");
        }
      }
      pending_groups.push_back(std::move(group));
    }

    for (const auto& [key, value] : saved_state->as_dict()) {
      if (!std::holds_alternative<std::int64_t>(key)) refuse("state key " + io::key_text(key) + " is not an index.");
      const std::int64_t index = std::get<std::int64_t>(key);
      if (index < 0 || index >= static_cast<std::int64_t>(parameters.size())) {
        refuse("state for parameter " + std::to_string(index) + ", but the model has " +
               std::to_string(parameters.size()) + " parameters.");
      }
      if (!value.is_dict()) refuse("state of parameter " + std::to_string(index) + " is not a dict.");
      const auto& entry = value.as_dict();
      const at::Tensor& parameter = parameters[static_cast<std::size_t>(index)];
      PendingParam param;
      const io::ArchiveValue* step = entry.find(std::string("step"));
      if (!step) refuse("parameter " + std::to_string(index) + " has no step count.");
      param.step = step_count(*step, index);
      param.exp_avg = moment(entry, "exp_avg", parameter, index);
      param.exp_avg_sq = moment(entry, "exp_avg_sq", parameter, index);
      if (entry.contains(std::string("max_exp_avg_sq"))) {
        param.max_exp_avg_sq = moment(entry, "max_exp_avg_sq", parameter, index);
      }
      pending_params.emplace_back(parameter, std::move(param));
    }
  } catch (const ValueError&) {
    throw;
  } catch (const Error& error) {
    // Mistyped or missing entries come up as the archive's TypeError / LookupError.
    throw ValueError(std::string("Optimizer state cannot be restored: ") + error.what());
  }

  // Everything fits: replace the optimizer's state as a whole.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& options = static_cast<torch::optim::AdamWOptions&>(groups[g].options());
    const auto& group = pending_groups[g];
    options.lr(group.lr);
    options.betas(std::make_tuple(group.beta1, group.beta2));
    options.eps(group.eps);
    options.weight_decay(group.weight_decay);
    options.amsgrad(group.amsgrad);
  }
  auto& all_state = optimizer.state();
  all_state.clear();
  for (auto& [parameter, param] : pending_params) {
    auto restored = std::make_unique<torch::optim::AdamWParamState>();
    restored->step(param.step);
    restored->exp_avg(param.exp_avg);
    restored->exp_avg_sq(param.exp_avg_sq);
    if (param.max_exp_avg_sq.defined()) {
      restored->max_exp_avg_sq(param.max_exp_avg_sq);
    } else if (pending_groups.front().amsgrad) {
      restored->max_exp_avg_sq(at::zeros_like(parameter, at::MemoryFormat::Preserve));
    }
    all_state[state_key(parameter)] = std::move(restored);
  }
}

}  // namespace ldv::models::v1
