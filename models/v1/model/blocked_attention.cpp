#include "models/v1/model/blocked_attention.h"

#include <ATen/Parallel.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <torch/csrc/autograd/custom_function.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace ldv::models::v1 {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

struct QueryBlock {
  std::int64_t index;  // seeds this block's dropout mask
  std::int64_t begin;  // query rows [begin, end), relative to query_start
  std::int64_t end;
};

std::vector<QueryBlock> query_blocks(std::int64_t query_rows, std::int64_t frame_size, std::int64_t target_tokens) {
  const std::int64_t step = std::max<std::int64_t>(1, target_tokens / frame_size) * frame_size;
  std::vector<QueryBlock> blocks;
  for (std::int64_t begin = 0, n = 0; begin < query_rows; begin += step, ++n) {
    blocks.push_back({n, begin, std::min(begin + step, query_rows)});
  }
  return blocks;
}

// Token validity [B, L] (bool), or undefined when every token is real (nothing to hide).
at::Tensor token_validity(const AttentionKeepRule& rule, const at::Device& device) {
  if (!rule.frame_valid.defined()) return {};
  const at::Tensor valid = rule.frame_valid.to(device, at::kBool);
  if (valid.all().item<bool>()) return {};
  return valid.repeat_interleave(rule.frame_size, 1);
}

// The hidden entries of one query block whose queries are tokens [first, first + Qb) and whose
// keys are tokens [0, first + Qb); undefined when all are kept. Keys before the block's first
// frame are hidden only when they are pad tokens; inside the block's own frames later frames are
// hidden too, and the diagonal is always kept. With pad tokens the mask is [B, Qb, Kb]; without
// any it covers only the block's own key columns, [1, Qb, Qb].
at::Tensor block_hidden_mask(const at::Tensor& token_valid, std::int64_t frame_size, std::int64_t first,
                             std::int64_t rows, const at::Device& device) {
  const std::int64_t keys = first + rows;
  at::Tensor later;
  if (rows > frame_size) {
    const at::Tensor frame =
        at::arange(rows, at::TensorOptions().dtype(at::kLong).device(device)).div(frame_size, "floor");
    later = frame.unsqueeze(0) > frame.unsqueeze(1);  // [query, key]
  }
  if (!token_valid.defined()) {
    // Only the block's own frames can hide anything: the caller narrows to those key columns.
    return later.defined() ? later.unsqueeze(0) : at::Tensor();
  }
  const std::int64_t batch = token_valid.size(0);
  at::Tensor hidden =
      token_valid.narrow(1, 0, keys).logical_not().unsqueeze(1).expand({batch, rows, keys}).contiguous();
  at::Tensor own = hidden.narrow(2, first, rows);
  if (later.defined()) own.logical_or_(later.unsqueeze(0));
  own.diagonal(0, 1, 2).fill_(false);
  return hidden;
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Dropout multipliers (0 or 1 / (1 - p)) of one block. Each pair of entries comes from a
// counter-based hash of (seed, block, position), so the mask depends on nothing else (not on
// threads or devices) and backward can regenerate it; a sequential generator here cost as much
// as the attention itself.
at::Tensor block_dropout(std::uint64_t seed, std::int64_t block, at::IntArrayRef shape, double p,
                         const at::TensorOptions& options) {
  at::Tensor multipliers = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
  float* out = multipliers.data_ptr<float>();
  const std::int64_t count = multipliers.numel();
  const std::uint64_t base = splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(block)));
  // Keep an entry when its 32-bit draw is at least p * 2^32.
  const auto threshold = static_cast<std::uint64_t>(p * 4294967296.0);
  const float kept = static_cast<float>(1.0 / (1.0 - p));
  at::parallel_for(0, (count + 1) / 2, 1 << 14, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t pair = begin; pair < end; ++pair) {
      const std::uint64_t bits = splitmix64(base + static_cast<std::uint64_t>(pair));
      const std::int64_t i = 2 * pair;
      out[i] = (bits & 0xFFFFFFFFULL) >= threshold ? kept : 0.0f;
      if (i + 1 < count) out[i + 1] = (bits >> 32) >= threshold ? kept : 0.0f;
    }
  });
  return multipliers.to(options);
}

// Scores of one block (q already scaled) with hidden entries at -inf: [B*H, Qb, Kb].
at::Tensor block_scores(const at::Tensor& q_scaled, const at::Tensor& k, const at::Tensor& hidden, std::int64_t batch) {
  const std::int64_t bh = q_scaled.size(0), rows = q_scaled.size(1), keys = k.size(1);
  at::Tensor scores = at::bmm(q_scaled, k.transpose(1, 2));
  if (hidden.defined()) {
    const std::int64_t width = hidden.size(2);
    scores.view({batch, bh / batch, rows, keys})
        .narrow(3, keys - width, width)
        .masked_fill_(hidden.unsqueeze(1), NEG_INF);
  }
  return scores;
}

