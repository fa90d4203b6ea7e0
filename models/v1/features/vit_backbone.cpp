#include "models/v1/features/vit_backbone.h"

#include <ATen/ops/_scaled_dot_product_attention.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/baddbmm.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/pow.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/view_as_complex.h>
#include <ATen/Parallel.h>
#include <ATen/ops/matmul.h>
#include <c10/core/InferenceMode.h>

#ifdef _OPENMP
#include <omp.h>
#define LDV_OMP_BARRIER _Pragma("omp barrier") do {} while (false)
#else
#define LDV_OMP_BARRIER do {} while (false)
#endif

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/fs.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/safetensors.h"

namespace ldv::models::v1 {
namespace {

static_assert(std::endian::native == std::endian::little, "safetensors data are little-endian");

using Shape = std::vector<std::int64_t>;

std::string shape_text(const Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

const char* BLOCK_KEYS[] = {"norm1.weight",   "norm1.bias", "attn.qkv.weight", "attn.proj.weight", "attn.proj.bias",
                            "gamma_1",        "norm2.weight", "norm2.bias",    "mlp.fc1.weight",   "mlp.fc1.bias",
                            "mlp.fc2.weight", "mlp.fc2.bias", "gamma_2"};

Shape block_shape(const std::string& key) {
  const std::int64_t d = VIT_EMBED_DIM;
  if (key == "attn.qkv.weight") return {3 * d, d};
  if (key == "attn.proj.weight") return {d, d};
  if (key == "mlp.fc1.weight") return {VIT_MLP_DIM, d};
  if (key == "mlp.fc1.bias") return {VIT_MLP_DIM};
  if (key == "mlp.fc2.weight") return {d, VIT_MLP_DIM};
  return {d};
}

// Two reorderings of the qkv rows, neither of which changes the result:
// - rotate-half pairs dimension d of a head with d + 32; ordering each head's q and k rows as
//   [0, 32, 1, 33, ..., 31, 63] makes each pair adjacent, so a rotation is one complex multiply
//   (attention only sees q·k, which a common reordering of q and k leaves unchanged; v keeps its
//   order);
// - rows are grouped by head, [head 0: q k v | head 1: q k v | ...], so that any run of whole
//   heads is one contiguous slice of the weight (the head groups of run_blocks_grouped).
at::Tensor arrange_qkv_rows(const at::Tensor& qkv_weight) {
  const std::int64_t half = VIT_HEAD_DIM / 2;
  at::Tensor order = at::empty({VIT_HEAD_DIM}, at::TensorOptions().dtype(at::kLong));
  for (std::int64_t i = 0; i < half; ++i) {
    order[2 * i] = i;
    order[2 * i + 1] = i + half;
  }
  const at::Tensor heads = qkv_weight.view({3, VIT_HEADS, VIT_HEAD_DIM, VIT_EMBED_DIM});
  const at::Tensor qk = heads.narrow(0, 0, 2).index_select(2, order);
  return at::cat({qk, heads.narrow(0, 2, 1)}, 0)
      .transpose(0, 1)  // [6, 3, 64, 384]
      .reshape({3 * VIT_EMBED_DIM, VIT_EMBED_DIM})
      .contiguous();
}

at::Tensor read_f32(const SafetensorsFile& file, const SafetensorsTensorInfo& info) {
  at::Tensor tensor = at::empty(info.shape, at::TensorOptions().dtype(at::kFloat));
  file.read_bytes(info, tensor.data_ptr<float>());
  return tensor;
}

}  // namespace

std::vector<std::pair<std::string, Shape>> vit_weight_layout() {
  const std::int64_t d = VIT_EMBED_DIM;
  std::vector<std::pair<std::string, Shape>> layout{
      {"cls_token", {1, 1, d}},
      {"reg_token", {1, VIT_REGISTER_TOKENS, d}},
      {"patch_embed.proj.weight", {d, 3, VIT_PATCH_SIZE, VIT_PATCH_SIZE}},
      {"patch_embed.proj.bias", {d}},
  };
  for (std::int64_t n = 0; n < VIT_DEPTH; ++n) {
    for (const char* key : BLOCK_KEYS) layout.emplace_back("blocks." + std::to_string(n) + "." + key, block_shape(key));
  }
  layout.emplace_back("norm.weight", Shape{d});
  layout.emplace_back("norm.bias", Shape{d});
  return layout;
}

std::pair<at::Tensor, at::Tensor> vit_rope_tables(std::int64_t grid_h, std::int64_t grid_w) {
  // Float32 throughout, in the order the published implementation computes it: periods
  // 100^(2j/32), centre coordinates 2(i + 0.5)/n - 1, angle (2π·coord)/period.
  const std::int64_t quarter = VIT_HEAD_DIM / 4;
  const at::Tensor exponents =
      at::arange(quarter, at::TensorOptions().dtype(at::kFloat)).mul(2.0).div(static_cast<double>(VIT_HEAD_DIM / 2));
  const at::Tensor periods = at::pow(VIT_ROPE_BASE, exponents);
  auto coords = [](std::int64_t n) {
    return at::arange(n, at::TensorOptions().dtype(at::kFloat)).add(0.5).div(static_cast<double>(n)).mul(2.0).sub(1.0);
  };
  const double two_pi = 2.0 * std::numbers::pi;
  const at::Tensor ang_y = coords(grid_h).mul(two_pi).unsqueeze(1).div(periods);  // [gh, 16]
  const at::Tensor ang_x = coords(grid_w).mul(two_pi).unsqueeze(1).div(periods);  // [gw, 16]
  const at::Tensor grid = at::cat({ang_y.unsqueeze(1).expand({grid_h, grid_w, quarter}),
                                   ang_x.unsqueeze(0).expand({grid_h, grid_w, quarter})},
                                  -1)
                              .reshape({grid_h * grid_w, 2 * quarter});
  const at::Tensor angles = at::cat({grid, grid}, -1);
  return {angles.sin(), angles.cos()};
}

DinoV3Backbone DinoV3Backbone::load(const std::filesystem::path& weights_file) {
  const SafetensorsFile file(weights_file);
  const std::string source = path_text(weights_file);

  // The width first, so that another model's file gets the message that says so.
  if (const auto* cls = file.find("cls_token"); cls && !cls->shape.empty() && cls->shape.back() != VIT_EMBED_DIM) {
    throw ValueError(std::string(FEATURE_MODEL_NAME) + " returned embed_dim=" + std::to_string(cls->shape.back()) +
                     ", expected " + std::to_string(VIT_EMBED_DIM) + ".");
  }

  std::vector<std::string> problems;
  std::map<std::string, at::Tensor> weights;
  std::set<std::string> expected;
  for (const auto& [name, shape] : vit_weight_layout()) {
    expected.insert(name);
    const SafetensorsTensorInfo* info = file.find(name);
    if (!info) {
      problems.push_back("missing '" + name + "'");
    } else if (info->shape != shape) {
      problems.push_back("'" + name + "' has shape " + shape_text(info->shape) + ", expected " + shape_text(shape));
    } else if (info->dtype != "F32") {
      problems.push_back("'" + name + "' is " + info->dtype + ", expected F32");
    } else {
      weights[name] = read_f32(file, *info);
    }
  }
  if (!problems.empty()) {
    std::string text = "The visual feature model weights in " + source + " do not fit ViT-S/16 (" +
                       std::string(FEATURE_MODEL_NAME) + "): ";
    const std::size_t shown = std::min<std::size_t>(problems.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) text += (i ? "; " : "") + problems[i];
    if (problems.size() > shown) text += "; and " + std::to_string(problems.size() - shown) + " more";
    throw ValueError(text + ".");
  }
  std::vector<std::string> extra;
  for (const auto& info : file.tensors()) {
    // rope.* would be the non-persistent period buffer: derived, never trusted from a file.
    if (!expected.count(info.name) && info.name.rfind("rope.", 0) != 0) extra.push_back(info.name);
  }
  if (!extra.empty()) {
    std::cerr << "[features] warning: ignoring " << extra.size() << " unexpected tensor(s) in " << source
              << " (first: '" << extra.front() << "')." << std::endl;
  }

  DinoV3Backbone backbone;
  backbone.cls_token_ = weights.at("cls_token");
  backbone.reg_token_ = weights.at("reg_token");
  backbone.patch_weight_ = weights.at("patch_embed.proj.weight");
  backbone.patch_bias_ = weights.at("patch_embed.proj.bias");
  backbone.norm_weight_ = weights.at("norm.weight");
  backbone.norm_bias_ = weights.at("norm.bias");
  for (std::int64_t n = 0; n < VIT_DEPTH; ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    Block block;
    block.norm1_weight = weights.at(p + "norm1.weight");
    block.norm1_bias = weights.at(p + "norm1.bias");
    block.qkv_weight = arrange_qkv_rows(weights.at(p + "attn.qkv.weight"));
    block.proj_weight = weights.at(p + "attn.proj.weight");
    block.proj_bias = weights.at(p + "attn.proj.bias");
    block.gamma_1 = weights.at(p + "gamma_1");
    block.norm2_weight = weights.at(p + "norm2.weight");
    block.norm2_bias = weights.at(p + "norm2.bias");
    block.fc1_weight = weights.at(p + "mlp.fc1.weight");
    block.fc1_bias = weights.at(p + "mlp.fc1.bias");
    block.fc2_weight = weights.at(p + "mlp.fc2.weight");
    block.fc2_bias = weights.at(p + "mlp.fc2.bias");
    block.gamma_2 = weights.at(p + "gamma_2");
    backbone.blocks_.push_back(std::move(block));
  }
  return backbone;
}

DinoV3Backbone::DinoV3Backbone(DinoV3Backbone&& other) noexcept { *this = std::move(other); }

DinoV3Backbone& DinoV3Backbone::operator=(DinoV3Backbone&& other) noexcept {
  if (this == &other) return *this;
  cls_token_ = std::move(other.cls_token_);
  reg_token_ = std::move(other.reg_token_);
  patch_weight_ = std::move(other.patch_weight_);
  patch_bias_ = std::move(other.patch_bias_);
  norm_weight_ = std::move(other.norm_weight_);
  norm_bias_ = std::move(other.norm_bias_);
  blocks_ = std::move(other.blocks_);
  attention_ = other.attention_;
  rotary_ = other.rotary_;
  head_groups_ = other.head_groups_;
  precision_ = other.precision_;
  rope_cache_ = std::move(other.rope_cache_);
  return *this;
}

DinoV3Backbone::~DinoV3Backbone() = default;

void DinoV3Backbone::to(const c10::Device& device) {
  auto move = [&](at::Tensor& t) { t = t.to(device); };
  for (at::Tensor* t : {&cls_token_, &reg_token_, &patch_weight_, &patch_bias_, &norm_weight_, &norm_bias_}) move(*t);
  for (Block& b : blocks_) {
    for (at::Tensor* t : {&b.norm1_weight, &b.norm1_bias, &b.qkv_weight, &b.proj_weight, &b.proj_bias, &b.gamma_1,
                          &b.norm2_weight, &b.norm2_bias, &b.fc1_weight, &b.fc1_bias, &b.fc2_weight, &b.fc2_bias,
                          &b.gamma_2}) {
      move(*t);
    }
    for (at::Tensor* t : {&b.qkv_low, &b.proj_low, &b.fc1_low, &b.fc1_bias_low, &b.fc2_low}) {
      if (t->defined()) move(*t);
    }
  }
  std::lock_guard<std::mutex> guard(rope_mutex_);
  rope_cache_ = RopeCache{};
}

c10::Device DinoV3Backbone::device() const { return cls_token_.device(); }

void DinoV3Backbone::set_precision(BackbonePrecision precision, bool keep_converted) {
  if (precision == BackbonePrecision::Bf16) {
    for (Block& b : blocks_) {
      if (b.qkv_low.defined()) continue;
      b.qkv_low = b.qkv_weight.to(at::kBFloat16);
      b.proj_low = b.proj_weight.to(at::kBFloat16);
      b.fc1_low = b.fc1_weight.to(at::kBFloat16);
      b.fc1_bias_low = b.fc1_bias.to(at::kBFloat16);
      b.fc2_low = b.fc2_weight.to(at::kBFloat16);
    }
  } else if (!keep_converted) {
    for (Block& b : blocks_) {
      for (at::Tensor* t : {&b.qkv_low, &b.proj_low, &b.fc1_low, &b.fc1_bias_low, &b.fc2_low}) t->reset();
    }
  }
  precision_ = precision;
}

DinoV3Backbone::Rotary DinoV3Backbone::rotary() const {
  if (rotary_) return *rotary_;
  const auto type = device().type();
  return type == c10::DeviceType::CPU || type == c10::DeviceType::CUDA ? Rotary::Complex : Rotary::Pairs;
}

DinoV3Backbone::RopeCache DinoV3Backbone::rope_for(std::int64_t grid_h, std::int64_t grid_w) const {
  std::lock_guard<std::mutex> guard(rope_mutex_);
  if (rope_cache_.grid_h != grid_h || rope_cache_.grid_w != grid_w || !rope_cache_.cos.defined()) {
    auto [sin, cos] = vit_rope_tables(grid_h, grid_w);
    // Columns 32..63 repeat 0..31: one angle per rotated pair.
    const std::int64_t half = VIT_HEAD_DIM / 2, patches = grid_h * grid_w;
    RopeCache cache;
    cache.grid_h = grid_h;
    cache.grid_w = grid_w;
    cache.cos = cos.narrow(1, 0, half).reshape({patches, 1, 1, half});
    cache.sin = sin.narrow(1, 0, half).reshape({patches, 1, 1, half});
    cache.turn = at::view_as_complex(at::stack({cache.cos, cache.sin}, -1)).to(device());
    cache.cos = cache.cos.to(device());
    cache.sin = cache.sin.to(device());
    rope_cache_ = cache;
  }
  return rope_cache_;
}

void DinoV3Backbone::rotate(at::Tensor& qkv, const RopeCache& rope) const {
  // qkv [B, T, heads, 3, 64] (q, k, v per head; q and k dims in rotary pairs, arrange_qkv_rows);
  // only the patch tokens' q and k turn, the prefix tokens and v stay as they are.
  const std::int64_t batch = qkv.size(0), tokens = qkv.size(1), heads = qkv.size(2);
  const std::int64_t patches = tokens - VIT_PREFIX_TOKENS;
  if (patches <= 0) return;
  const at::Tensor pairs = qkv.view({batch, tokens, heads, 3, VIT_HEAD_DIM / 2, 2})
                               .narrow(3, 0, 2)
                               .narrow(1, VIT_PREFIX_TOKENS, patches);  // [B, P, h, 2, 32, 2]
  if (rotary() == Rotary::Complex) {
    at::view_as_complex(pairs).mul_(rope.turn);
    return;
  }
  const at::Tensor even = pairs.select(-1, 0), odd = pairs.select(-1, 1);
  const at::Tensor new_even = even.mul(rope.cos).sub(odd.mul(rope.sin));
  const at::Tensor new_odd = odd.mul(rope.cos).add(even.mul(rope.sin));
  even.copy_(new_even);
  odd.copy_(new_odd);
}

namespace {

// softmax(q/8 · kᵀ) · v for [N, T, 64] q, k, v as plain 3-D products (LibTorch's 4-D matmul path
// is several times slower for these small matrices). The 1/8 scale rides on the product (a power
// of two, so the result is the same as scaling q first).
at::Tensor explicit_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(VIT_HEAD_DIM));
  // beta = 0: the uninitialised input is ignored, only its shape counts.
  at::Tensor logits =
      at::baddbmm(at::empty({q.size(0), q.size(1), k.size(1)}, q.options()), q, k.transpose(1, 2), 0.0, scale);
  return at::bmm(logits.softmax(-1), v);
}

// [B, T, h, 3, 64] -> q, k, v, each [B*h, T, 64].
std::array<at::Tensor, 3> split_heads(const at::Tensor& qkv) {
  const std::int64_t batch = qkv.size(0), tokens = qkv.size(1), heads = qkv.size(2);
  const at::Tensor all = qkv.permute({3, 0, 2, 1, 4}).reshape({3, batch * heads, tokens, VIT_HEAD_DIM});
  return {all[0], all[1], all[2]};
}

// [B*h, T, 64] -> [B, T, h*64]
at::Tensor merge_heads(const at::Tensor& o, std::int64_t batch) {
  const std::int64_t heads = o.size(0) / batch, tokens = o.size(1);
  return o.view({batch, heads, tokens, VIT_HEAD_DIM}).transpose(1, 2).reshape({batch, tokens, heads * VIT_HEAD_DIM});
}

}  // namespace

