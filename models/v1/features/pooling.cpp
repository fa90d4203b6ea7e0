#include "models/v1/features/pooling.h"

#include <ATen/ops/adaptive_avg_pool2d.h>
#include <ATen/ops/stack.h>

#include "common/errors.h"

namespace ldv::models::v1 {

at::Tensor adaptive_avg_pool2d_windows(const at::Tensor& input, std::int64_t out_h, std::int64_t out_w) {
  const std::int64_t in_h = input.size(-2), in_w = input.size(-1);
  std::vector<at::Tensor> rows;
  rows.reserve(static_cast<std::size_t>(out_h));
  for (std::int64_t i = 0; i < out_h; ++i) {
    const std::int64_t r0 = (i * in_h) / out_h, r1 = ((i + 1) * in_h + out_h - 1) / out_h;
    std::vector<at::Tensor> cells;
    cells.reserve(static_cast<std::size_t>(out_w));
    for (std::int64_t j = 0; j < out_w; ++j) {
      const std::int64_t c0 = (j * in_w) / out_w, c1 = ((j + 1) * in_w + out_w - 1) / out_w;
      cells.push_back(input.narrow(-2, r0, r1 - r0).narrow(-1, c0, c1 - c0).mean({-2, -1}));
    }
    rows.push_back(at::stack(cells, -1));
  }
  return at::stack(rows, -2);
}

at::Tensor adaptive_avg_pool2d_mps_safe(const at::Tensor& input, std::int64_t output_size) {
  return adaptive_avg_pool2d_mps_safe(input, PoolOutputSize{output_size, output_size});
}

at::Tensor adaptive_avg_pool2d_mps_safe(const at::Tensor& input, const PoolOutputSize& output_size) {
  if (input.dim() < 3) {
    std::vector<std::int64_t> passed;
    for (std::size_t i = 0; i < output_size.size(); ++i) {
      const auto axis = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(output_size.size());
      passed.push_back(output_size[i] ? *output_size[i] : (input.dim() + axis >= 0 ? input.size(axis) : 0));
    }
    return at::adaptive_avg_pool2d(input, passed);
  }
  if (output_size.size() != 2) {
    throw ValueError("Expected output_size with 2 values, got " + std::to_string(output_size.size()) + ".");
  }
  const std::int64_t in_h = input.size(-2), in_w = input.size(-1);
  const std::int64_t out_h = output_size[0].value_or(in_h), out_w = output_size[1].value_or(in_w);
  if (out_h <= 0 || out_w <= 0) {
    throw ValueError("output_size values must be positive, got (" + std::to_string(out_h) + ", " +
                     std::to_string(out_w) + ").");
  }
  const bool divisible = in_h % out_h == 0 && in_w % out_w == 0;
  if (!input.device().is_mps() || in_h == 0 || in_w == 0 || divisible) {
    return at::adaptive_avg_pool2d(input, {out_h, out_w});
  }
  return adaptive_avg_pool2d_windows(input, out_h, out_w);
}

}  // namespace ldv::models::v1
