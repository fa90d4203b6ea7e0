#include <ATen/TensorOperators.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/tensor.h>
#include <gtest/gtest.h>
#include <torch/nn/module.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/v1/model/norms.h"
#include "models/v1/model/policy_transformer.h"
#include "models/v1/model/rotary.h"

namespace ldv::models::v1 {
namespace {

PolicyTransformerOptions small_trunk() {
  PolicyTransformerOptions o;
  o.d_model = 16;
  o.nhead = 2;
  o.ff_dim = 32;
  o.num_layers = 2;
  o.dropout = 0.0;
  o.max_seq_len = 6;
  return o;
}

TEST(RmsNorm, DividesByTheRootMeanSquareAndScales) {
  const at::Tensor x = at::tensor({3.0f, 4.0f, -1.0f, 2.0f, 0.0f, 0.5f}).view({2, 3});
  const at::Tensor weight = at::tensor({1.0f, 2.0f, -0.5f});
  const at::Tensor y = rms_norm(x, weight, 1e-6);
  for (int r = 0; r < 2; ++r) {
    double mean_square = 0;
    for (int c = 0; c < 3; ++c) mean_square += std::pow(x[r][c].item<double>(), 2) / 3.0;
    for (int c = 0; c < 3; ++c) {
      const double expected = x[r][c].item<double>() / std::sqrt(mean_square + 1e-6) * weight[c].item<double>();
      EXPECT_NEAR(y[r][c].item<double>(), expected, 1e-6) << r << "," << c;
    }
  }
  // The mean of squares is taken in float32: half-precision squares of 300 and 400 would overflow.
  const at::Tensor half = at::tensor({300.0f, 400.0f}).to(at::kHalf);
  const at::Tensor normed = rms_norm(half, at::ones({2}, at::kHalf));
  EXPECT_NEAR(normed[0].item<double>(), 300.0 / std::sqrt(125000.0), 2e-3);
  EXPECT_NEAR(normed[1].item<double>(), 400.0 / std::sqrt(125000.0), 2e-3);

  RMSNorm module(3);
  EXPECT_TRUE(module->weight.equal(at::ones({3})));
  EXPECT_EQ(module->named_parameters().keys(), std::vector<std::string>{"weight"});
}

TEST(Rotary, TurnsInterleavedPairsByPositionTimesFrequency) {
  // head_dim 4: pair 0 turns with frequency 1, pair 1 with 1 / 10000^(2/4) = 0.01.
  const RotaryTables tables = rotary_tables(4, 4);
  ASSERT_EQ(tables.cos.sizes(), (std::vector<std::int64_t>{4, 2}));
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 1, 4});  // [L=1, heads=1, 4]
  const std::int64_t position = 3;
  const at::Tensor turned =
      apply_rotary(x, tables.cos.narrow(0, position, 1), tables.sin.narrow(0, position, 1)).flatten();
  const double a0 = 3.0, a1 = 0.03;
  const double expected[] = {1 * std::cos(a0) - 2 * std::sin(a0), 1 * std::sin(a0) + 2 * std::cos(a0),
                             3 * std::cos(a1) - 4 * std::sin(a1), 3 * std::sin(a1) + 4 * std::cos(a1)};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(turned[i].item<double>(), expected[i], 1e-6) << i;
  // Position 0 leaves the vector as it is.
  EXPECT_TRUE(apply_rotary(x, tables.cos.narrow(0, 0, 1), tables.sin.narrow(0, 0, 1)).equal(x));

  try {
    rotary_tables(8, 6 + 1);
    ADD_FAILURE() << "odd head_dim accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "RoPE requires an even head_dim, got 7.");
  }
}

