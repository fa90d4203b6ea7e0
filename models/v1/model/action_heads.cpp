#include "models/v1/model/action_heads.h"

#include <ATen/ops/tanh.h>
#include <torch/nn/init.h>

#include <set>

#include "common/errors.h"
#include "common/json.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {
namespace {

void add_head(torch::nn::ModuleDict& dict, const std::string& name, std::shared_ptr<torch::nn::Module> head) {
  dict->update(std::vector<std::pair<std::string, std::shared_ptr<torch::nn::Module>>>{{name, std::move(head)}});
}

}  // namespace

std::string_view head_kind_name(HeadKind kind) {
  switch (kind) {
    case HeadKind::binary:
      return "binary";
    case HeadKind::mouse:
      return "mouse";
    case HeadKind::stick:
      return "stick";
  }
  return "binary";
}

const SectionOutputs& PolicyOutputs::at(const std::string& section) const {
  for (const auto& [name, outputs] : sections) {
    if (name == section) return outputs;
  }
  throw LookupError("No policy outputs for section " + quoted_literal(section) + ".");
}

bool PolicyOutputs::contains(const std::string& section) const {
  for (const auto& entry : sections) {
    if (entry.first == section) return true;
  }
  return false;
}

BinaryHeadImpl::BinaryHeadImpl(std::int64_t d_model, std::int64_t keys) {
  proj = register_module("proj", torch::nn::Linear(d_model, keys));
  torch::NoGradGuard no_grad;
  proj->bias.fill_(BINARY_PRIOR_LOGIT);
}

AnalogHeadImpl::AnalogHeadImpl(std::int64_t d_model) {
  move_head = register_module("move_head", torch::nn::Linear(d_model, 1));
  delta_head = register_module("delta_head", torch::nn::Linear(d_model, 2));
  // An untrained head rarely moves: sigmoid(-1.5) is about 0.18.
  torch::NoGradGuard no_grad;
  move_head->bias.fill_(ANALOG_MOVE_PRIOR_LOGIT);
}

PolicyActionHeadsImpl::PolicyActionHeadsImpl(std::int64_t d_model, const recorder::KeybindList& keybinds) {
  std::set<std::string> seen;
  for (const auto& section : keybinds) {
    const std::string& name = section.section_name;
    if (name.empty()) throw ValueError("A keybind section needs a name to get a model head.");
    if (name.find('.') != std::string::npos) {
      throw ValueError("Keybind section name " + quoted_literal(name) +
                       " cannot name a model head: it contains a period.");
    }
    if (!seen.insert(name).second) {
      throw ValueError("Keybind section name " + quoted_literal(name) + " is used by more than one section.");
    }
  }
  binary_heads = register_module("binary_heads", torch::nn::ModuleDict());
  mouse_heads = register_module("mouse_heads", torch::nn::ModuleDict());
  stick_heads = register_module("stick_heads", torch::nn::ModuleDict());

  std::vector<std::pair<std::string, HeadKind>> mouse, stick;
  for (const auto& section : keybinds) {
    const std::string& name = section.section_name;
    if (recorder::is_mouse_delta_keybind(section)) {
      add_head(mouse_heads, name, AnalogHead(d_model).ptr());
      mouse.emplace_back(name, HeadKind::mouse);
    } else if (recorder::is_stick_delta_keybind(section)) {
      add_head(stick_heads, name, AnalogHead(d_model).ptr());
      stick.emplace_back(name, HeadKind::stick);
    } else {
      add_head(binary_heads, name, BinaryHead(d_model, static_cast<std::int64_t>(section.keys.size())).ptr());
      sections_.emplace_back(name, HeadKind::binary);
    }
  }
  sections_.insert(sections_.end(), mouse.begin(), mouse.end());
  sections_.insert(sections_.end(), stick.begin(), stick.end());
}

PolicyOutputs PolicyActionHeadsImpl::forward(const at::Tensor& hidden) {
  PolicyOutputs out;
  out.sections.reserve(sections_.size());
  for (const auto& [name, kind] : sections_) {
    SectionOutputs section;
    section.kind = kind;
    if (kind == HeadKind::binary) {
      section.logits = (*binary_heads)[name]->as<BinaryHeadImpl>()->forward(hidden);
    } else {
      auto* head = (*(kind == HeadKind::mouse ? mouse_heads : stick_heads))[name]->as<AnalogHeadImpl>();
      section.move_logit = head->move_head(hidden).squeeze(-1);
      section.delta = at::tanh(head->delta_head(hidden));
    }
    out.sections.emplace_back(name, std::move(section));
  }
  return out;
}

}  // namespace ldv::models::v1
