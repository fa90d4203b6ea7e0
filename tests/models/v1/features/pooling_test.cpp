#include <gtest/gtest.h>

#include <ATen/ops/adaptive_avg_pool2d.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>

#include "common/errors.h"
#include "models/v1/features/pooling.h"

namespace ldv::models::v1 {
namespace {

TEST(AdaptiveAvgPool, FourteenToSevenAveragesDisjointTwoByTwoBlocks) {
  const at::Tensor map = at::arange(2 * 14 * 14, at::kFloat).view({1, 2, 14, 14});
  const at::Tensor pooled = adaptive_avg_pool2d_mps_safe(map, 7);
  ASSERT_EQ(pooled.sizes(), (std::vector<std::int64_t>{1, 2, 7, 7}));
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        const double block = map[0][c].narrow(0, 2 * y, 2).narrow(1, 2 * x, 2).mean().item<double>();
        EXPECT_DOUBLE_EQ(pooled[0][c][y][x].item<float>(), block);
      }
    }
  }
}

TEST(AdaptiveAvgPool, TenToSevenUsesOverlappingWindows) {
  // One-hot rows reveal each output row's window: [0,2) [1,3) [2,5) [4,6) [5,8) [7,9) [8,10).
  const std::vector<std::pair<int, int>> windows{{0, 2}, {1, 3}, {2, 5}, {4, 6}, {5, 8}, {7, 9}, {8, 10}};
  const at::Tensor rows = at::arange(10, at::kFloat).view({1, 10, 1}).expand({1, 10, 10}).contiguous();
  for (const at::Tensor& pooled : {adaptive_avg_pool2d_windows(rows, 7, 7), adaptive_avg_pool2d_mps_safe(rows, 7)}) {
    for (int i = 0; i < 7; ++i) {
      const auto [begin, end] = windows[i];
      EXPECT_FLOAT_EQ(pooled[0][i][0].item<float>(), (begin + end - 1) / 2.0f) << "row " << i;
    }
  }
}

TEST(AdaptiveAvgPool, ExplicitWindowsEqualTheLibraryKernel) {
  const std::vector<std::vector<std::int64_t>> shapes{{2, 3, 10, 10}, {1, 4, 14, 14}, {5, 6}, {3, 9, 13}, {1, 1, 3, 8}};
  const std::vector<std::pair<std::int64_t, std::int64_t>> outputs{{7, 7}, {7, 3}, {1, 1}, {4, 5}};
  for (auto shape : shapes) {
    if (shape.size() == 2) shape.insert(shape.begin(), 1);
    const at::Tensor input = at::rand(shape);
    for (const auto& [h, w] : outputs) {
      const at::Tensor expected = at::adaptive_avg_pool2d(input, {h, w});
      EXPECT_TRUE(adaptive_avg_pool2d_windows(input, h, w).allclose(expected, 1e-6, 1e-6))
          << at::IntArrayRef(shape) << " -> " << h << "x" << w;
    }
  }
}

TEST(AdaptiveAvgPool, AnAbsentSideKeepsTheInputSize) {
  const at::Tensor input = at::rand({2, 5, 6});
  const at::Tensor pooled = adaptive_avg_pool2d_mps_safe(input, PoolOutputSize{std::nullopt, 3});
  EXPECT_EQ(pooled.sizes(), (std::vector<std::int64_t>{2, 5, 3}));
  EXPECT_TRUE(pooled.allclose(at::adaptive_avg_pool2d(input, {5, 3})));
}

TEST(AdaptiveAvgPool, RejectsMalformedOutputSizes) {
  const at::Tensor input = at::zeros({1, 4, 14, 14});
  const std::vector<std::pair<PoolOutputSize, std::string>> cases{
      {{7}, "Expected output_size with 2 values, got 1."},
      {{7, 7, 7}, "Expected output_size with 2 values, got 3."},
      {{0, 7}, "output_size values must be positive, got (0, 7)."},
      {{std::nullopt, -2}, "output_size values must be positive, got (14, -2)."},
  };
  for (const auto& [size, message] : cases) {
    try {
      adaptive_avg_pool2d_mps_safe(input, size);
      ADD_FAILURE() << message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace ldv::models::v1
