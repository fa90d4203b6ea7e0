#pragma once
// The visual backbone: a ViT-S/16 with the DINOv3 layout (class token + 4 register tokens,
// 2-D rotary position on the patch tokens' queries and keys, LayerScale, exact GELU), loaded
// from the Hub's safetensors weights and run frozen, float32 (or bfloat16 products for live play).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "models/v1/features/backbone_precision.h"

namespace ldv::models::v1 {

inline constexpr std::int64_t VIT_EMBED_DIM = 384;
inline constexpr std::int64_t VIT_DEPTH = 12;
inline constexpr std::int64_t VIT_HEADS = 6;
inline constexpr std::int64_t VIT_HEAD_DIM = 64;
inline constexpr std::int64_t VIT_MLP_DIM = 1536;
inline constexpr std::int64_t VIT_PATCH_SIZE = 16;
inline constexpr std::int64_t VIT_REGISTER_TOKENS = 4;
inline constexpr std::int64_t VIT_PREFIX_TOKENS = 1 + VIT_REGISTER_TOKENS;
inline constexpr double VIT_ROPE_BASE = 100.0;
inline constexpr double VIT_LAYER_NORM_EPS = 1e-5;

// The weight names and shapes the backbone needs, in a fixed order (162 tensors).
std::vector<std::pair<std::string, std::vector<std::int64_t>>> vit_weight_layout();

// Rotary tables for a gh x gw patch grid: sin and cos, each [gh*gw, 64] float32 on the CPU.
// Row k is patch (k / gw, k % gw); columns 0..15 turn with the row coordinate, 16..31 with the
// column coordinate (coordinates are patch centres scaled to [-1, 1] per axis), and 32..63
// repeat 0..31: dimension d of a head pairs with d + 32 (rotate-half, not interleaved).
std::pair<at::Tensor, at::Tensor> vit_rope_tables(std::int64_t grid_h, std::int64_t grid_w);

class DinoV3Backbone {
 public:
  enum class Attention {
    Explicit,  // softmax(q/8 · kᵀ) · v as batched 3-D products (the default: as fast or faster here)
    Fused,     // LibTorch's private scaled-dot-product op (on the CPU in 1.13 the same math, slower)
  };

  enum class Rotary {
    Complex,  // one in-place complex multiply per block (CPU, CUDA)
    Pairs,    // the same rotation in real arithmetic (devices without complex kernels, e.g. MPS)
  };

  // Reads and checks every weight: all 162 keys with their exact shapes, float32. Extra keys are
  // ignored with a warning. A width other than 384 fails with the embed_dim message.
  static DinoV3Backbone load(const std::filesystem::path& weights_file);

  std::int64_t embed_dim() const { return VIT_EMBED_DIM; }
  std::int64_t num_prefix_tokens() const { return VIT_PREFIX_TOKENS; }
  std::int64_t patch_size() const { return VIT_PATCH_SIZE; }

  // x [B, 3, H, W] float32, normalised, H and W positive multiples of 16 ->
  // tokens [B, 5 + (H/16)(W/16), 384] after the final norm: class, 4 registers, then the patches
  // row by row. Runs in inference mode (no autograd records).
  at::Tensor forward_features(const at::Tensor& x) const;

  void to(const c10::Device& device);
  c10::Device device() const;
  void set_attention(Attention attention) { attention_ = attention; }
  // The default follows the device; tests force either to compare them.
  void set_rotary(std::optional<Rotary> rotary) { rotary_ = rotary; }
  // On the CPU the heads run in groups side by side, one group per pool thread (6, 3 or 2 groups,
  // the most the pool can run at once; 1 = every kernel uses the whole pool). Results agree to
  // float32 round-off. Tests force a count; nullopt restores the default.
  void set_head_groups(std::optional<int> groups);
  int head_groups() const;

  // Bf16 runs the four linear layers of every block in bfloat16 (weights converted once, here, and
  // kept); layer norms, the residual stream, attention with its softmax, the patch embedding and
  // the final norm stay float32, and so does the output. Fp32 drops the converted weights unless
  // `keep_converted` (switching back and forth, as the start-up measurement does).
  void set_precision(BackbonePrecision precision, bool keep_converted = false);
  BackbonePrecision precision() const { return precision_; }

  DinoV3Backbone(DinoV3Backbone&& other) noexcept;
  DinoV3Backbone& operator=(DinoV3Backbone&& other) noexcept;
  ~DinoV3Backbone();

 private:
  struct Block {
    at::Tensor norm1_weight, norm1_bias, qkv_weight, proj_weight, proj_bias, gamma_1;
    at::Tensor norm2_weight, norm2_bias, fc1_weight, fc1_bias, fc2_weight, fc2_bias, gamma_2;
    // bfloat16 copies (set_precision); undefined while only float32 is in use.
    at::Tensor qkv_low, proj_low, fc1_low, fc1_bias_low, fc2_low;
  };
  struct RopeCache {
    std::int64_t grid_h = 0, grid_w = 0;
    at::Tensor cos, sin;  // [P, 1, 1, 32] float on the weights' device
    at::Tensor turn;      // [P, 1, 1, 32] complex cos + i sin (when the device has complex kernels)
  };

  DinoV3Backbone() = default;
  at::Tensor run_block(const Block& block, at::Tensor x, const RopeCache& rope) const;
  at::Tensor run_blocks_grouped(at::Tensor x, const RopeCache& rope, int groups) const;
  void rotate(at::Tensor& qkv, const RopeCache& rope) const;
  Rotary rotary() const;
  RopeCache rope_for(std::int64_t grid_h, std::int64_t grid_w) const;

  at::Tensor cls_token_, reg_token_, patch_weight_, patch_bias_, norm_weight_, norm_bias_;
  std::vector<Block> blocks_;
  Attention attention_ = Attention::Explicit;
  std::optional<Rotary> rotary_;
  std::optional<int> head_groups_;
  BackbonePrecision precision_ = BackbonePrecision::Fp32;
  mutable std::mutex rope_mutex_;
  mutable RopeCache rope_cache_;
};

}  // namespace ldv::models::v1