int DinoV3Backbone::head_groups() const {
  if (head_groups_) return *head_groups_;
  if (device().type() != c10::DeviceType::CPU || attention_ != Attention::Explicit) return 1;
#ifndef _OPENMP
  return 1;  // no thread team to run the groups side by side
#endif
  // The most groups of whole heads the thread pool can run side by side.
  const int threads = at::get_num_threads();
  for (int groups : {6, 3, 2}) {
    if (threads >= groups) return groups;
  }
  return 1;
}

void DinoV3Backbone::set_head_groups(std::optional<int> groups) {
  if (groups && (*groups < 1 || VIT_HEADS % *groups != 0)) {
    throw ValueError("The visual feature model splits its " + std::to_string(VIT_HEADS) +
                     " heads into 1, 2, 3 or 6 groups, not " + std::to_string(*groups) + ".");
  }
  head_groups_ = groups;
}

at::Tensor DinoV3Backbone::run_block(const Block& b, at::Tensor x, const RopeCache& rope) const {
  const std::int64_t batch = x.size(0), tokens = x.size(1);
  // In bfloat16 the four linear layers take and give bfloat16 (GELU between the MLP's two runs on
  // it too); each result comes back to float32 at once (the attention projection's and the second
  // MLP layer's biases added there), so the residual stream, the norms' statistics and attention
  // with its softmax stay float32.
  const bool low = precision_ == BackbonePrecision::Bf16;
  at::Tensor h = at::layer_norm(x, {VIT_EMBED_DIM}, b.norm1_weight, b.norm1_bias, VIT_LAYER_NORM_EPS);
  at::Tensor qkv = (low ? at::linear(h.to(at::kBFloat16), b.qkv_low).to(at::kFloat) : at::linear(h, b.qkv_weight))
                       .view({batch, tokens, VIT_HEADS, 3, VIT_HEAD_DIM});
  rotate(qkv, rope);
  const auto [q, k, v] = split_heads(qkv);
  at::Tensor o;
  if (attention_ == Attention::Fused) {
    o = std::get<0>(at::_scaled_dot_product_attention(q, k, v));
  } else {
    o = explicit_attention(q, k, v);
  }
  o = merge_heads(o, batch);
  o = low ? at::linear(o.to(at::kBFloat16), b.proj_low).to(at::kFloat).add_(b.proj_bias)
          : at::linear(o, b.proj_weight, b.proj_bias);
  x.addcmul_(o, b.gamma_1);
  h = at::layer_norm(x, {VIT_EMBED_DIM}, b.norm2_weight, b.norm2_bias, VIT_LAYER_NORM_EPS);
  at::Tensor m =
      low ? at::linear(at::gelu(at::linear(h.to(at::kBFloat16), b.fc1_low, b.fc1_bias_low)), b.fc2_low)
                .to(at::kFloat)
                .add_(b.fc2_bias)
          : at::linear(at::gelu(at::linear(h, b.fc1_weight, b.fc1_bias)), b.fc2_weight, b.fc2_bias);
  x.addcmul_(m, b.gamma_2);
  return x;
}

