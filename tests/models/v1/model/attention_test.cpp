#include <ATen/TensorOperators.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/tensor.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/autograd.h>

#include <string>
#include <vector>

#include "models/v1/model/blocked_attention.h"

namespace ldv::models::v1 {
namespace {

struct Grads {
  at::Tensor out, q, k, v;
};

Grads run(bool blocked, const at::Tensor& q0, const at::Tensor& k0, const at::Tensor& v0, const at::Tensor& upstream,
          const AttentionKeepRule& rule, const AttentionOptions& options) {
  const at::Tensor q = q0.detach().requires_grad_(true), k = k0.detach().requires_grad_(true),
                   v = v0.detach().requires_grad_(true);
  const at::Tensor out = blocked ? blocked_attention(q, k, v, rule, options) : dense_attention(q, k, v, rule, options);
  (out * upstream).sum().backward();
  return {out.detach(), q.grad(), k.grad(), v.grad()};
}

void expect_close(const at::Tensor& actual, const at::Tensor& expected, const std::string& what) {
  ASSERT_EQ(actual.sizes(), expected.sizes()) << what;
  const double scale = expected.abs().max().item<double>();
  const double error = (actual - expected).abs().max().item<double>();
  EXPECT_LE(error, 2e-6 * std::max(scale, 1.0)) << what << " (largest value " << scale << ")";
}

// Left-padded frame masks: the first window starts with pad frames, the second is full.
at::Tensor left_padded(std::int64_t frames, std::int64_t pads) {
  at::Tensor mask = at::ones({2, frames}, at::kBool);
  mask[0].narrow(0, 0, pads).fill_(false);
  return mask;
}

TEST(BlockedAttention, EqualsDenseAttentionInOutputsAndGradients) {
  struct Case {
    std::string name;
    std::int64_t frame_size, frames;
    std::int64_t pads;          // -1: no frame mask (token-level causal)
    std::int64_t query_frames;  // how many final frames are queried
    std::int64_t block_tokens;
    double dropout;
  };
  const std::vector<Case> cases{
      {"spatial tokens, masked, several blocks", 49, 4, 2, 4, 49, 0.0},
      {"spatial tokens, masked, one block", 49, 4, 1, 4, 256, 0.0},
      {"spatial tokens, no pads in the mask", 49, 3, 0, 3, 98, 0.0},
      {"spatial tokens, every frame a pad", 49, 2, 2, 2, 49, 0.0},
      {"one token per frame, masked", 1, 23, 5, 23, 4, 0.0},
      {"one token per frame, no mask", 1, 23, -1, 23, 5, 0.0},
      {"no mask, one large block", 1, 30, -1, 30, 256, 0.0},
      {"last frame only, masked", 49, 3, 1, 1, 49, 0.0},
      {"last rows only, no mask", 1, 17, -1, 6, 4, 0.0},
      {"dropout, masked", 49, 3, 1, 3, 49, 0.3},
      {"dropout, no mask", 1, 21, -1, 21, 8, 0.5},
  };
  at::manual_seed(7);
  const std::int64_t batch = 2, heads = 2, head_dim = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t length = c.frames * c.frame_size, rows = c.query_frames * c.frame_size;
    const at::Tensor q = at::randn({batch, heads, rows, head_dim}), k = at::randn({batch, heads, length, head_dim}),
                     v = at::randn({batch, heads, length, head_dim}), up = at::randn({batch, heads, rows, head_dim});
    AttentionKeepRule rule;
    rule.frame_size = c.frame_size;
    if (c.pads >= 0) rule.frame_valid = left_padded(c.frames, c.pads);
    AttentionOptions options;
    options.scale = 0.35;
    options.query_start = length - rows;
    options.query_block_tokens = c.block_tokens;
    options.dropout = c.dropout;
    options.seed = 12345;
    const Grads blocked = run(true, q, k, v, up, rule, options);
    const Grads dense = run(false, q, k, v, up, rule, options);
    expect_close(blocked.out, dense.out, "output");
    expect_close(blocked.q, dense.q, "dq");
    expect_close(blocked.k, dense.k, "dk");
    expect_close(blocked.v, dense.v, "dv");
  }
}

TEST(BlockedAttention, DropoutDependsOnlyOnTheSeedAndIsOffAtZero) {
  at::manual_seed(3);
  const at::Tensor q = at::randn({1, 2, 40, 8}), k = at::randn({1, 2, 40, 8}), v = at::randn({1, 2, 40, 8});
  AttentionOptions options;
  options.dropout = 0.5;
  options.seed = 99;
  options.query_block_tokens = 16;
  const at::Tensor first = blocked_attention(q, k, v, {}, options);
  EXPECT_TRUE(first.equal(blocked_attention(q, k, v, {}, options)));
  options.seed = 100;
  EXPECT_FALSE(first.equal(blocked_attention(q, k, v, {}, options)));
  options.dropout = 0.0;
  const at::Tensor plain = blocked_attention(q, k, v, {}, options);
  options.seed = 99;
  EXPECT_TRUE(plain.equal(blocked_attention(q, k, v, {}, options)));
  EXPECT_FALSE(first.allclose(plain));
}

TEST(BlockedAttention, NoMaskIsTokenCausal) {
  at::manual_seed(5);
  const std::int64_t length = 30;
  const at::Tensor q = at::randn({1, 2, length, 8}), k = at::randn({1, 2, length, 8}), v = at::randn({1, 2, length, 8});
  AttentionOptions options;
  options.query_block_tokens = 7;
  const at::Tensor base = blocked_attention(q, k, v, {}, options);
  for (const std::int64_t changed : {0, 6, 7, 18, 29}) {
    at::Tensor k2 = k.clone(), v2 = v.clone();
    k2.select(2, changed).add_(1.5);
    v2.select(2, changed).add_(-2.0);
    const at::Tensor out = blocked_attention(q, k2, v2, {}, options);
    EXPECT_TRUE(out.narrow(2, 0, changed).equal(base.narrow(2, 0, changed))) << "token " << changed;
    EXPECT_FALSE(out.select(2, changed).allclose(base.select(2, changed))) << "token " << changed;
  }
}

TEST(AttentionKeepMask, FrameBlockCausalWithPadKeysHiddenAndTheDiagonalKept) {
  // Five frames of 49 tokens; frame 1 is a pad frame.
  AttentionKeepRule rule;
  rule.frame_size = 49;
  rule.frame_valid = at::tensor({1.0f, 0.0f, 1.0f, 1.0f, 1.0f}).view({1, 5}).to(at::kBool);
  const at::Tensor keep = attention_keep_mask(rule, 1, 0, 5 * 49, at::kCPU)[0];
  auto kept_keys = [&](std::int64_t token) {
    std::vector<std::int64_t> keys;
    const at::Tensor row = keep[token];
    for (std::int64_t j = 0; j < row.size(0); ++j) {
      if (row[j].item<bool>()) keys.push_back(j);
    }
    return keys;
  };
  auto range = [](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> keys;
    for (std::int64_t j = begin; j < end; ++j) keys.push_back(j);
    return keys;
  };
  // A token of frame 3 sees frames 0, 2 and 3 in full and nothing of frame 4.
  std::vector<std::int64_t> expected = range(0, 49);
  for (std::int64_t j : range(2 * 49, 4 * 49)) expected.push_back(j);
  EXPECT_EQ(kept_keys(3 * 49 + 10), expected);
  // A pad token sees the real frames before it and itself.
  expected = range(0, 49);
  expected.push_back(49 + 5);
  EXPECT_EQ(kept_keys(49 + 5), expected);
  // Queries from an offset keep the same rows.
  EXPECT_TRUE(attention_keep_mask(rule, 1, 4 * 49, 5 * 49, at::kCPU)[0].equal(keep.narrow(0, 4 * 49, 49)));
}

TEST(BlockedAttention, InferenceModeNeedsNoAutograd) {
  at::manual_seed(1);
  const at::Tensor q = at::randn({1, 1, 98, 4}), k = at::randn({1, 1, 98, 4}), v = at::randn({1, 1, 98, 4});
  AttentionKeepRule rule{49, at::ones({1, 2}, at::kBool)};
  const at::Tensor expected = dense_attention(q, k, v, rule, {});
  c10::InferenceMode guard;
  expect_close(blocked_attention(q, k, v, rule, {}), expected, "inference output");
}

}  // namespace
}  // namespace ldv::models::v1
