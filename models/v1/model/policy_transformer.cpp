#include "models/v1/model/policy_transformer.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/dropout.h>
#include <ATen/ops/silu.h>
#include <torch/nn/init.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "models/v1/model/model_messages.h"

namespace ldv::models::v1 {
namespace {

void require_positive(const char* name, std::int64_t value) {
  if (value <= 0) throw ValueError(std::string(name) + " must be positive, got " + std::to_string(value) + ".");
}

}  // namespace

std::int64_t swiglu_width(std::int64_t ff_dim, std::int64_t multiple) {
  const std::int64_t two_thirds = std::max<std::int64_t>(1, (2 * ff_dim + 2) / 3);  // ceil(2 ff_dim / 3)
  return multiple * ((two_thirds + multiple - 1) / multiple);
}

void validate_transformer_options(const PolicyTransformerOptions& o) {
  require_positive("d_model", o.d_model);
  require_positive("nhead", o.nhead);
  require_positive("ff_dim", o.ff_dim);
  require_positive("num_layers", o.num_layers);
  require_positive("max_seq_len", o.max_seq_len);
  const std::int64_t kv = o.num_kv_heads.value_or(o.nhead);
  require_positive("num_kv_heads", kv);
  if (o.d_model % o.nhead != 0) {
    throw ValueError("d_model=" + std::to_string(o.d_model) + " must be divisible by nhead=" + std::to_string(o.nhead) +
                     ".");
  }
  if (o.nhead % kv != 0) {
    throw ValueError("nhead=" + std::to_string(o.nhead) + " must be divisible by num_kv_heads=" + std::to_string(kv) +
                     ".");
  }
  const std::int64_t head_dim = o.d_model / o.nhead;
  if (head_dim % 2 != 0) throw ValueError("RoPE requires an even head_dim, got " + std::to_string(head_dim) + ".");
}

// ---- attention ----

SelfAttentionImpl::SelfAttentionImpl(std::int64_t d_model, std::int64_t nhead, std::int64_t num_kv_heads,
                                     double dropout, double norm_eps)
    : nhead_(nhead), num_kv_heads_(num_kv_heads), head_dim_(d_model / nhead), dropout_(dropout) {
  const std::int64_t width = (nhead + 2 * num_kv_heads) * head_dim_;
  qkv_proj = register_module("qkv_proj", torch::nn::Linear(torch::nn::LinearOptions(d_model, width).bias(false)));
  q_norm = register_module("q_norm", RMSNorm(head_dim_, norm_eps));
  k_norm = register_module("k_norm", RMSNorm(head_dim_, norm_eps));
  out_proj = register_module("out_proj", torch::nn::Linear(torch::nn::LinearOptions(d_model, d_model).bias(false)));
}

at::Tensor SelfAttentionImpl::forward(const at::Tensor& x, const TokenRotary& rotary, const AttentionKeepRule& rule,
                                      std::int64_t query_start) {
  const std::int64_t batch = x.size(0), length = x.size(1), rows = length - query_start;
  const std::int64_t q_width = nhead_ * head_dim_, kv_width = num_kv_heads_ * head_dim_;
  const at::Tensor qkv = qkv_proj(x);
  at::Tensor q = qkv.narrow(-1, 0, q_width).narrow(1, query_start, rows).reshape({batch, rows, nhead_, head_dim_});
  at::Tensor k = qkv.narrow(-1, q_width, kv_width).reshape({batch, length, num_kv_heads_, head_dim_});
  at::Tensor v = qkv.narrow(-1, q_width + kv_width, kv_width).reshape({batch, length, num_kv_heads_, head_dim_});
  q = rotary.rotate(q_norm(q), query_start);
  k = rotary.rotate(k_norm(k), 0);
  q = q.transpose(1, 2);
  k = k.transpose(1, 2);
  v = v.transpose(1, 2);
  if (num_kv_heads_ != nhead_) {
    // Each kv head serves nhead / kv consecutive query heads.
    k = k.repeat_interleave(nhead_ / num_kv_heads_, 1);
    v = v.repeat_interleave(nhead_ / num_kv_heads_, 1);
  }
  AttentionOptions options;
  options.scale = 1.0 / std::sqrt(static_cast<double>(head_dim_));
  options.query_start = query_start;
  if (is_training() && dropout_ > 0.0) {
    options.dropout = dropout_;
    options.seed = draw_attention_seed();
  }
  const at::Tensor o = blocked_attention(q, k, v, rule, options);
  return out_proj(o.transpose(1, 2).reshape({batch, rows, q_width}));
}

// ---- feed-forward ----

SwiGLUImpl::SwiGLUImpl(std::int64_t d_model, std::int64_t hidden) : hidden_(hidden) {
  gate_up_proj =
      register_module("gate_up_proj", torch::nn::Linear(torch::nn::LinearOptions(d_model, 2 * hidden).bias(false)));
  down_proj = register_module("down_proj", torch::nn::Linear(torch::nn::LinearOptions(hidden, d_model).bias(false)));
}

at::Tensor SwiGLUImpl::forward(const at::Tensor& x) {
  const at::Tensor gate_up = gate_up_proj(x);
  return down_proj(at::silu(gate_up.narrow(-1, 0, hidden_)) * gate_up.narrow(-1, hidden_, hidden_));
}

// ---- block ----

TransformerBlockImpl::TransformerBlockImpl(std::int64_t d_model, std::int64_t nhead, std::int64_t num_kv_heads,
                                           std::int64_t ff_width, double dropout, double norm_eps)
    : dropout_(dropout) {
  attn_norm = register_module("attn_norm", RMSNorm(d_model, norm_eps));
  attn = register_module("attn", SelfAttention(d_model, nhead, num_kv_heads, dropout, norm_eps));
  ffn_norm = register_module("ffn_norm", RMSNorm(d_model, norm_eps));
  mlp = register_module("mlp", SwiGLU(d_model, ff_width));
}

at::Tensor TransformerBlockImpl::forward(const at::Tensor& x, const TokenRotary& rotary, const AttentionKeepRule& rule,
                                         const at::Tensor& token_mask, std::int64_t query_start) {
  const std::int64_t rows = x.size(1) - query_start;
  const at::Tensor mask = token_mask.defined() ? token_mask.narrow(1, query_start, rows) : at::Tensor();
  at::Tensor y = x.narrow(1, query_start, rows) +
                 at::dropout(attn(attn_norm(x), rotary, rule, query_start), dropout_, is_training());
  if (mask.defined()) y = y * mask;
  y = y + at::dropout(mlp(ffn_norm(y)), dropout_, is_training());
  if (mask.defined()) y = y * mask;
  return y;
}

// ---- trunk ----

PolicyTransformerImpl::PolicyTransformerImpl(const PolicyTransformerOptions& options) : options_(options) {
  validate_transformer_options(options_);
  options_.num_kv_heads = options_.num_kv_heads.value_or(options_.nhead);
  ff_width_ = swiglu_width(options_.ff_dim, options_.ff_multiple);
  rotary_cpu_ = rotary_tables(options_.max_seq_len, head_dim(), options_.rope_base);

  blocks = register_module("blocks", torch::nn::ModuleList());
  for (std::int64_t l = 0; l < options_.num_layers; ++l) {
    blocks->push_back(TransformerBlock(options_.d_model, options_.nhead, *options_.num_kv_heads, ff_width_,
                                       options_.dropout, options_.norm_eps));
  }
  final_norm = register_module("final_norm", RMSNorm(options_.d_model, options_.norm_eps));
  reset_parameters();
}

void PolicyTransformerImpl::reset_parameters() {
  torch::NoGradGuard no_grad;
  const double residual_std = TRUNK_INIT_STD / std::sqrt(2.0 * static_cast<double>(options_.num_layers));
  for (const auto& module : modules(/*include_self=*/false)) {
    if (auto* linear = module->as<torch::nn::Linear>()) {
      torch::nn::init::normal_(linear->weight, 0.0, TRUNK_INIT_STD);
      if (linear->bias.defined()) torch::nn::init::zeros_(linear->bias);
    } else if (auto* norm = module->as<RMSNorm>()) {
      norm->reset_parameters();
    }
  }
  // Residual branches start smaller so that the sum over layers keeps its scale.
  for (const auto& block : *blocks) {
    auto* b = block->as<TransformerBlock>();
    torch::nn::init::normal_(b->attn->out_proj->weight, 0.0, residual_std);
    torch::nn::init::normal_(b->mlp->down_proj->weight, 0.0, residual_std);
  }
}

at::Tensor TokenRotary::rotate(const at::Tensor& x, std::int64_t first_token) const {
  const std::int64_t tokens = x.size(-3);
  if (turn.defined()) return apply_rotary_complex(x, turn.narrow(0, first_token, tokens));
  return apply_rotary(x, cos.narrow(0, first_token, tokens), sin.narrow(0, first_token, tokens));
}

TokenRotary PolicyTransformerImpl::token_rotary(std::int64_t tokens, std::int64_t spatial_block_size,
                                                const at::Device& device, at::ScalarType dtype) {
  TokenRotary table;
  {
    std::lock_guard<std::mutex> guard(rotary_mutex_);
    const at::Tensor& probe = rotary_device_.turn.defined() ? rotary_device_.turn : rotary_device_.cos;
    const bool complex = device_has_complex_rotary(device) && dtype == at::kFloat;
    if (!probe.defined() || probe.device() != device || rotary_device_.turn.defined() != complex ||
        (!complex && probe.scalar_type() != dtype)) {
      rotary_device_ = {};
      if (complex) {
        rotary_device_.turn = rotary_turn(rotary_cpu_.cos, rotary_cpu_.sin).to(device);
      } else {
        rotary_device_.cos = rotary_cpu_.cos.to(device, dtype);
        rotary_device_.sin = rotary_cpu_.sin.to(device, dtype);
      }
    }
    table = rotary_device_;
  }
  // A token's position is its frame index; with one token per frame that is the token index.
  const at::Tensor positions =
      at::arange(tokens, at::TensorOptions().dtype(at::kLong).device(device)).div(spatial_block_size, "floor");
  if (table.turn.defined()) return {table.turn.index_select(0, positions), {}, {}};
  return {{}, table.cos.index_select(0, positions), table.sin.index_select(0, positions)};
}

at::Tensor PolicyTransformerImpl::forward(const at::Tensor& tokens, const at::Tensor& frame_mask,
                                          std::int64_t spatial_block_size, bool last_frame_only) {
  if (tokens.dim() != 3) {
    throw ValueError("PolicyTransformer expects tokens of shape (batch, seq_len, d_model), got shape " +
                     shape_tuple(tokens.sizes()) + ".");
  }
  if (spatial_block_size <= 0) {
    throw ValueError("spatial_block_size must be positive, got " + std::to_string(spatial_block_size) + ".");
  }
  const std::int64_t batch = tokens.size(0), length = tokens.size(1);
  if (tokens.size(2) != options_.d_model) {
    throw ValueError("Expected token width d_model=" + std::to_string(options_.d_model) + ", got " +
                     std::to_string(tokens.size(2)) + ".");
  }
  if (length % spatial_block_size != 0) {
    throw ValueError("Sequence length " + std::to_string(length) +
                     " is not divisible by spatial_block_size=" + std::to_string(spatial_block_size) + ".");
  }
  const std::int64_t frames = length / spatial_block_size;
  if (frames > options_.max_seq_len) {
    throw ValueError(frame_count_message(frames, length, spatial_block_size, options_.max_seq_len));
  }
  AttentionKeepRule rule;
  at::Tensor token_mask;
  if (frame_mask.defined()) {
    check_mask_shape(frame_mask.sizes(), batch, frames);
    rule.frame_size = spatial_block_size;
    rule.frame_valid = frame_mask.to(tokens.device()).ne(0);
    // Multiplying by an all-ones mask changes nothing; skip it when every frame is real.
    if (!rule.frame_valid.all().item<bool>()) {
      token_mask = rule.frame_valid.repeat_interleave(spatial_block_size, 1).unsqueeze(-1).to(tokens.scalar_type());
    }
  }
  const TokenRotary rotary = token_rotary(length, spatial_block_size, tokens.device(), tokens.scalar_type());

  at::Tensor x = token_mask.defined() ? tokens * token_mask : tokens;
  const std::int64_t last = static_cast<std::int64_t>(blocks->size()) - 1;
  for (std::int64_t l = 0; l <= last; ++l) {
    const std::int64_t query_start = last_frame_only && l == last && length > 0 ? length - spatial_block_size : 0;
    x = blocks->ptr<TransformerBlockImpl>(l)->forward(x, rotary, rule, token_mask, query_start);
  }
  x = final_norm(x);
  if (token_mask.defined()) x = x * token_mask.narrow(1, length - x.size(1), x.size(1));
  return x;
}

}  // namespace ldv::models::v1
