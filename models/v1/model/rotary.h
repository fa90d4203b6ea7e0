#pragma once
// Rotary position embedding with interleaved pairs: elements (2i, 2i + 1) of a head turn by
// angle p / base^(2i / head_dim) at position p.
#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>

namespace ldv::models::v1 {

inline constexpr double ROPE_BASE = 10000.0;

struct RotaryTables {
  at::Tensor cos;  // [positions, head_dim / 2]
  at::Tensor sin;
};

// Tables for positions 0 .. positions - 1, float32 on the CPU. Odd head_dim fails with the
// "RoPE requires an even head_dim" ValueError.
RotaryTables rotary_tables(std::int64_t positions, std::int64_t head_dim, double base = ROPE_BASE);

// x [..., L, heads, head_dim] with cos/sin [L, head_dim / 2] (one row per token, on x's
// device): the rotated copy, in real arithmetic (works on every device).
at::Tensor apply_rotary(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

// The same rotation as one complex multiply by turn = cos + i sin [L, head_dim / 2] (complex
// float): several times faster where the device has complex kernels.
at::Tensor apply_rotary_complex(const at::Tensor& x, const at::Tensor& turn);
at::Tensor rotary_turn(const at::Tensor& cos, const at::Tensor& sin);
bool device_has_complex_rotary(const c10::Device& device);  // CPU and CUDA; not MPS

}  // namespace ldv::models::v1
