// Resizing: hand-computed values for tiny images (antialiased downscaling, interpolating
// upscaling, negative lobes clamped), invariants, and argument errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/errors.h"
#include "recorder/image/resample.h"

namespace ldv::image {
namespace {

Image gray_row(const std::vector<std::uint8_t>& values) {
  return Image(static_cast<int>(values.size()), 1, PixelMode::Gray, values);
}

std::vector<std::uint8_t> pixels(const Image& image) { return image.bytes(); }

struct RowCase {
  const char* name;
  Filter filter;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> expected;
};

class ResizeRow : public ::testing::TestWithParam<RowCase> {};

// Expected values worked out by hand from the filter definitions (centres at +0.5, support
// widened by the scale when shrinking, weights normalised per output pixel):
// - 4 -> 2 bilinear: support 2, output 0 sees pixels 0..2 with weights .75 .75 .25 (/1.75):
//   (10*3 + 30*3 + 50) / 7 = 24.3; output 1: (30 + 50*3 + 70*3) / 7 = 55.7.
// - 2 -> 1 bilinear: both pixels weigh .75: a plain average.
// - 8 -> 1 bilinear: a triangle over all eight (weights 1 - |x - 3.5| / 8, total 6):
//   255 * .5625 / 6 = 23.9 for a lone bright last pixel.
// - 2 -> 4 upscaling: centres at .25 .75 1.25 1.75; bilinear [0, 50, 150, 200]; bicubic (a = -.5)
//   overshoots at the ends: weights (.867, -.070) / .797 give -17.6 -> 0 and 217.6 -> 218;
//   Lanczos-3 (.890, -.133) / .757 gives 235.1 and (.890, .270) / 1.160 gives 46.6.
// - bicubic overshoot above 255 is clamped; below 0 as well.
INSTANTIATE_TEST_SUITE_P(
    HandComputed, ResizeRow,
    ::testing::Values(RowCase{"down4to2_bilinear", Filter::Bilinear, {10, 30, 50, 70}, {24, 56}},
                      RowCase{"down2to1_bilinear_averages", Filter::Bilinear, {10, 30}, {20}},
                      RowCase{"down8to1_bilinear_triangle", Filter::Bilinear, {0, 0, 0, 0, 0, 0, 0, 255}, {24}},
                      RowCase{"down8to1_bilinear_symmetric", Filter::Bilinear, {0, 0, 0, 0, 80, 80, 80, 80}, {40}},
                      RowCase{"up2to4_bilinear", Filter::Bilinear, {0, 200}, {0, 50, 150, 200}},
                      RowCase{"up2to4_bicubic", Filter::Bicubic, {0, 200}, {0, 41, 159, 218}},
                      RowCase{"up2to4_bicubic_clamps_high", Filter::Bicubic, {55, 255}, {37, 96, 214, 255}},
                      RowCase{"up2to4_lanczos", Filter::Lanczos, {0, 200}, {0, 47, 153, 235}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ResizeRow, MatchesHandComputedValues) {
  const RowCase& c = GetParam();
  const Image row = gray_row(c.input);
  EXPECT_EQ(pixels(resize(row, static_cast<int>(c.expected.size()), 1, c.filter)), c.expected);

  // The same numbers must come out of the vertical pass for a column.
  const Image column(1, static_cast<int>(c.input.size()), PixelMode::Gray, c.input);
  EXPECT_EQ(pixels(resize(column, 1, static_cast<int>(c.expected.size()), c.filter)), c.expected);
}

TEST(Resize, TwoDimensionalBilinearAveragesBothAxes) {
  const Image square(2, 2, PixelMode::Gray, {0, 40, 80, 120});
  EXPECT_EQ(pixels(resize(square, 1, 1, Filter::Bilinear)), std::vector<std::uint8_t>{60});
}

TEST(Resize, ConstantImagesStayConstantForEveryFilterAndScale) {
  for (Filter filter : {Filter::Bilinear, Filter::Bicubic, Filter::Lanczos}) {
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{128}, std::uint8_t{255}}) {
      Image source(37, 23, PixelMode::Rgb);
      std::fill(source.data(), source.data() + source.byte_size(), value);
      for (auto [w, h] : {std::pair{224, 224}, std::pair{5, 3}, std::pair{37, 90}, std::pair{1, 1}}) {
        const Image out = resize(source, w, h, filter);
        ASSERT_EQ(out.width(), w);
        ASSERT_EQ(out.height(), h);
        for (std::uint8_t v : out.bytes()) {
          ASSERT_EQ(v, value) << filter_name(filter) << " " << w << "x" << h;
        }
      }
    }
  }
}

TEST(Resize, ChannelsAreFilteredIndependently) {
  std::mt19937 rng(7);
  Image rgb(19, 11, PixelMode::Rgb);
  for (std::size_t i = 0; i < rgb.byte_size(); ++i) rgb.data()[i] = static_cast<std::uint8_t>(rng());
  for (Filter filter : {Filter::Bilinear, Filter::Bicubic, Filter::Lanczos}) {
    const Image out = resize(rgb, 7, 16, filter);
    for (int channel = 0; channel < 3; ++channel) {
      Image plane(19, 11, PixelMode::Gray);
      for (int i = 0; i < 19 * 11; ++i) plane.data()[i] = rgb.data()[i * 3 + channel];
      const Image plane_out = resize(plane, 7, 16, filter);
      for (int i = 0; i < 7 * 16; ++i) {
        ASSERT_EQ(out.data()[i * 3 + channel], plane_out.data()[i]) << filter_name(filter) << " channel " << channel;
      }
    }
  }
}

TEST(Resize, SameSizeIsAnExactCopyAndModeIsKept) {
  Image rgba(3, 2, PixelMode::Rgba);
  for (std::size_t i = 0; i < rgba.byte_size(); ++i) rgba.data()[i] = static_cast<std::uint8_t>(i * 11);
  EXPECT_EQ(resize(rgba, 3, 2, Filter::Lanczos), rgba);
  EXPECT_EQ(resize(rgba, 6, 1, Filter::Bilinear).mode(), PixelMode::Rgba);
}

TEST(Resize, RejectsEmptySourcesAndNonPositiveTargets) {
  const Image one(1, 1, PixelMode::Rgb);
  EXPECT_THROW(resize(one, 0, 5, Filter::Bilinear), ValueError);
  EXPECT_THROW(resize(one, 5, -1, Filter::Bilinear), ValueError);
  EXPECT_THROW(resize(Image(), 5, 5, Filter::Bilinear), ValueError);
}

}  // namespace
}  // namespace ldv::image
