#pragma once
// Exact causal attention without a dense [L, L] score matrix.
//
// Queries are processed a few frames at a time against only the keys they may see, with a
// numerically stable softmax. As an autograd function it keeps q, k, v, the output and each
// row's log-sum-exp, and recomputes a block's scores in backward, so training memory grows with
// L rather than L^2. Attention dropout is drawn per block from a generator seeded with the call's
// seed and the block index, which lets backward regenerate exactly the forward's masks.
#include <ATen/core/Tensor.h>

#include <cstdint>

namespace ldv::models::v1 {

// Which keys a query token may see. Tokens are grouped into frames of frame_size consecutive
// tokens; query i keeps key j when frame(j) <= frame(i) and j is a real token, or when j == i
// (a pad token still sees itself, so no row is empty). frame_size 1 with no validity is plain
// token-level causal attention.
struct AttentionKeepRule {
  std::int64_t frame_size = 1;
  at::Tensor frame_valid;  // [B, L / frame_size] bool; undefined: every frame is real
};

struct AttentionOptions {
  double scale = 1.0;
  double dropout = 0.0;    // probability; 0 disables it (pass 0 outside training)
  std::uint64_t seed = 0;  // the call's dropout seed
  // Token index of the first query row: q may cover only the last part of the sequence
  // (frame-aligned), e.g. just the final frame when only its output is wanted.
  std::int64_t query_start = 0;
  // Queries per block, rounded down to whole frames (at least one). Small blocks waste little on
  // hidden keys; on a 2-core CPU two or three 49-token frames per block measured fastest.
  std::int64_t query_block_tokens = 128;
};

// q [B, H, Lq, hd], k and v [B, H, L, hd] with Lq = L - query_start -> [B, H, Lq, hd].
at::Tensor blocked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                             const AttentionKeepRule& rule, const AttentionOptions& options);

// The same result from one dense score matrix and plain autograd (reference for tests; the
// dropout masks are the blocked version's, placed into the dense matrix).
at::Tensor dense_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const AttentionKeepRule& rule,
                           const AttentionOptions& options);

// The keep mask [B, Lq, L] (bool) of the rule for queries query_start .. L - 1.
at::Tensor attention_keep_mask(const AttentionKeepRule& rule, std::int64_t batch, std::int64_t query_start,
                               std::int64_t length, const at::Device& device);

// A fresh dropout seed from the default generator (so torch's manual seed makes runs repeat).
std::uint64_t draw_attention_seed();

}  // namespace ldv::models::v1
