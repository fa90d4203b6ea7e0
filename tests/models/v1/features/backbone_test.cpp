// The ViT-S/16 port against the independent NumPy reference (same seeded weights), the rotary
// table against published spot values, and the weight-file checks.
#include <gtest/gtest.h>

#include <ATen/Parallel.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>

#include <cmath>
#include <functional>
#include <optional>

#include "common/errors.h"
#include "models/v1/features/vit_backbone.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

using testing::FeatureWorld;
using testing::TempDir;
using testing::TensorEntry;

// Reference values for 224 x 224 input (14 x 14 grid): (patch, column, is_sin, value).
struct RopeSpot {
  int patch;
  int column;
  bool is_sin;
  double value;
};

TEST(VitRopeTables, MatchPublishedSpotValues) {
  const auto [sin, cos] = vit_rope_tables(14, 14);
  ASSERT_EQ(sin.sizes(), (std::vector<std::int64_t>{196, 64}));
  const RopeSpot spots[] = {
      {0, 0, true, 0.433884},  {0, 16, true, 0.433884}, {0, 32, true, 0.433884}, {0, 1, true, 0.943679},
      {0, 15, true, -0.077724}, {0, 0, false, 0.900969}, {1, 0, true, 0.433884},  {1, 16, true, 0.974928},
      {1, 16, false, 0.222521}, {14, 0, true, 0.974928}, {14, 16, true, 0.433884},
  };
  for (const RopeSpot& spot : spots) {
    const at::Tensor& table = spot.is_sin ? sin : cos;
    EXPECT_NEAR(table[spot.patch][spot.column].item<float>(), spot.value, 2e-6)
        << "patch " << spot.patch << " column " << spot.column << (spot.is_sin ? " sin" : " cos");
  }
}

TEST(VitRopeTables, EachAxisIsScaledByItsOwnSize) {
  // 3 x 5 grid: the middle row and the middle column sit at coordinate 0 (angle 0).
  const auto [sin, cos] = vit_rope_tables(3, 5);
  const auto row_of = [](int r, int c) { return r * 5 + c; };
  for (int c = 0; c < 5; ++c) EXPECT_EQ(sin[row_of(1, c)].narrow(0, 0, 16).abs().max().item<float>(), 0.0f);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(sin[row_of(r, 2)].narrow(0, 16, 16).abs().max().item<float>(), 0.0f);
  // Columns 0..15 depend on the row only, 16..31 on the column only; 32..63 repeat 0..31.
  EXPECT_TRUE(sin[row_of(0, 0)].narrow(0, 0, 16).equal(sin[row_of(0, 4)].narrow(0, 0, 16)));
  EXPECT_TRUE(sin[row_of(0, 3)].narrow(0, 16, 16).equal(sin[row_of(2, 3)].narrow(0, 16, 16)));
  EXPECT_TRUE(cos.narrow(1, 0, 32).equal(cos.narrow(1, 32, 32)));
  // The outermost patch of a 3-row axis sits at -2/3, of a 5-column axis at -4/5.
  EXPECT_NEAR(sin[row_of(0, 0)][0].item<float>(), std::sin(2 * M_PI * (-2.0 / 3.0)), 1e-6);
  EXPECT_NEAR(sin[row_of(0, 0)][16].item<float>(), std::sin(2 * M_PI * (-0.8)), 1e-6);
}

class BackboneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backbone_.emplace(DinoV3Backbone::load(FeatureWorld::get().weights_file())); }
  static void TearDownTestSuite() { backbone_.reset(); }

  static at::Tensor seeded_input(int height, int width) {
    auto values = testing::seeded_input(FeatureWorld::get().seed(), height, width);
    return at::from_blob(values.data(), {1, 3, height, width}, at::TensorOptions().dtype(at::kFloat)).clone();
  }

  static std::optional<DinoV3Backbone> backbone_;
};
std::optional<DinoV3Backbone> BackboneTest::backbone_;

TEST_F(BackboneTest, MatchesTheReferenceOnANonSquareInput) {
  // 48 x 64 gives a 3 x 4 grid, so a row/column mix-up in the rotary table or the patch order
  // cannot cancel out.
  const Json& fixture = FeatureWorld::get().fixture();
  const at::Tensor tokens = backbone_->forward_features(seeded_input(48, 64)).contiguous();
  ASSERT_EQ(tokens.sizes(), (std::vector<std::int64_t>{1, 5 + 12, 384}));
  EXPECT_EQ(fixture.at("tokens_shape"), Json::array({17, 384}));
  const auto stride = fixture.at("token_stride").get<std::size_t>();
  const Json& expected = fixture.at("tokens");
  ASSERT_EQ(expected.size(), (tokens.numel() + stride - 1) / stride);
  EXPECT_LT(testing::max_abs_difference(tokens.data_ptr<float>(), expected, stride, expected.size()), 1e-4);
}

