#pragma once
// One output head per keybind section: per-key logits for binary sections, a move logit and a
// bounded 2-D delta for mouse and stick sections.
#include <torch/nn/module.h>
#include <torch/nn/modules/container/moduledict.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder/keybinds.h"

namespace ldv::models::v1 {

inline constexpr double BINARY_PRIOR_LOGIT = -0.5;
inline constexpr double ANALOG_MOVE_PRIOR_LOGIT = -1.5;

enum class HeadKind { binary, mouse, stick };

std::string_view head_kind_name(HeadKind kind);  // "binary", "mouse", "stick"

// The outputs of one section; only the members of its kind are defined.
struct SectionOutputs {
  HeadKind kind = HeadKind::binary;
  at::Tensor logits;      // binary: [..., keys]
  at::Tensor move_logit;  // mouse, stick: [...]
  at::Tensor delta;       // mouse, stick: [..., 2], in (-1, 1)
};

// Section outputs in head order: binary sections, then mouse, then stick, each group in
// keybind order (the order of the per-section losses).
struct PolicyOutputs {
  std::vector<std::pair<std::string, SectionOutputs>> sections;

  // The section's outputs; LookupError for an unknown name.
  const SectionOutputs& at(const std::string& section) const;
  bool contains(const std::string& section) const;
  std::size_t size() const { return sections.size(); }
  auto begin() const { return sections.begin(); }
  auto end() const { return sections.end(); }
};

class BinaryHeadImpl : public torch::nn::Module {
 public:
  BinaryHeadImpl(std::int64_t d_model, std::int64_t keys);
  at::Tensor forward(const at::Tensor& hidden) { return proj(hidden); }
  torch::nn::Linear proj{nullptr};
};
TORCH_MODULE(BinaryHead);

class AnalogHeadImpl : public torch::nn::Module {
 public:
  explicit AnalogHeadImpl(std::int64_t d_model);
  torch::nn::Linear move_head{nullptr};   // d -> 1
  torch::nn::Linear delta_head{nullptr};  // d -> 2, squashed by tanh
};
TORCH_MODULE(AnalogHead);

class PolicyActionHeadsImpl : public torch::nn::Module {
 public:
  // A section with a mouse_delta key gets a mouse head, else one with a stick_delta key a stick
  // head, else a binary head with one logit per key. Section names name parameters, so an empty
  // name, a repeated one or one containing a period fails with ValueError.
  PolicyActionHeadsImpl(std::int64_t d_model, const recorder::KeybindList& keybinds);

  // hidden [..., d] -> outputs with leading axes [...].
  PolicyOutputs forward(const at::Tensor& hidden);

  // (section, kind) in output order.
  const std::vector<std::pair<std::string, HeadKind>>& sections() const { return sections_; }

  torch::nn::ModuleDict binary_heads{nullptr};
  torch::nn::ModuleDict mouse_heads{nullptr};
  torch::nn::ModuleDict stick_heads{nullptr};

 private:
  std::vector<std::pair<std::string, HeadKind>> sections_;
};
TORCH_MODULE(PolicyActionHeads);

}  // namespace ldv::models::v1