struct Flat {
  std::int64_t batch, heads, query_rows, length, head_dim;
};

class BlockedAttentionFunction : public torch::autograd::Function<BlockedAttentionFunction> {
 public:
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& q_in, const at::Tensor& k_in,
                            const at::Tensor& v_in, const AttentionKeepRule& rule, const AttentionOptions& options) {
    const Flat f{q_in.size(0), q_in.size(1), q_in.size(2), k_in.size(2), q_in.size(3)};
    const at::Tensor k = k_in.reshape({f.batch * f.heads, f.length, f.head_dim}).contiguous();
    const at::Tensor v = v_in.reshape({f.batch * f.heads, f.length, f.head_dim}).contiguous();
    const at::Tensor q_scaled =
        q_in.reshape({f.batch * f.heads, f.query_rows, f.head_dim}).mul(options.scale).contiguous();
    const at::Tensor valid = token_validity(rule, k.device());

    std::vector<at::Tensor> outputs, lses;
    for (const QueryBlock& block : query_blocks(f.query_rows, rule.frame_size, options.query_block_tokens)) {
      const std::int64_t rows = block.end - block.begin, first = options.query_start + block.begin;
      const std::int64_t keys = first + rows;
      const at::Tensor hidden = block_hidden_mask(valid, rule.frame_size, first, rows, k.device());
      at::Tensor p = block_scores(q_scaled.narrow(1, block.begin, rows), k.narrow(1, 0, keys), hidden, f.batch);
      // Every row keeps its diagonal, so the row maximum is finite.
      const at::Tensor row_max = p.amax(-1, /*keepdim=*/true);
      p.sub_(row_max).exp_();
      const at::Tensor row_sum = p.sum(-1, /*keepdim=*/true);
      p.div_(row_sum);
      lses.push_back(row_max + row_sum.log());
      if (options.dropout > 0.0)
        p.mul_(block_dropout(options.seed, block.index, p.sizes(), options.dropout, p.options()));
      outputs.push_back(at::bmm(p, v.narrow(1, 0, keys)));
    }
    const at::Tensor out = at::cat(outputs, 1);
    const at::Tensor lse = at::cat(lses, 1);
    ctx->save_for_backward({q_scaled, k, v, out, lse});
    if (valid.defined()) ctx->saved_data["valid"] = valid;
    ctx->saved_data["shape"] = std::vector<std::int64_t>{f.batch, f.heads, f.query_rows, f.length, f.head_dim};
    ctx->saved_data["frame_size"] = rule.frame_size;
    ctx->saved_data["scale"] = options.scale;
    ctx->saved_data["dropout"] = options.dropout;
    ctx->saved_data["seed"] = static_cast<std::int64_t>(options.seed);
    ctx->saved_data["query_start"] = options.query_start;
    ctx->saved_data["query_block_tokens"] = options.query_block_tokens;
    return out.view({f.batch, f.heads, f.query_rows, f.head_dim});
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad_outputs) {
    const variable_list saved = ctx->get_saved_variables();
    const at::Tensor &q_scaled = saved[0], &k = saved[1], &v = saved[2], &out = saved[3], &lse = saved[4];
    const auto shape = ctx->saved_data["shape"].toIntVector();
    const Flat f{shape[0], shape[1], shape[2], shape[3], shape[4]};
    const auto it = ctx->saved_data.find("valid");
    const at::Tensor valid = it == ctx->saved_data.end() ? at::Tensor() : it->second.toTensor();
    const std::int64_t frame_size = ctx->saved_data["frame_size"].toInt();
    const double scale = ctx->saved_data["scale"].toDouble();
    const double dropout = ctx->saved_data["dropout"].toDouble();
    const auto seed = static_cast<std::uint64_t>(ctx->saved_data["seed"].toInt());
    const std::int64_t query_start = ctx->saved_data["query_start"].toInt();
    const std::int64_t block_tokens = ctx->saved_data["query_block_tokens"].toInt();

    const at::Tensor grad_out = grad_outputs[0].reshape({f.batch * f.heads, f.query_rows, f.head_dim}).contiguous();
    // Row term of the softmax gradient: sum_j dP_ij P_ij equals dO_i . O_i, dropout included.
    const at::Tensor row_dot = (grad_out * out).sum(-1, /*keepdim=*/true);
    // Every query row belongs to exactly one block, so grad_q is written in full.
    at::Tensor grad_q = at::empty_like(q_scaled), grad_k = at::zeros_like(k), grad_v = at::zeros_like(v);

    for (const QueryBlock& block : query_blocks(f.query_rows, frame_size, block_tokens)) {
      const std::int64_t rows = block.end - block.begin, first = query_start + block.begin;
      const std::int64_t keys = first + rows;
      const at::Tensor hidden = block_hidden_mask(valid, frame_size, first, rows, k.device());
      const at::Tensor q_b = q_scaled.narrow(1, block.begin, rows), k_b = k.narrow(1, 0, keys);
      const at::Tensor v_b = v.narrow(1, 0, keys);
      const at::Tensor d_out = grad_out.narrow(1, block.begin, rows);
      at::Tensor p = block_scores(q_b, k_b, hidden, f.batch);
      p.sub_(lse.narrow(1, block.begin, rows)).exp_();
      at::Tensor d_p = at::bmm(d_out, v_b.transpose(1, 2));
      if (dropout > 0.0) {
        const at::Tensor keep = block_dropout(seed, block.index, p.sizes(), dropout, p.options());
        grad_v.narrow(1, 0, keys).add_(at::bmm((p * keep).transpose(1, 2), d_out));
        d_p.mul_(keep);
      } else {
        grad_v.narrow(1, 0, keys).add_(at::bmm(p.transpose(1, 2), d_out));
      }
      const at::Tensor d_s = d_p.sub_(row_dot.narrow(1, block.begin, rows)).mul_(p);
      grad_q.narrow(1, block.begin, rows).copy_(at::bmm(d_s, k_b).mul_(scale));
      grad_k.narrow(1, 0, keys).add_(at::bmm(d_s.transpose(1, 2), q_b));  // q_b carries the scale
    }
    return {grad_q.view({f.batch, f.heads, f.query_rows, f.head_dim}),
            grad_k.view({f.batch, f.heads, f.length, f.head_dim}),
            grad_v.view({f.batch, f.heads, f.length, f.head_dim}), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

at::Tensor blocked_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                             const AttentionKeepRule& rule, const AttentionOptions& options) {
  return BlockedAttentionFunction::apply(q, k, v, rule, options);
}

at::Tensor attention_keep_mask(const AttentionKeepRule& rule, std::int64_t batch, std::int64_t query_start,
                               std::int64_t length, const at::Device& device) {
  const auto long_options = at::TensorOptions().dtype(at::kLong).device(device);
  const at::Tensor query_frame = at::arange(query_start, length, long_options).div(rule.frame_size, "floor");
  const at::Tensor key_frame = at::arange(length, long_options).div(rule.frame_size, "floor");
  at::Tensor keep = (key_frame.unsqueeze(0) <= query_frame.unsqueeze(1)).unsqueeze(0).expand({batch, -1, -1});
  if (rule.frame_valid.defined()) {
    const at::Tensor valid = rule.frame_valid.to(device, at::kBool).repeat_interleave(rule.frame_size, 1);
    keep = keep.logical_and(valid.unsqueeze(1));
  } else {
    keep = keep.contiguous();
  }
  keep.diagonal(query_start, 1, 2).fill_(true);
  return keep;
}

at::Tensor dense_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const AttentionKeepRule& rule,
                           const AttentionOptions& options) {
  const std::int64_t batch = q.size(0), heads = q.size(1), rows = q.size(2), length = k.size(2);
  const at::Tensor keep = attention_keep_mask(rule, batch, options.query_start, length, q.device());
  at::Tensor scores = at::matmul(q, k.transpose(-1, -2)).mul(options.scale);
  scores = scores.masked_fill(keep.unsqueeze(1).logical_not(), NEG_INF);
  at::Tensor p = scores.softmax(-1);
  if (options.dropout > 0.0) {
    at::Tensor multipliers = at::zeros({batch * heads, rows, length}, p.options().requires_grad(false));
    for (const QueryBlock& block : query_blocks(rows, rule.frame_size, options.query_block_tokens)) {
      const std::int64_t block_rows = block.end - block.begin, keys = options.query_start + block.end;
      multipliers.narrow(1, block.begin, block_rows)
          .narrow(2, 0, keys)
          .copy_(block_dropout(options.seed, block.index, {batch * heads, block_rows, keys}, options.dropout,
                               p.options()));
    }
    p = p * multipliers.view({batch, heads, rows, length});
  }
  return at::matmul(p, v);
}

std::uint64_t draw_attention_seed() {
  const auto top = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::uint64_t>(at::randint(top, {1}, at::TensorOptions().dtype(at::kLong)).item<std::int64_t>());
}

}  // namespace ldv::models::v1