TEST_F(BackboneTest, AttentionAndRotaryKernelsAgree) {
  // Every kernel choice the device may make must give the reference's answer.
  const at::Tensor input = seeded_input(48, 64);
  const at::Tensor plain = backbone_->forward_features(input);
  backbone_->set_attention(DinoV3Backbone::Attention::Fused);
  const at::Tensor fused = backbone_->forward_features(input);
  backbone_->set_attention(DinoV3Backbone::Attention::Explicit);
  backbone_->set_rotary(DinoV3Backbone::Rotary::Pairs);
  const at::Tensor real_rotary = backbone_->forward_features(input);
  backbone_->set_rotary(std::nullopt);
  EXPECT_LT(plain.sub(fused).abs().max().item<float>(), 1e-5);
  EXPECT_LT(plain.sub(real_rotary).abs().max().item<float>(), 1e-5);
  // Heads run in groups side by side; every grouping, with one pool thread or several, sums the
  // same products (a batch of two shows that the groups keep images apart).
  const at::Tensor pair = at::cat({input, input.flip({2})});
  const int threads = at::get_num_threads();
  backbone_->set_head_groups(1);
  const at::Tensor ungrouped = backbone_->forward_features(pair);
  for (int pool : {1, 2}) {
    at::set_num_threads(pool);
    for (int groups : {2, 3, 6}) {
      backbone_->set_head_groups(groups);
      EXPECT_LT(backbone_->forward_features(pair).sub(ungrouped).abs().max().item<float>(), 1e-5)
          << groups << " groups, " << pool << " threads";
    }
  }
  at::set_num_threads(threads);
  backbone_->set_head_groups(std::nullopt);
  EXPECT_LT(ungrouped[0].sub(plain[0]).abs().max().item<float>(), 1e-5);
  for (int groups : {0, 4, 7}) EXPECT_THROW(backbone_->set_head_groups(groups), ValueError) << groups;
}

TEST_F(BackboneTest, ImagesInABatchDoNotInfluenceEachOther) {
  const at::Tensor a = seeded_input(48, 64);
  const at::Tensor b = a.flip({3}).mul(0.5);
  const at::Tensor alone = backbone_->forward_features(a);
  const at::Tensor batched = backbone_->forward_features(at::cat({b, a, b}));
  EXPECT_LT(batched[1].sub(alone[0]).abs().max().item<float>(), 1e-5);
  EXPECT_GT(batched[0].sub(alone[0]).abs().max().item<float>(), 1e-2);
}

TEST_F(BackboneTest, RejectsInputsItCannotCutIntoPatches) {
  const std::vector<std::vector<std::int64_t>> shapes{{1, 3, 50, 64}, {1, 3, 48, 0}, {1, 1, 48, 64}, {3, 48, 64}};
  for (const auto& shape : shapes) {
    EXPECT_THROW(backbone_->forward_features(at::zeros(shape)), ValueError) << at::IntArrayRef(shape);
  }
}

// Weight files that must not load, each made from the seeded set by one edit.
struct BadWeights {
  const char* label;
  std::function<void(std::vector<TensorEntry>&)> edit;
  const char* message_part;
};

TensorEntry& entry(std::vector<TensorEntry>& tensors, const std::string& name) {
  for (auto& tensor : tensors) {
    if (tensor.name == name) return tensor;
  }
  throw std::runtime_error("no " + name);
}

TEST(BackboneWeights, RejectsFilesThatDoNotFitTheArchitecture) {
  const std::vector<BadWeights> cases{
      {"missing key",
       [](auto& t) { std::erase_if(t, [](const TensorEntry& e) { return e.name == "blocks.3.attn.proj.bias"; }); },
       "missing 'blocks.3.attn.proj.bias'"},
      {"transposed linear", [](auto& t) { entry(t, "blocks.0.mlp.fc1.weight").shape = {384, 1536}; },
       "'blocks.0.mlp.fc1.weight' has shape [384, 1536], expected [1536, 384]"},
      {"half precision",
       [](auto& t) {
         auto& e = entry(t, "norm.bias");
         e.dtype = "F16";
         e.bytes.resize(e.bytes.size() / 2);
       },
       "'norm.bias' is F16, expected F32"},
      {"qkv with a bias instead of proj bias",
       [](auto& t) {
         for (auto& e : t) {
           if (e.name == "blocks.11.attn.proj.bias") e.name = "blocks.11.attn.qkv.bias";
         }
       },
       "missing 'blocks.11.attn.proj.bias'"},
      {"another width",
       [](auto& t) {
         auto& e = entry(t, "cls_token");
         e.shape = {1, 1, 512};
         e.bytes.resize(512 * 4);
       },
       "vit_small_patch16_dinov3.lvd1689m returned embed_dim=512, expected 384."},
  };
  const auto seeded = testing::seeded_tensor_entries(FeatureWorld::get().seed());
  TempDir dir;
  for (const auto& bad : cases) {
    auto tensors = seeded;
    bad.edit(tensors);
    const auto path = dir.path() / "bad.safetensors";
    testing::write_safetensors(path, tensors);
    try {
      DinoV3Backbone::load(path);
      ADD_FAILURE() << bad.label << ": loaded";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(bad.message_part), std::string::npos)
          << bad.label << ": " << error.what();
    }
  }
}

TEST(BackboneWeights, IgnoresExtraTensorsAndDerivedRotaryBuffers) {
  auto tensors = testing::seeded_tensor_entries(FeatureWorld::get().seed());
  tensors.push_back({"head.weight", "F32", {2, 384}, std::string(2 * 384 * 4, '\0')});
  tensors.push_back({"rope.periods", "BF16", {16}, std::string(32, '\0')});
  TempDir dir;
  testing::write_safetensors(dir.path() / "extra.safetensors", tensors);
  const DinoV3Backbone extra = DinoV3Backbone::load(dir.path() / "extra.safetensors");
  const DinoV3Backbone plain = DinoV3Backbone::load(FeatureWorld::get().weights_file());
  const at::Tensor input = at::ones({1, 3, 32, 32});
  EXPECT_TRUE(extra.forward_features(input).equal(plain.forward_features(input)));
}

}  // namespace
}  // namespace ldv::models::v1
