#include "models/v1/model/policy_model.h"

#include <ATen/ops/layer_norm.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/sigmoid.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>
#include <torch/autograd.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"

namespace ldv::models::v1 {
namespace {

using recorder::KeyBinding;
using recorder::KeybindList;
using recorder::KeybindSection;
using recorder::KeyType;
using Shape = std::vector<std::int64_t>;

KeybindSection section(const std::string& name, std::vector<std::pair<std::string, KeyType>> keys) {
  KeybindSection s;
  s.section_name = name;
  for (auto& [key_name, type] : keys) {
    KeyBinding key;
    key.name = key_name;
    key.type = type;
    s.keys.push_back(key);
  }
  return s;
}

// One section of each kind, listed out of head order on purpose.
KeybindList mixed_keybinds() {
  return {section("look", {{"mouse", KeyType::mouse_delta}}),
          section("buttons", {{"w", KeyType::keyboard}, {"lmb", KeyType::mouse}, {"a", KeyType::gamepad_button}}),
          section("move", {{"left stick", KeyType::stick_delta}})};
}

ModelConfig small_config() {
  ModelConfig c;
  c.d_model = 16;
  c.nhead = 2;
  c.ff_dim = 32;
  c.num_layers = 2;
  c.dropout = 0.0;
  c.max_seq_len = 16;
  return c;
}

ModelConfig full_small_config() {
  ModelConfig c = small_config();
  c.temporal_feature_dim = 2;
  c.capability_feature_dim = 3;
  c.use_feature_deltas = true;
  c.next_feature_prediction = true;
  c.next_feature_target_dim = 8;
  c.inverse_dynamics_prediction = true;
  return c;
}

struct Window {
  at::Tensor features, mask, temporal, capability;
};

Window random_window(std::int64_t batch, std::int64_t frames) {
  return {at::randn({batch, frames, 18816}), at::ones({batch, frames}), at::randn({batch, frames, 2}),
          at::randn({batch, frames, 3})};
}

void expect_same_outputs(const PolicyOutputs& a, const PolicyOutputs& b, double tolerance, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& [name, x] = a.sections[i];
    const auto& y = b.sections[i].second;
    EXPECT_EQ(name, b.sections[i].first);
    const std::vector<std::pair<at::Tensor, at::Tensor>> pairs{
        {x.logits, y.logits}, {x.move_logit, y.move_logit}, {x.delta, y.delta}};
    for (const auto& [p, q] : pairs) {
      if (!p.defined()) continue;
      ASSERT_EQ(p.sizes(), q.sizes()) << what << " " << name;
      EXPECT_LE((p - q).abs().max().item<double>(), tolerance) << what << " " << name;
    }
  }
}

// The outputs of one window (leading axis dropped from [B, ...]), kept as a batch of one.
PolicyOutputs window_of(const PolicyOutputs& outputs, std::int64_t batch) {
  PolicyOutputs window;
  for (const auto& [name, o] : outputs) {
    SectionOutputs s;
    s.kind = o.kind;
    if (o.logits.defined()) s.logits = o.logits[batch].unsqueeze(0);
    if (o.move_logit.defined()) s.move_logit = o.move_logit[batch].unsqueeze(0);
    if (o.delta.defined()) s.delta = o.delta[batch].unsqueeze(0);
    window.sections.emplace_back(name, s);
  }
  return window;
}

// One frame of one window from per-frame outputs [B, T, ...].
PolicyOutputs row_of(const PolicyOutputs& outputs, std::int64_t batch, std::int64_t frame) {
  PolicyOutputs row = window_of(outputs, batch);
  for (auto& [name, s] : row.sections) {
    for (at::Tensor* t : {&s.logits, &s.move_logit, &s.delta}) {
      if (t->defined()) *t = t->select(1, frame);
    }
  }
  return row;
}

TEST(PolicyModel, SavedStateHasExactlyTheCheckpointPaths) {
  TransformerPolicyModel model = build_policy_model(full_small_config(), mixed_keybinds());
  // d 16, H 64, hd 8, F 64, K 8, Kx 16.
  std::vector<std::pair<std::string, Shape>> expected{
      {"projector.spatial_pos", {49, 16}},
      {"projector.channel_mix.weight", {64, 384, 1, 1}},
      {"projector.channel_mix.bias", {64}},
      {"projector.spatial_mix.weight", {64, 1, 3, 3}},
      {"projector.spatial_mix.bias", {64}},
      {"projector.to_token.weight", {16, 64, 1, 1}},
      {"projector.to_token.bias", {16}},
      {"projector.norm.weight", {16}},
      {"projector.norm.bias", {16}},
      {"feature_delta_projector.channel_mix.weight", {64, 384, 1, 1}},
      {"feature_delta_projector.channel_mix.bias", {64}},
      {"feature_delta_projector.spatial_mix.weight", {64, 1, 3, 3}},
      {"feature_delta_projector.spatial_mix.bias", {64}},
      {"feature_delta_projector.to_token.weight", {16, 64, 1, 1}},
      {"feature_delta_projector.to_token.bias", {16}},
      {"feature_delta_projector.norm.weight", {16}},
      {"feature_delta_projector.norm.bias", {16}},
      {"temporal_projector.0.weight", {16, 2}},
      {"temporal_projector.0.bias", {16}},
      {"temporal_projector.1.weight", {16}},
      {"temporal_projector.1.bias", {16}},
      {"capability_projector.0.weight", {16, 3}},
      {"capability_projector.0.bias", {16}},
      {"capability_projector.1.weight", {16}},
      {"capability_projector.1.bias", {16}},
  };
  for (const std::string l : {"0", "1"}) {
    const std::string b = "transformer.blocks." + l + ".";
    expected.insert(expected.end(), {{b + "attn_norm.weight", {16}},
                                     {b + "attn.qkv_proj.weight", {48, 16}},
                                     {b + "attn.q_norm.weight", {8}},
                                     {b + "attn.k_norm.weight", {8}},
                                     {b + "attn.out_proj.weight", {16, 16}},
                                     {b + "ffn_norm.weight", {16}},
                                     {b + "mlp.gate_up_proj.weight", {128, 16}},
                                     {b + "mlp.down_proj.weight", {16, 64}}});
  }
  expected.push_back({"transformer.final_norm.weight", {16}});
  auto add_heads = [&](const std::string& prefix) {
    expected.insert(expected.end(), {{prefix + "binary_heads.buttons.proj.weight", {3, 16}},
                                     {prefix + "binary_heads.buttons.proj.bias", {3}},
                                     {prefix + "mouse_heads.look.move_head.weight", {1, 16}},
                                     {prefix + "mouse_heads.look.move_head.bias", {1}},
                                     {prefix + "mouse_heads.look.delta_head.weight", {2, 16}},
                                     {prefix + "mouse_heads.look.delta_head.bias", {2}},
                                     {prefix + "stick_heads.move.move_head.weight", {1, 16}},
                                     {prefix + "stick_heads.move.move_head.bias", {1}},
                                     {prefix + "stick_heads.move.delta_head.weight", {2, 16}},
                                     {prefix + "stick_heads.move.delta_head.bias", {2}}});
  };
  add_heads("heads.");
  expected.insert(
      expected.end(),
      {{"next_feature_target.projection", {18816, 8}},  {"next_feature_head.net.0.weight", {16}},
       {"next_feature_head.net.0.bias", {16}},          {"next_feature_head.net.1.weight", {16, 16}},
       {"next_feature_head.net.1.bias", {16}},          {"next_feature_head.net.3.weight", {16}},
       {"next_feature_head.net.3.bias", {16}},          {"next_feature_head.net.4.weight", {8, 16}},
       {"next_feature_head.net.4.bias", {8}},           {"inverse_dynamics_head.input_norm.weight", {64}},
       {"inverse_dynamics_head.input_norm.bias", {64}}, {"inverse_dynamics_head.input_proj.weight", {16, 64}},
       {"inverse_dynamics_head.input_proj.bias", {16}}, {"inverse_dynamics_head.mlp.0.weight", {16}},
       {"inverse_dynamics_head.mlp.0.bias", {16}},      {"inverse_dynamics_head.mlp.1.weight", {32, 16}},
       {"inverse_dynamics_head.mlp.1.bias", {32}},      {"inverse_dynamics_head.mlp.3.weight", {16, 32}},
       {"inverse_dynamics_head.mlp.3.bias", {16}},      {"inverse_dynamics_head.output_norm.weight", {16}},
       {"inverse_dynamics_head.output_norm.bias", {16}}});
  add_heads("inverse_dynamics_head.heads.");

  std::vector<std::pair<std::string, Shape>> actual;
  for (const auto& [name, tensor] : state_entries(*model)) actual.emplace_back(name, tensor.sizes().vec());
  EXPECT_EQ(actual, expected);

  // named_parameters + named_buffers cover the same paths; only the projection is a buffer and
  // nothing derived (rotary tables, masks) is stored.
  std::set<std::string> names;
  for (const auto& item : model->named_parameters()) names.insert(item.key());
  EXPECT_EQ(model->named_buffers().keys(), std::vector<std::string>{"next_feature_target.projection"});
  EXPECT_FALSE(model->named_buffers()[0].value().requires_grad());
  names.insert("next_feature_target.projection");
  EXPECT_EQ(names.size(), expected.size());
  for (const auto& [name, shape] : expected) EXPECT_TRUE(names.count(name)) << name;
}

TEST(PolicyModel, OptionalPartsAreAbsentByDefault) {
  TransformerPolicyModel model(small_config(), mixed_keybinds());
  for (const auto& [name, tensor] : state_entries(*model)) {
    for (const char* absent : {"feature_delta", "temporal", "capability", "next_feature", "inverse_dynamics"}) {
      EXPECT_EQ(name.find(absent), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(model->named_buffers().is_empty());
}

TEST(PolicyModel, DefaultSizes) {
  ModelConfig config;
  config.dropout = 0.0;
  GamePolicyModel model = build_policy_model(config, mixed_keybinds());
  const auto* trunk = model->transformer.get();
  EXPECT_EQ(trunk->head_dim(), 48);
  EXPECT_EQ(trunk->ff_width(), 512);
  EXPECT_EQ(projector_hidden_channels(192), 384);
  const auto params = model->named_parameters();
  EXPECT_EQ(params["projector.channel_mix.weight"].sizes(), (Shape{384, 384, 1, 1}));
  EXPECT_EQ(params["projector.to_token.weight"].sizes(), (Shape{192, 384, 1, 1}));
  EXPECT_EQ(params["transformer.blocks.3.attn.qkv_proj.weight"].sizes(), (Shape{576, 192}));
  EXPECT_EQ(params["transformer.blocks.3.attn.q_norm.weight"].sizes(), (Shape{48}));
  EXPECT_EQ(params["transformer.blocks.3.mlp.gate_up_proj.weight"].sizes(), (Shape{1024, 192}));
  EXPECT_EQ(params["transformer.blocks.3.mlp.down_proj.weight"].sizes(), (Shape{192, 512}));
  EXPECT_EQ(model->config, config);

  // A 16-frame window runs as 16 x 49 = 784 tokens.
  model->eval();
  torch::NoGradGuard no_grad;
  const at::Tensor tokens = at::randn({1, 16 * 49, 192});
  EXPECT_EQ(trunk->options().max_seq_len, 128);
  EXPECT_EQ(model->transformer->forward(tokens, at::ones({1, 16}), 49).sizes(), (Shape{1, 784, 192}));
  const PolicyOutputs last = model->forward_last_step(at::randn({1, 16, 18816}), at::ones({1, 16}));
  EXPECT_EQ(last.at("buttons").logits.sizes(), (Shape{1, 3}));
}

TEST(PolicyModel, OutputsComeBinaryThenMouseThenStickWithTheirShapes) {
  KeybindList keybinds = mixed_keybinds();
  keybinds.push_back(section("extra", {{"e", KeyType::keyboard}}));
  keybinds.push_back(section("aim", {{"right stick", KeyType::stick_delta}}));
  TransformerPolicyModel model(small_config(), keybinds);
  const std::vector<std::pair<std::string, HeadKind>> order{{"buttons", HeadKind::binary},
                                                            {"extra", HeadKind::binary},
                                                            {"look", HeadKind::mouse},
                                                            {"move", HeadKind::stick},
                                                            {"aim", HeadKind::stick}};
  EXPECT_EQ(model->heads->sections(), order);
  const PolicyOutputs out = model->forward(at::randn({2, 3, 18816}));
  ASSERT_EQ(out.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [name, o] = out.sections[i];
    EXPECT_EQ(name, order[i].first);
    EXPECT_EQ(o.kind, order[i].second);
    if (o.kind == HeadKind::binary) {
      EXPECT_EQ(o.logits.sizes(), (Shape{2, 3, name == "buttons" ? 3 : 1}));
      EXPECT_FALSE(o.move_logit.defined());
    } else {
      EXPECT_FALSE(o.logits.defined());
      EXPECT_EQ(o.move_logit.sizes(), (Shape{2, 3}));
      EXPECT_EQ(o.delta.sizes(), (Shape{2, 3, 2}));
      EXPECT_TRUE(o.delta.abs().lt(1.0).all().item<bool>());
    }
  }
  EXPECT_THROW(out.at("missing"), LookupError);
}

TEST(PolicyModel, FreshHeadsGivePriorProbabilitiesForAZeroHiddenState) {
  TransformerPolicyModel model(full_small_config(), mixed_keybinds());
  for (PolicyActionHeads heads : {model->heads, model->inverse_dynamics_head->heads}) {
    const PolicyOutputs out = heads(at::zeros({4, 16}));
    const at::Tensor binary = at::sigmoid(out.at("buttons").logits);
    EXPECT_TRUE(binary.allclose(at::full_like(binary, 1.0 / (1.0 + std::exp(0.5)))));
    EXPECT_NEAR(binary[0][0].item<double>(), 0.3775, 1e-4);
    for (const char* analog : {"look", "move"}) {
      const at::Tensor move = at::sigmoid(out.at(analog).move_logit);
      EXPECT_EQ(move.sizes(), (Shape{4}));
      EXPECT_TRUE(move.allclose(at::full_like(move, 1.0 / (1.0 + std::exp(1.5)))));
      EXPECT_NEAR(move[0].item<double>(), 0.1824, 1e-4);
    }
  }
}

TEST(PolicyModel, InitialisationOfProjectorAndNextFeatureParts) {
  ModelConfig config;
  config.next_feature_prediction = true;
  TransformerPolicyModel model(config, mixed_keybinds());
  const at::Tensor pos = model->projector->spatial_pos;
  EXPECT_NEAR(pos.std().item<double>(), 0.02, 0.001);
  const auto& last = model->next_feature_head->net->named_parameters();
  EXPECT_NEAR(last["4.weight"].std().item<double>(), 0.02, 0.0005);
  EXPECT_TRUE(last["4.bias"].equal(at::zeros({256})));
  const at::Tensor projection = model->next_feature_target->projection;
  EXPECT_NEAR(projection.std().item<double>(), 1.0 / std::sqrt(18816.0), 1e-5);
  EXPECT_NEAR(projection.mean().item<double>(), 0.0, 1e-5);
  // Each build draws its own projection; it is then saved, never re-derived.
  TransformerPolicyModel other(config, mixed_keybinds());
  EXPECT_FALSE(other->next_feature_target->projection.equal(projection));
}

TEST(PolicyModel, PadRowsAreZeroAndDoNotReachRealRows) {
  at::manual_seed(21);
  TransformerPolicyModel model(full_small_config(), mixed_keybinds());
  model->eval();
  torch::NoGradGuard no_grad;
  Window w = random_window(2, 16);
  w.mask[0].narrow(0, 0, 10).zero_();
  const at::Tensor hidden = model->encode(w.features, w.mask, w.temporal, w.capability);
  EXPECT_TRUE(hidden[0].narrow(0, 0, 10).eq(0).all().item<bool>());
  EXPECT_TRUE(hidden[0].narrow(0, 10, 6).ne(0).any(1).all().item<bool>());
  const PolicyOutputs base = model->forward(w.features, w.mask, w.temporal, w.capability);

  Window changed = w;
  changed.features = w.features.clone();
  changed.temporal = w.temporal.clone();
  changed.capability = w.capability.clone();
  changed.features[0].narrow(0, 0, 10).normal_();
  changed.temporal[0].narrow(0, 0, 10).fill_(7.0);
  changed.capability[0].narrow(0, 0, 10).fill_(-3.0);
  const at::Tensor hidden2 = model->encode(changed.features, changed.mask, changed.temporal, changed.capability);
  EXPECT_TRUE(hidden2.equal(hidden));
  const PolicyOutputs out = model->forward(changed.features, changed.mask, changed.temporal, changed.capability);
  for (std::int64_t t = 10; t < 16; ++t) expect_same_outputs(row_of(out, 0, t), row_of(base, 0, t), 0.0, "real row");
}

TEST(PolicyModel, AFrameChangesNoOutputOfEarlierFrames) {
  at::manual_seed(22);
  TransformerPolicyModel model(full_small_config(), mixed_keybinds());
  model->eval();
  torch::NoGradGuard no_grad;
  const Window w = random_window(1, 8);
  for (const bool masked : {true, false}) {
    const at::Tensor mask = masked ? w.mask : at::Tensor();
    const at::Tensor base = model->encode(w.features, mask, w.temporal, w.capability);
    for (const std::int64_t frame : {0, 3, 7}) {
      at::Tensor features = w.features.clone(), temporal = w.temporal.clone();
      features[0][frame].add_(1.0);
      temporal[0][frame].add_(1.0);
      const at::Tensor hidden = model->encode(features, mask, temporal, w.capability);
      EXPECT_TRUE(hidden.narrow(1, 0, frame).equal(base.narrow(1, 0, frame)))
          << "frame " << frame << " mask " << masked;
      EXPECT_FALSE(hidden[0][frame].allclose(base[0][frame])) << "frame " << frame << " mask " << masked;
    }
  }
}

TEST(PolicyModel, LastStepIsTheLastRealRowOfTheFullForward) {
  at::manual_seed(23);
  TransformerPolicyModel model(full_small_config(), mixed_keybinds());
  model->eval();
  torch::NoGradGuard no_grad;
  const Window w = random_window(2, 6);
  struct Case {
    std::string name;
    std::vector<float> mask;  // two windows of six frames, empty: no mask
    std::int64_t row0, row1;
  };
  const std::vector<Case> cases{
      {"no mask", {}, 5, 5},
      {"left padded", {0, 0, 1, 1, 1, 1, /**/ 0, 1, 1, 1, 1, 1}, 5, 5},
      {"both end early", {1, 1, 1, 1, 0, 0, /**/ 0, 1, 1, 1, 0, 0}, 3, 3},
      {"different ends", {1, 1, 1, 0, 0, 0, /**/ 1, 1, 1, 1, 1, 1}, 2, 5},
      {"all pad uses row 0", {0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor mask = c.mask.empty() ? at::Tensor() : at::tensor(c.mask).view({2, 6});
    const PolicyOutputs full = model->forward(w.features, mask, w.temporal, w.capability);
    const PolicyOutputs last = model->forward_last_step(w.features, mask, w.temporal, w.capability);
    for (std::int64_t b = 0; b < 2; ++b) {
      expect_same_outputs(window_of(last, b), row_of(full, b, b == 0 ? c.row0 : c.row1), 1e-5,
                          "window " + std::to_string(b));
    }
    const at::Tensor hidden = model->encode(w.features, mask, w.temporal, w.capability);
    const at::Tensor taken = take_last_valid_hidden(hidden, mask);
    EXPECT_TRUE(taken[0].equal(hidden[0][c.row0]));
    EXPECT_TRUE(taken[1].equal(hidden[1][c.row1]));
  }
  // All pad: the row is a pad row, so the heads see a zero hidden state.
  const PolicyOutputs none = model->forward_last_step(w.features, at::zeros({2, 6}), w.temporal, w.capability);
  expect_same_outputs(none, model->heads(at::zeros({2, 16})), 0.0, "all pad");
}

TEST(PolicyModel, AuxiliaryOutputs) {
  at::manual_seed(24);
  TransformerPolicyModel model(full_small_config(), mixed_keybinds());
  const Window w = random_window(2, 5);
  const PolicyForwardResult result = model->forward_with_auxiliary(w.features, w.mask, w.temporal, w.capability);
  expect_same_outputs(result.policy, model->forward(w.features, w.mask, w.temporal, w.capability), 0.0, "policy");

  ASSERT_TRUE(result.auxiliary.next_feature.has_value());
  const NextFeatureOutputs& next = *result.auxiliary.next_feature;
  EXPECT_EQ(next.pred.sizes(), (Shape{2, 4, 8}));
  EXPECT_FALSE(next.target.requires_grad());
  const at::Tensor projected = at::matmul(w.features.narrow(1, 1, 4), model->next_feature_target->projection);
  EXPECT_TRUE(next.target.allclose(at::layer_norm(projected, {8}, {}, {}, 1e-5), 1e-4, 1e-5));
  EXPECT_NEAR(next.target.mean(-1).abs().max().item<double>(), 0.0, 1e-5);

  ASSERT_TRUE(result.auxiliary.inverse_dynamics.has_value());
  const PolicyOutputs& inverse = *result.auxiliary.inverse_dynamics;
  EXPECT_EQ(inverse.sections.front().first, "buttons");
  EXPECT_EQ(inverse.at("buttons").logits.sizes(), (Shape{2, 4, 3}));
  EXPECT_EQ(inverse.at("move").delta.sizes(), (Shape{2, 4, 2}));

  // Both heads train the trunk; the fixed projection never gets a gradient.
  (next.pred.pow(2).sum() + inverse.at("look").move_logit.sum()).backward();
  EXPECT_TRUE(model->transformer->final_norm->weight.grad().defined());
  EXPECT_TRUE(model->next_feature_head->net->named_parameters()["4.weight"].grad().defined());
  EXPECT_FALSE(model->next_feature_target->projection.grad().defined());

  TransformerPolicyModel plain(small_config(), mixed_keybinds());
  const PolicyForwardResult bare = plain->forward_with_auxiliary(w.features);
  EXPECT_FALSE(bare.auxiliary.next_feature.has_value());
  EXPECT_FALSE(bare.auxiliary.inverse_dynamics.has_value());
}

TEST(PolicyModel, TrainingStepReachesEveryTrainableParameter) {
  at::manual_seed(25);
  ModelConfig config = full_small_config();
  config.dropout = 0.1;
  config.feature_dropout = 0.1;
  config.feature_delta_dropout = 0.1;
  TransformerPolicyModel model(config, mixed_keybinds());
  model->train();
  Window w = random_window(2, 4);
  w.mask[0][0] = 0;
  const PolicyForwardResult r = model->forward_with_auxiliary(w.features, w.mask, w.temporal, w.capability);
  at::Tensor loss = r.auxiliary.next_feature->pred.pow(2).mean();
  for (const PolicyOutputs* outputs : {&r.policy, &*r.auxiliary.inverse_dynamics}) {
    for (const auto& [name, o] : *outputs) {
      loss = loss + (o.logits.defined() ? o.logits.sum() : o.move_logit.sum() + o.delta.sum());
    }
  }
  loss.backward();
  for (const auto& item : model->named_parameters()) {
    ASSERT_TRUE(item.value().grad().defined()) << item.key();
    EXPECT_TRUE(item.value().grad().isfinite().all().item<bool>()) << item.key();
  }
}

TEST(PolicyModel, ConstructionChecksAndTheirMessages) {
  struct Case {
    void (*change)(ModelConfig&);
    const char* message;
  };
  const std::vector<Case> cases{
      {[](ModelConfig& c) { c.d_model = 0; }, "d_model must be positive, got 0."},
      {[](ModelConfig& c) { c.nhead = 0; }, "nhead must be positive, got 0."},
      {[](ModelConfig& c) { c.ff_dim = -2; }, "ff_dim must be positive, got -2."},
      {[](ModelConfig& c) { c.num_layers = 0; }, "num_layers must be positive, got 0."},
      {[](ModelConfig& c) { c.max_seq_len = 0; }, "max_seq_len must be positive, got 0."},
      {[](ModelConfig& c) { c.nhead = 3; }, "d_model=16 must be divisible by nhead=3."},
      {[](ModelConfig& c) { c.nhead = 16; }, "RoPE requires an even head_dim, got 1."},
      {[](ModelConfig& c) {
         c.next_feature_prediction = true;
         c.next_feature_target_dim = 0;
       },
       "next_feature_target_dim must be positive, got 0."},
      {[](ModelConfig& c) { c.feature_dim = 1024; },
       "SpatialCNNProjector expects feature_dim=18816 (channels=384 * 7x7), got 1024."},
  };
  for (const Case& c : cases) {
    ModelConfig config = small_config();
    c.change(config);
    try {
      TransformerPolicyModel model(config, mixed_keybinds());
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  try {
    FeatureDeltaProjector projector(384, 16, 0.0);
    ADD_FAILURE() << "delta projector accepted a wrong width";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "FeatureDeltaProjector expects feature_dim=18816 (channels=384 * 7x7), got 384.");
  }
  // The next-feature width only matters when its head is built.
  ModelConfig unused = small_config();
  unused.next_feature_target_dim = 0;
  EXPECT_NO_THROW(TransformerPolicyModel(unused, mixed_keybinds()));
}

TEST(PolicyModel, SectionNamesMustBeUsableAsParameterNames) {
  for (const std::string name : {"move.keys", ".", "", "look"}) {
    KeybindList keybinds = mixed_keybinds();
    keybinds.push_back(section(name, {{"k", KeyType::keyboard}}));  // "look" repeats a name
    EXPECT_THROW(TransformerPolicyModel(small_config(), keybinds), ValueError) << "'" << name << "'";
  }
  KeybindList fine = mixed_keybinds();
  fine.push_back(section("move keys-2_é", {{"k", KeyType::keyboard}}));
  EXPECT_NO_THROW(TransformerPolicyModel(small_config(), fine));
}

TEST(PolicyModel, ForwardChecksAndTheirMessages) {
  ModelConfig config = small_config();
  config.temporal_feature_dim = 2;
  config.capability_feature_dim = 3;
  config.max_seq_len = 8;
  TransformerPolicyModel model(config, mixed_keybinds());
  const Window w = random_window(2, 4);
  struct Case {
    std::string name;
    Window input;
    std::string message;
  };
  auto with = [&](auto change) {
    Window copy = w;
    change(copy);
    return copy;
  };
  const std::vector<Case> cases{
      {"2-D features", with([](Window& x) {
         x.features = at::randn({2, 18816});
       }),
       "Expected features with shape (batch, seq_len, 18816), got (2, 18816)."},
      {"narrow features", with([](Window& x) {
         x.features = at::randn({2, 4, 100});
       }),
       "Expected features with shape (batch, seq_len, 18816), got (2, 4, 100)."},
      {"mask frames", with([](Window& x) {
         x.mask = at::ones({2, 5});
       }),
       "Expected attention_mask with shape (2, 4), got (2, 5)."},
      {"mask rank", with([](Window& x) {
         x.mask = at::ones({2, 4, 1});
       }),
       "Expected attention_mask with shape (2, 4), got (2, 4, 1)."},
      {"2-D timing", with([](Window& x) {
         x.temporal = at::randn({2, 4});
       }),
       "temporal_features must be a 3-D tensor (batch, seq_len, 2), got shape (2, 4)."},
      {"timing batch", with([](Window& x) {
         x.temporal = at::randn({1, 4, 2});
       }),
       "temporal_features must have the same batch and sequence dimensions as features."},
      {"timing frames", with([](Window& x) {
         x.temporal = at::randn({2, 3, 2});
       }),
       "temporal_features must have the same batch and sequence dimensions as features."},
      {"timing width", with([](Window& x) {
         x.temporal = at::randn({2, 4, 5});
       }),
       "Expected temporal feature dim 2, got 5"},
      {"capability frames", with([](Window& x) {
         x.capability = at::randn({2, 2, 3});
       }),
       "capability_features must have the same batch and sequence dimensions as features."},
      {"capability width", with([](Window& x) {
         x.capability = at::randn({2, 4, 1});
       }),
       "Expected capability feature dim 3, got 1"},
      {"too many frames", with([](Window& x) { x = random_window(1, 9); }),
       "Frame count 9 (seq_len=441 / spatial_block_size=49) exceeds max_seq_len=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int entry = 0; entry < 3; ++entry) {
      try {
        const Window& x = c.input;
        if (entry == 0) model->forward(x.features, x.mask, x.temporal, x.capability);
        if (entry == 1) model->forward_last_step(x.features, x.mask, x.temporal, x.capability);
        if (entry == 2) model->encode(x.features, x.mask, x.temporal, x.capability);
        ADD_FAILURE() << "accepted; expected: " << c.message;
      } catch (const ValueError& error) {
        EXPECT_EQ(error.what(), c.message);
      }
    }
  }
  // Side vectors the model has no projection for are ignored.
  TransformerPolicyModel plain(small_config(), mixed_keybinds());
  EXPECT_NO_THROW(plain->forward(w.features, w.mask, at::randn({3}), at::randn({7, 7})));
}

}  // namespace
}  // namespace ldv::models::v1
