#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/v1/features/preprocess.h"
#include "recorder/image/resample.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

TEST(PreprocessConfig, ReadsThePublishedConfiguration) {
  const Json config = parse_json(R"({"architecture": "vit_small_patch16_dinov3", "mean": [0, 0, 0],
    "pretrained_cfg": {"interpolation": "bilinear", "mean": [0.5, 0.25, 0.125], "std": [0.5, 0.5, 2]}})");
  const PreprocessConfig parsed = preprocess_config_from_json(config);
  EXPECT_EQ(parsed.mean, (std::array<float, 3>{0.5f, 0.25f, 0.125f}));
  EXPECT_EQ(parsed.stddev, (std::array<float, 3>{0.5f, 0.5f, 2.0f}));
  EXPECT_EQ(parsed.interpolation, image::Filter::Bilinear);

  const PreprocessConfig defaults = preprocess_config_from_json(parse_json(R"({"architecture": "x"})"));
  EXPECT_EQ(defaults.mean, (std::array<float, 3>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(defaults.stddev, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
  EXPECT_EQ(defaults.interpolation, image::Filter::Bicubic);
}

TEST(PreprocessConfig, RejectsValuesThatCannotNormalise) {
  for (const char* text : {R"({"pretrained_cfg": {"std": [0.2, 0, 0.2]}})", R"({"pretrained_cfg": {"mean": [0.5, 0.5]}})",
                           R"({"pretrained_cfg": {"interpolation": "nearest"}})", R"([1, 2])"}) {
    EXPECT_THROW(preprocess_config_from_json(parse_json(text)), ValueError) << text;
  }
}

TEST(Preprocess, ShorterSideBecomesTheTargetSize) {
  struct Case {
    int width, height, expected_width, expected_height;
  };
  for (const Case& c : std::vector<Case>{{224, 224, 224, 224}, {448, 300, 334, 224}, {300, 448, 224, 334},
                                         {1920, 1080, 398, 224}, {225, 224, 225, 224}, {100, 50, 448, 224}}) {
    EXPECT_EQ(shorter_side_resize(c.width, c.height, 224), (std::pair{c.expected_width, c.expected_height}))
        << c.width << "x" << c.height;
  }
}

TEST(Preprocess, WideFramesAreResizedThenCentreCropped) {
  // 448 x 300 -> 334 x 224 (bicubic), crop left = round_half_even(110 / 2) = 55.
  const image::Image frame = testing::seeded_image(3, 448, 300);
  PreprocessConfig config;
  config.mean = {0.0f, 0.0f, 0.0f};
  config.stddev = {1.0f, 1.0f, 1.0f};
  const at::Tensor input = preprocess_image(frame, config);
  ASSERT_EQ(input.sizes(), (std::vector<std::int64_t>{3, 224, 224}));
  const image::Image resized = image::resize(frame, 334, 224, image::Filter::Bicubic);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{223, 223}, std::pair{100, 57}}) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(input[c][y][x].item<float>(), resized.pixel(x + 55, y)[c] / 255.0f) << x << "," << y;
    }
  }
}

TEST(Preprocess, CropOffsetsRoundHalfToEven) {
  // 225 wide: (225 - 224) / 2 = 0.5 rounds to 0, so the crop keeps column 0.
  PreprocessConfig config;
  config.mean = {0.0f, 0.0f, 0.0f};
  config.stddev = {1.0f, 1.0f, 1.0f};
  const image::Image frame = testing::seeded_image(5, 225, 224);
  const at::Tensor input = preprocess_image(frame, config);
  EXPECT_EQ(input[1][10][0].item<float>(), frame.pixel(0, 10)[1] / 255.0f);
}

TEST(Preprocess, GrayAndAlphaImagesBecomeRgb) {
  const image::Image rgb = testing::seeded_image(9, 224, 224);
  const PreprocessConfig config;
  EXPECT_TRUE(preprocess_image(image::to_rgba(rgb), config).equal(preprocess_image(rgb, config)));
  const at::Tensor from_gray = preprocess_image(image::to_gray(rgb), config);
  EXPECT_EQ(from_gray[0][5][5].item<float>(), (image::to_gray(rgb).pixel(5, 5)[0] / 255.0f - 0.485f) / 0.229f);
}

}  // namespace
}  // namespace ldv::models::v1
