#pragma once
// The causal transformer trunk: pre-norm blocks of rotary self-attention and a SwiGLU
// feed-forward over frame-major tokens, where a token sees its own frame and earlier real
// frames (with a frame mask) or earlier tokens (without one).
#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "models/v1/model/blocked_attention.h"
#include "models/v1/model/norms.h"
#include "models/v1/model/rotary.h"

namespace ldv::models::v1 {

inline constexpr std::int64_t FEED_FORWARD_MULTIPLE = 64;
inline constexpr double TRUNK_INIT_STD = 0.02;

// The SwiGLU hidden width for a nominal feed-forward width: about two thirds of it, rounded up
// to a multiple (768 -> 512, 1000 -> 704, 2048 -> 1408).
std::int64_t swiglu_width(std::int64_t ff_dim, std::int64_t multiple = FEED_FORWARD_MULTIPLE);

// Rotary tables of the tokens of one forward call, on the activations' device: the complex
// turn where the device supports it, else cos and sin.
struct TokenRotary {
  at::Tensor turn;      // [L, head_dim / 2] complex, or undefined
  at::Tensor cos, sin;  // [L, head_dim / 2], when turn is undefined

  at::Tensor rotate(const at::Tensor& x, std::int64_t first_token) const;
};

class SelfAttentionImpl : public torch::nn::Module {
 public:
  SelfAttentionImpl(std::int64_t d_model, std::int64_t nhead, std::int64_t num_kv_heads, double dropout,
                    double norm_eps);
  // x [B, L, d] -> [B, L - query_start, d]: outputs of the queries from query_start on.
  at::Tensor forward(const at::Tensor& x, const TokenRotary& rotary, const AttentionKeepRule& rule,
                     std::int64_t query_start = 0);

  torch::nn::Linear qkv_proj{nullptr};
  RMSNorm q_norm{nullptr}, k_norm{nullptr};
  torch::nn::Linear out_proj{nullptr};

 private:
  std::int64_t nhead_, num_kv_heads_, head_dim_;
  double dropout_;
};
TORCH_MODULE(SelfAttention);

class SwiGLUImpl : public torch::nn::Module {
 public:
  SwiGLUImpl(std::int64_t d_model, std::int64_t hidden);
  at::Tensor forward(const at::Tensor& x);

  torch::nn::Linear gate_up_proj{nullptr};
  torch::nn::Linear down_proj{nullptr};

 private:
  std::int64_t hidden_;
};
TORCH_MODULE(SwiGLU);

class TransformerBlockImpl : public torch::nn::Module {
 public:
  TransformerBlockImpl(std::int64_t d_model, std::int64_t nhead, std::int64_t num_kv_heads, std::int64_t ff_width,
                       double dropout, double norm_eps);
  // token_mask [B, L, 1] (0/1) or undefined. Returns the rows from query_start on.
  at::Tensor forward(const at::Tensor& x, const TokenRotary& rotary, const AttentionKeepRule& rule,
                     const at::Tensor& token_mask, std::int64_t query_start = 0);

  RMSNorm attn_norm{nullptr};
  SelfAttention attn{nullptr};
  RMSNorm ffn_norm{nullptr};
  SwiGLU mlp{nullptr};

 private:
  double dropout_;
};
TORCH_MODULE(TransformerBlock);

struct PolicyTransformerOptions {
  std::int64_t d_model = 192;
  std::int64_t nhead = 4;
  std::int64_t ff_dim = 768;
  std::int64_t num_layers = 4;
  double dropout = 0.1;
  std::int64_t max_seq_len = 128;
  std::optional<std::int64_t> num_kv_heads;  // defaults to nhead
  double norm_eps = RMS_NORM_EPS;
  double rope_base = ROPE_BASE;
  std::int64_t ff_multiple = FEED_FORWARD_MULTIPLE;
};

class PolicyTransformerImpl : public torch::nn::Module {
 public:
  explicit PolicyTransformerImpl(const PolicyTransformerOptions& options);

  // tokens [B, L, d], frame-major with spatial_block_size tokens per frame; frame_mask [B, T]
  // (1 real, 0 pad) or undefined. Returns [B, L, d], or with last_frame_only just the final
  // frame's tokens [B, spatial_block_size, d] (the earlier frames still feed its attention).
  at::Tensor forward(const at::Tensor& tokens, const at::Tensor& frame_mask = {}, std::int64_t spatial_block_size = 1,
                     bool last_frame_only = false);

  // Draws the initial weights: linear weights N(0, 0.02), out_proj and down_proj
  // N(0, 0.02 / sqrt(2 num_layers)), RMS-norm weights 1.
  void reset_parameters();

  const PolicyTransformerOptions& options() const { return options_; }
  std::int64_t head_dim() const { return options_.d_model / options_.nhead; }
  std::int64_t ff_width() const { return ff_width_; }
  std::int64_t num_kv_heads() const { return *options_.num_kv_heads; }

  torch::nn::ModuleList blocks{nullptr};
  RMSNorm final_norm{nullptr};

 private:
  TokenRotary token_rotary(std::int64_t tokens, std::int64_t spatial_block_size, const at::Device& device,
                           at::ScalarType dtype);

  PolicyTransformerOptions options_;
  std::int64_t ff_width_;
  // Derived from the options, never saved: per-position tables (CPU) and their copy for the
  // device and dtype last used.
  RotaryTables rotary_cpu_;
  std::mutex rotary_mutex_;
  TokenRotary rotary_device_;
};
TORCH_MODULE(PolicyTransformer);

// The construction checks, in order, with their ValueError messages (the model runs them
// before building anything).
void validate_transformer_options(const PolicyTransformerOptions& options);

}  // namespace ldv::models::v1