at::Tensor DinoV3Backbone::run_blocks_grouped(at::Tensor x, const RopeCache& rope, int groups) const {
  // Every block with its heads, and its MLP's hidden units, cut into `groups` parts that run side
  // by side, one per OpenMP thread, each with single-threaded kernels. At a batch of one image the
  // products are small (201 rows): two single-threaded products beat one product split by the
  // BLAS, softmax and GELU run split too, and one thread team for the whole pass replaces the
  // dozens of short-lived parallel regions that whole-pool kernels start per block. The
  // attention projection and the second MLP layer give a partial sum per part; the residual
  // update and the next layer norm then run split by token rows.
  const std::int64_t batch = x.size(0), tokens = x.size(1), rows = batch * tokens;
  const std::int64_t heads = VIT_HEADS / groups, width = heads * VIT_HEAD_DIM, hidden = VIT_MLP_DIM / groups;
  const at::Tensor flat = x.view({rows, VIT_EMBED_DIM});
  // In bfloat16 the normed rows are stored rounded (the products' input), and every product's
  // result comes back to float32 before the parts are summed.
  const bool low = precision_ == BackbonePrecision::Bf16;
  const at::Tensor normed = low ? at::empty_like(flat, flat.options().dtype(at::kBFloat16)) : at::empty_like(flat);
  std::vector<at::Tensor> partial(static_cast<std::size_t>(groups));
  std::exception_ptr error;
  std::atomic<bool> failed{false};

  auto guarded = [&](auto&& work) {
    if (failed.load()) return;
    try {
      work();
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
  };
  // Rows [begin, end) of thread t of n.
  auto row_span = [&](int t, int n) {
    return std::pair<std::int64_t, std::int64_t>{rows * t / n, rows * (t + 1) / n};
  };
  auto layer_norm_rows = [&](std::int64_t begin, std::int64_t end, const at::Tensor& weight, const at::Tensor& bias) {
    if (end > begin) {
      normed.narrow(0, begin, end - begin)
          .copy_(at::layer_norm(flat.narrow(0, begin, end - begin), {VIT_EMBED_DIM}, weight, bias, VIT_LAYER_NORM_EPS));
    }
  };
  auto residual_rows = [&](std::int64_t begin, std::int64_t end, const at::Tensor& bias, const at::Tensor& gamma) {
    if (end <= begin) return;
    at::Tensor sum = partial[0].narrow(0, begin, end - begin).add(bias);
    for (int g = 1; g < groups; ++g) sum.add_(partial[static_cast<std::size_t>(g)].narrow(0, begin, end - begin));
    flat.narrow(0, begin, end - begin).addcmul_(sum, gamma);
  };

#ifdef _OPENMP
#pragma omp parallel num_threads(groups)
#endif
  {
    c10::InferenceMode inference;
    // The runtime may grant fewer threads than asked (nested or limited pools): each thread
    // takes every n-th group, so every group still runs exactly once.
#ifdef _OPENMP
    const int thread = omp_get_thread_num(), team = omp_get_num_threads();
#else
    const int thread = 0, team = 1;
#endif
    const auto [row_begin, row_end] = row_span(thread, team);
    guarded([&] { layer_norm_rows(row_begin, row_end, blocks_.front().norm1_weight, blocks_.front().norm1_bias); });
    LDV_OMP_BARRIER;
    for (std::size_t n = 0; n < blocks_.size(); ++n) {
      const Block& b = blocks_[n];
      const at::Tensor& qkv_weight = low ? b.qkv_low : b.qkv_weight;
      const at::Tensor& proj_weight = low ? b.proj_low : b.proj_weight;
      const at::Tensor& fc1_weight = low ? b.fc1_low : b.fc1_weight;
      const at::Tensor& fc1_bias = low ? b.fc1_bias_low : b.fc1_bias;
      const at::Tensor& fc2_weight = low ? b.fc2_low : b.fc2_weight;
      for (int g = thread; g < groups; g += team) {
        guarded([&] {
          at::Tensor qkv = at::linear(normed, qkv_weight.narrow(0, g * 3 * width, 3 * width))
                               .to(at::kFloat)
                               .view({batch, tokens, heads, 3, VIT_HEAD_DIM});
          rotate(qkv, rope);
          const auto [q, k, v] = split_heads(qkv);
          const at::Tensor o = merge_heads(explicit_attention(q, k, v), batch).view({rows, width});
          partial[static_cast<std::size_t>(g)] =
              at::matmul(o.to(normed.scalar_type()), proj_weight.narrow(1, g * width, width).t()).to(at::kFloat);
        });
      }
      LDV_OMP_BARRIER;
      guarded([&] {
        residual_rows(row_begin, row_end, b.proj_bias, b.gamma_1);
        layer_norm_rows(row_begin, row_end, b.norm2_weight, b.norm2_bias);
      });
      LDV_OMP_BARRIER;
      for (int g = thread; g < groups; g += team) {
        guarded([&] {
          const at::Tensor a = at::gelu(
              at::linear(normed, fc1_weight.narrow(0, g * hidden, hidden), fc1_bias.narrow(0, g * hidden, hidden)));
          partial[static_cast<std::size_t>(g)] =
              at::matmul(a, fc2_weight.narrow(1, g * hidden, hidden).t()).to(at::kFloat);
        });
      }
      LDV_OMP_BARRIER;
      guarded([&] {
        residual_rows(row_begin, row_end, b.fc2_bias, b.gamma_2);
        if (n + 1 < blocks_.size()) layer_norm_rows(row_begin, row_end, blocks_[n + 1].norm1_weight, blocks_[n + 1].norm1_bias);
      });
      LDV_OMP_BARRIER;
    }
  }
  if (error) std::rethrow_exception(error);
  return x;
}

at::Tensor DinoV3Backbone::forward_features(const at::Tensor& input) const {
  if (input.dim() != 4 || input.size(1) != 3) {
    throw ValueError("The visual feature model expects images [B, 3, H, W], got " + shape_text(input.sizes().vec()) + ".");
  }
  const std::int64_t height = input.size(2), width = input.size(3);
  if (height <= 0 || width <= 0 || height % VIT_PATCH_SIZE != 0 || width % VIT_PATCH_SIZE != 0) {
    throw ValueError("The visual feature model needs an input height and width that are positive multiples of " +
                     std::to_string(VIT_PATCH_SIZE) + ", got " + std::to_string(height) + "x" + std::to_string(width) + ".");
  }
  c10::InferenceMode inference;
  const at::Tensor x_in = input.to(device(), at::kFloat);
  const std::int64_t batch = x_in.size(0);
  const std::int64_t grid_h = height / VIT_PATCH_SIZE, grid_w = width / VIT_PATCH_SIZE;
  const RopeCache rope = rope_for(grid_h, grid_w);

  at::Tensor patches = at::conv2d(x_in, patch_weight_, patch_bias_, {VIT_PATCH_SIZE, VIT_PATCH_SIZE})
                           .flatten(2)
                           .transpose(1, 2);  // [B, P, 384], patches row by row
  at::Tensor x = at::cat({cls_token_.expand({batch, 1, VIT_EMBED_DIM}),
                          reg_token_.expand({batch, VIT_REGISTER_TOKENS, VIT_EMBED_DIM}), patches},
                         1);
  if (const int groups = head_groups(); groups > 1) {
    x = run_blocks_grouped(x.contiguous(), rope, groups);
  } else {
    for (const Block& block : blocks_) x = run_block(block, x, rope);
  }
  return at::layer_norm(x, {VIT_EMBED_DIM}, norm_weight_, norm_bias_, VIT_LAYER_NORM_EPS);
}

}  // namespace ldv::models::v1