TEST(Rotary, ComplexTurnEqualsRealArithmeticInValuesAndGradients) {
  at::manual_seed(2);
  const RotaryTables tables = rotary_tables(10, 8);
  const at::Tensor x0 = at::randn({2, 10, 3, 8}), upstream = at::randn({2, 10, 3, 8});
  const at::Tensor x1 = x0.clone().requires_grad_(true), x2 = x0.clone().requires_grad_(true);
  const at::Tensor real = apply_rotary(x1, tables.cos, tables.sin);
  const at::Tensor complex = apply_rotary_complex(x2, rotary_turn(tables.cos, tables.sin));
  EXPECT_TRUE(complex.allclose(real, 1e-6, 1e-6));
  (real * upstream).sum().backward();
  (complex * upstream).sum().backward();
  EXPECT_TRUE(x2.grad().allclose(x1.grad(), 1e-6, 1e-6));
  // A rotation keeps each pair's length.
  EXPECT_TRUE(real.pow(2).sum(-1).allclose(x0.pow(2).sum(-1), 1e-5, 1e-5));
}

TEST(SwiGLU, WidthIsTwoThirdsRoundedUpToTheMultiple) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{768, 512}, {1000, 704}, {2048, 1408}, {1, 64},
                                                                 {96, 64},   {97, 128},   {32, 64}};
  for (const auto& [ff_dim, width] : cases) EXPECT_EQ(swiglu_width(ff_dim), width) << ff_dim;
}

