// FrozenFeatureExtractor end to end: weights fetched from the stand-in Hub, preprocessing, the
// backbone and the pooled, channel-major feature, checked against the NumPy reference.
#include <gtest/gtest.h>

#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/zeros.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

using testing::FeatureWorld;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PoolPatchTokens, DropsThePrefixAndFlattensChannelMajor) {
  // tokens[b, 5 + k, c] = 1000 c + k + 100000 b; patch k sits at row k / 14, column k % 14.
  const at::Tensor patch_index = at::arange(196, at::kFloat).view({1, 196, 1});
  const at::Tensor channel = at::arange(384, at::kFloat).mul(1000).view({1, 1, 384});
  const at::Tensor batch = at::arange(2, at::kFloat).mul(100000).view({2, 1, 1});
  const at::Tensor patches = patch_index.add(channel).add(batch);
  const at::Tensor prefix = at::zeros({2, 5, 384}).fill_(-1e9);
  const at::Tensor features = pool_patch_tokens(at::cat({prefix, patches}, 1), 5);
  ASSERT_EQ(features.sizes(), (std::vector<std::int64_t>{2, FEATURE_DIM}));
  for (std::int64_t b : {0, 1}) {
    for (std::int64_t c : {0, 1, 200, 383}) {
      for (std::int64_t y = 0; y < 7; ++y) {
        for (std::int64_t x = 0; x < 7; ++x) {
          // Mean of the 2 x 2 block: rows 2y, 2y+1 and columns 2x, 2x+1.
          const double expected = 100000.0 * b + 1000.0 * c + (2 * y + 0.5) * 14 + 2 * x + 0.5;
          ASSERT_NEAR(features[b][c * 49 + y * 7 + x].item<float>(), expected, 1e-2) << b << " " << c << " " << y << " " << x;
        }
      }
    }
  }
}

TEST(PoolPatchTokens, RejectsAPatchCountThatIsNoSquare) {
  try {
    pool_patch_tokens(at::zeros({1, 5 + 195, 384}), 5);
    FAIL() << "accepted 195 patches";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Expected a square patch grid from vit_small_patch16_dinov3.lvd1689m, got 195 tokens.");
  }
  // A backbone that reports no prefix tokens is taken to have the class token alone.
  EXPECT_EQ(pool_patch_tokens(at::zeros({1, 1 + 196, 384}), 0).size(1), FEATURE_DIM);
}

class ExtractorTest : public testing::WarmExtractorTest {};

TEST_F(ExtractorTest, FeatureOfARecordedFrameMatchesTheReference) {
  const Json& fixture = FeatureWorld::get().fixture();
  const image::Image frame = testing::seeded_image(FeatureWorld::get().seed(), 224, 224);
  const at::Tensor input = extractor_->transforms(frame);
  ASSERT_EQ(input.sizes(), (std::vector<std::int64_t>{3, 224, 224}));
  const at::Tensor features = (*extractor_)(input.unsqueeze(0));
  ASSERT_EQ(features.sizes(), (std::vector<std::int64_t>{1, FEATURE_DIM}));
  EXPECT_EQ(features.scalar_type(), at::kFloat);
  // An ordinary tensor: training may feed it to layers that record gradients.
  EXPECT_FALSE(features.is_inference());
  EXPECT_FALSE(features.requires_grad());
  const auto stride = fixture.at("feature_stride").get<std::size_t>();
  const Json& expected = fixture.at("feature");
  ASSERT_EQ(expected.size(), (FEATURE_DIM + stride - 1) / stride);
  EXPECT_LT(testing::max_abs_difference(features.contiguous().data_ptr<float>(), expected, stride, expected.size()), 1e-4);
}

TEST_F(ExtractorTest, TransformsNormaliseWithThePublishedConstants) {
  const image::Image frame = testing::seeded_image(7, 224, 224);
  const at::Tensor input = extractor_->transforms(frame);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
  for (auto [x, y] : {std::pair{0, 0}, std::pair{223, 0}, std::pair{17, 101}, std::pair{223, 223}}) {
    const std::uint8_t* pixel = frame.pixel(x, y);
    for (int c = 0; c < 3; ++c) {
      const float expected = (static_cast<float>(pixel[c]) / 255.0f - mean[c]) / stdev[c];
      EXPECT_EQ(input[c][y][x].item<float>(), expected) << x << "," << y << " channel " << c;
    }
  }
}

TEST(ExtractorFetch, FirstRunDownloadsWithProgressAndLaterRunsUseTheCache) {
  FeatureWorld& world = FeatureWorld::get();
  TempDir cache;
  ScopedEnv env(world.hub_env(cache.path()));
  world.server().clear_requests();
  std::vector<std::string> lines;
  { FrozenFeatureExtractor first([&](const std::string& line) { lines.push_back(line); }); }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(),
            "[download] Downloading the visual feature model (DINOv3, ~90 MB) from 127.0.0.1. This happens only once "
            "and needs an internet connection; it is cached for all future runs.");
  const std::string total = format_byte_count(world.weights_size());
  EXPECT_EQ(lines[1], "[download] model.safetensors: 0% (0 B / " + total + ").");
  EXPECT_EQ(lines[lines.size() - 2], "[download] model.safetensors: 100% (" + total + " / " + total + ").");
  EXPECT_EQ(lines.back(), "[download] Visual feature model is ready (cached locally).");
  EXPECT_EQ(world.server().count("GET", "/cdn/" + std::string(testing::WEIGHTS_ETAG)), 1);

  lines.clear();
  { FrozenFeatureExtractor second([&](const std::string& line) { lines.push_back(line); }); }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[download] Visual feature model already downloaded (timm/vit_small_patch16_dinov3.lvd1689m); "
                       "using the local copy.",
                       "[download] Visual feature model is ready (cached locally).",
                   }));
  EXPECT_EQ(world.server().count("GET", "/cdn/" + std::string(testing::WEIGHTS_ETAG)), 1);
}

TEST(ExtractorFetch, AnUnreachableHubFailsWithTheConnectionAdvice) {
  TempDir cache;
  auto vars = FeatureWorld::get().hub_env(cache.path());
  vars["HF_ENDPOINT"] = "http://127.0.0.1:9";  // discard port: nothing listens
  ScopedEnv env(vars);
  try {
    FrozenFeatureExtractor extractor([](const std::string&) {});
    FAIL() << "built without weights";
  } catch (const RuntimeError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Failed to download the visual feature model (DINOv3) from 127.0.0.1. The first run needs "
                         "internet access to fetch it (~90 MB) — check your connection, firewall or proxy and try "
                         "again. Underlying error: ",
                         0),
              0u)
        << text;
  }
}

}  // namespace
}  // namespace ldv::models::v1
