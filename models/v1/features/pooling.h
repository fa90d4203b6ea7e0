#pragma once
// Adaptive average pooling of the last two dimensions that also works where the library's own
// kernel cannot handle a shape (Apple's MPS device with sides that do not divide evenly).
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

namespace ldv::models::v1 {

// One entry per output side; an absent entry keeps the input's size along that axis.
using PoolOutputSize = std::vector<std::optional<std::int64_t>>;

// Inputs with fewer than 3 dimensions go to the library unchanged. Otherwise the size must have
// 2 entries ("Expected output_size with 2 values, got {count}.") and both must be positive
// ("output_size values must be positive, got ({h}, {w})."). On MPS, when a side does not divide,
// the explicit windows below are used on the same device; everywhere else the library kernel.
at::Tensor adaptive_avg_pool2d_mps_safe(const at::Tensor& input, std::int64_t output_size);
at::Tensor adaptive_avg_pool2d_mps_safe(const at::Tensor& input, const PoolOutputSize& output_size);

// The explicit computation: output row i averages input rows [floor(i*H/h), ceil((i+1)*H/h)),
// columns likewise; cells assembled row by row. Same windows as the library's kernel.
at::Tensor adaptive_avg_pool2d_windows(const at::Tensor& input, std::int64_t out_h, std::int64_t out_w);

}  // namespace ldv::models::v1