TEST(PolicyTransformer, ConstructionChecksAndTheirMessages) {
  struct Case {
    void (*change)(PolicyTransformerOptions&);
    const char* message;
  };
  const std::vector<Case> cases{
      {[](PolicyTransformerOptions& o) { o.d_model = 0; }, "d_model must be positive, got 0."},
      {[](PolicyTransformerOptions& o) { o.nhead = -1; }, "nhead must be positive, got -1."},
      {[](PolicyTransformerOptions& o) { o.ff_dim = 0; }, "ff_dim must be positive, got 0."},
      {[](PolicyTransformerOptions& o) { o.num_layers = 0; }, "num_layers must be positive, got 0."},
      {[](PolicyTransformerOptions& o) { o.max_seq_len = -4; }, "max_seq_len must be positive, got -4."},
      {[](PolicyTransformerOptions& o) { o.num_kv_heads = 0; }, "num_kv_heads must be positive, got 0."},
      {[](PolicyTransformerOptions& o) { o.nhead = 3; }, "d_model=16 must be divisible by nhead=3."},
      {[](PolicyTransformerOptions& o) {
         o.num_kv_heads = 3;
         o.nhead = 4;
       },
       "nhead=4 must be divisible by num_kv_heads=3."},
      {[](PolicyTransformerOptions& o) {
         o.d_model = 20;
         o.nhead = 4;
       },
       "RoPE requires an even head_dim, got 5."},
  };
  for (const Case& c : cases) {
    PolicyTransformerOptions options = small_trunk();
    c.change(options);
    try {
      PolicyTransformer trunk(options);
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(PolicyTransformer, ForwardChecksAndTheirMessages) {
  PolicyTransformer trunk(small_trunk());
  struct Case {
    at::Tensor tokens, mask;
    std::int64_t block;
    std::string message;
  };
  const std::vector<Case> cases{
      {at::randn({4, 16}),
       {},
       1,
       "PolicyTransformer expects tokens of shape (batch, seq_len, d_model), got shape (4, 16)."},
      {at::randn({1, 4, 16}), {}, 0, "spatial_block_size must be positive, got 0."},
      {at::randn({1, 4, 12}), {}, 1, "Expected token width d_model=16, got 12."},
      {at::randn({1, 10, 16}), {}, 4, "Sequence length 10 is not divisible by spatial_block_size=4."},
      {at::randn({1, 14, 16}), {}, 2, "Frame count 7 (seq_len=14 / spatial_block_size=2) exceeds max_seq_len=6"},
      {at::randn({2, 8, 16}), at::ones({2, 3}), 2, "Expected attention_mask with shape (2, 4), got (2, 3)."},
      {at::randn({2, 8, 16}), at::ones({8}), 2, "Expected attention_mask with shape (2, 4), got (8,)."},
  };
  for (const Case& c : cases) {
    try {
      trunk->forward(c.tokens, c.mask, c.block);
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(PolicyTransformer, InitialisationScalesResidualBranchesByDepth) {
  PolicyTransformerOptions options;  // d 192, 4 layers
  PolicyTransformer trunk(options);
  const double residual = 0.02 / std::sqrt(8.0);
  for (const auto& item : trunk->named_parameters()) {
    const std::string& name = item.key();
    const at::Tensor& p = item.value();
    if (name.find("norm") != std::string::npos) {
      EXPECT_TRUE(p.equal(at::ones_like(p))) << name;
      continue;
    }
    const double expected =
        name.find("out_proj") != std::string::npos || name.find("down_proj") != std::string::npos ? residual : 0.02;
    EXPECT_NEAR(p.std().item<double>(), expected, 0.04 * expected) << name;
    EXPECT_NEAR(p.mean().item<double>(), 0.0, 0.05 * expected) << name;
  }
  EXPECT_NEAR(residual, 0.0070710678, 1e-9);
}

// Eval-mode trunk outputs for tokens whose one entry is changed.
at::Tensor run_changed(PolicyTransformer& trunk, const at::Tensor& tokens, const at::Tensor& mask, std::int64_t block,
                       std::int64_t changed_token) {
  at::Tensor changed = tokens.clone();
  changed[0][changed_token].add_(3.0);
  return trunk->forward(changed, mask, block);
}

TEST(PolicyTransformer, WithoutMaskEveryTokenSeesOnlyEarlierTokens) {
  at::manual_seed(11);
  PolicyTransformer trunk(small_trunk());
  trunk->eval();
  const std::int64_t block = 5, length = 4 * block;
  const at::Tensor tokens = at::randn({1, length, 16});
  const at::Tensor base = trunk->forward(tokens, {}, block);
  for (const std::int64_t changed : {0, 7, 12, 19}) {
    const at::Tensor out = run_changed(trunk, tokens, {}, block, changed);
    EXPECT_TRUE(out.narrow(1, 0, changed).equal(base.narrow(1, 0, changed))) << changed;
    EXPECT_FALSE(out[0][changed].allclose(base[0][changed])) << changed;
  }
}

TEST(PolicyTransformer, WithMaskATokenSeesItsWholeFrameAndEarlierFramesOnly) {
  at::manual_seed(12);
  PolicyTransformer trunk(small_trunk());
  trunk->eval();
  const std::int64_t block = 5, frames = 4, length = frames * block;
  const at::Tensor tokens = at::randn({1, length, 16});
  const at::Tensor mask = at::ones({1, frames});
  const at::Tensor base = trunk->forward(tokens, mask, block);
  for (const std::int64_t frame : {0, 2, 3}) {
    // Changing the last token of a frame reaches the first token of the same frame.
    const std::int64_t changed = frame * block + block - 1;
    const at::Tensor out = run_changed(trunk, tokens, mask, block, changed);
    EXPECT_TRUE(out.narrow(1, 0, frame * block).equal(base.narrow(1, 0, frame * block))) << frame;
    EXPECT_FALSE(out[0][frame * block].allclose(base[0][frame * block])) << frame;
  }
  // The final frame alone comes out as in the full run.
  EXPECT_TRUE(trunk->forward(tokens, mask, block, /*last_frame_only=*/true)
                  .allclose(base.narrow(1, length - block, block), 1e-5, 1e-6));
}

TEST(PolicyTransformer, GroupedKeyValueHeadsShareKeysAcrossQueryHeads) {
  PolicyTransformerOptions options = small_trunk();
  options.nhead = 4;
  options.num_kv_heads = 2;  // head_dim 4
  PolicyTransformer trunk(options);
  const auto* attn = trunk->blocks->ptr<TransformerBlockImpl>(0)->attn.get();
  EXPECT_EQ(attn->qkv_proj->weight.sizes(), (std::vector<std::int64_t>{(4 + 2 * 2) * 4, 16}));
  const at::Tensor out = trunk->forward(at::randn({2, 12, 16}), at::ones({2, 3}), 4);
  EXPECT_EQ(out.sizes(), (std::vector<std::int64_t>{2, 12, 16}));
  EXPECT_TRUE(out.isfinite().all().item<bool>());
}

}  // namespace
}  // namespace ldv::models::v1
