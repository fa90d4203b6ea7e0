#include "models/v1/model/rotary.h"

#include <ATen/TensorOperators.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/outer.h>
#include <ATen/ops/pow.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/view_as_complex.h>
#include <ATen/ops/view_as_real.h>

#include <string>

#include "common/errors.h"

namespace ldv::models::v1 {

RotaryTables rotary_tables(std::int64_t positions, std::int64_t head_dim, double base) {
  if (head_dim % 2 != 0) throw ValueError("RoPE requires an even head_dim, got " + std::to_string(head_dim) + ".");
  const auto options = at::TensorOptions().dtype(at::kDouble);
  // Frequencies and angles in double, then rounded once: long windows keep accurate angles.
  const at::Tensor exponents = at::arange(0, head_dim, 2, options).div(static_cast<double>(head_dim));
  const at::Tensor inverse = at::pow(base, exponents).reciprocal();
  const at::Tensor angles = at::outer(at::arange(positions, options), inverse);
  return {angles.cos().to(at::kFloat), angles.sin().to(at::kFloat)};
}

at::Tensor apply_rotary(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const std::int64_t head_dim = x.size(-1);
  const at::Tensor pairs = x.unflatten(-1, {head_dim / 2, 2});
  const at::Tensor a = pairs.select(-1, 0), b = pairs.select(-1, 1);
  const at::Tensor c = cos.unsqueeze(-2), s = sin.unsqueeze(-2);  // broadcast over heads
  return at::stack({a * c - b * s, a * s + b * c}, -1).flatten(-2);
}

at::Tensor apply_rotary_complex(const at::Tensor& x, const at::Tensor& turn) {
  const std::int64_t head_dim = x.size(-1);
  const at::Tensor pairs = x.contiguous().unflatten(-1, {head_dim / 2, 2});
  return at::view_as_real(at::view_as_complex(pairs) * turn.unsqueeze(-2)).flatten(-2);
}

at::Tensor rotary_turn(const at::Tensor& cos, const at::Tensor& sin) {
  return at::view_as_complex(at::stack({cos, sin}, -1).contiguous());
}

bool device_has_complex_rotary(const c10::Device& device) { return device.is_cpu() || device.is_cuda(); }

}  // namespace ldv::models::v1
