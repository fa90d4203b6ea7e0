// The per-dataset feature file: its metadata, the currency test and the build.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/archive.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/feature_file.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "recorder/image/codec.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;
using testing::FeatureWorld;
using testing::ScopedEnv;
using testing::TempDir;

TEST(FeatureMeta, ListsTheFeatureDefinitionInOrder) {
  EXPECT_EQ(to_compact_json(expected_feature_meta()),
            R"({"feature_model": "vit_small_patch16_dinov3.lvd1689m", "feature_dim": 18816, "image_size": 224, )"
            R"("pretrained": true, "feature_layout": "dinov3_patch_tokens_adaptive_avg_pool_flatten_v1", )"
            R"("feature_map_channels": 384, "spatial_pool_size": [7, 7], "preserve_full_frame": true})");
  const Json counted = expected_feature_meta(12);
  EXPECT_EQ(counted.back(), 12);
  EXPECT_EQ(std::prev(counted.end()).key(), "num_samples");
}

TEST(FeatureFileIsCurrent, ComparesEveryExpectedKey) {
  const auto with = [](const char* key, Json value) {
    Json meta = expected_feature_meta(3);
    meta[key] = std::move(value);
    return to_pretty_json(meta);
  };
  const auto without = [](const char* key) {
    Json meta = expected_feature_meta(3);
    meta.erase(key);
    return to_pretty_json(meta);
  };
  struct Case {
    const char* label;
    std::optional<std::string> meta;  // nullopt: no features_meta.json
    bool write_tensor;
    std::optional<std::int64_t> expected_count;
    bool current;
  };
  const std::vector<Case> cases{
      {"matching", to_pretty_json(expected_feature_meta(3)), true, 3, true},
      {"count not asked", to_pretty_json(expected_feature_meta(3)), true, std::nullopt, true},
      {"extra key", with("note", "kept by a newer version"), true, 3, true},
      {"other image size", with("image_size", 256), true, 3, false},
      {"other layout", with("feature_layout", "cls_token_v0"), true, 3, false},
      {"other pool", with("spatial_pool_size", Json::array({4, 4})), true, 3, false},
      {"other count", to_pretty_json(expected_feature_meta(4)), true, 3, false},
      {"no count in file", to_pretty_json(expected_feature_meta()), true, 3, false},
      {"missing key", without("pretrained"), true, std::nullopt, false},
      {"corrupt json", std::string("{\"feature_model\": "), true, 3, false},
      {"not an object", std::string("[1, 2]"), true, 3, false},
      {"no metadata file", std::nullopt, true, 3, false},
      {"no tensor file", to_pretty_json(expected_feature_meta(3)), false, 3, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.meta) write_file_bytes(dir.path() / FEATURES_META_FILENAME, *c.meta);
    if (c.write_tensor) write_file_bytes(dir.path() / FEATURES_FILENAME, "not checked");
    EXPECT_EQ(feature_file_is_current(dir.path(), c.expected_count), c.current) << c.label;
  }
}

TEST(LoadMetadata, RequiresAListOfSamples) {
  TempDir dir;
  write_file_bytes(dir.path() / "metadata.json", R"({"samples": []})");
  try {
    load_metadata(dir.path());
    FAIL() << "accepted an object";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Expected metadata.json to contain a list of samples.");
  }
  write_file_bytes(dir.path() / "metadata.json", R"([{"image": "frames/000000.png"}])");
  EXPECT_EQ(load_metadata(dir.path()).size(), 1u);
  EXPECT_THROW(load_metadata(dir.path() / "absent"), FileNotFoundError);
}

class BuildFeatureFileTest : public ::testing::Test {
 protected:
  static BuildFeatureFileOptions quiet() {
    BuildFeatureFileOptions options;
    options.status = [](const std::string&) {};
    return options;
  }

  // A recorded dataset: 224 x 224 PNG frames under frames/ and their samples.
  fs::path make_dataset(int frames) {
    const fs::path dir = root_.path() / "run_01";
    fs::create_directories(dir / "frames");
    Json samples = Json::array();
    for (int i = 0; i < frames; ++i) {
      const std::string name = "frames/" + std::to_string(100000 + i).substr(1) + ".png";
      image::save_png(dir / name, testing::seeded_image(FeatureWorld::get().seed() + i, 224, 224));
      samples.push_back({{"frame_idx", i}, {"image", name}, {"t", i / 30.0}});
    }
    write_json_file(dir / "metadata.json", samples);
    return dir;
  }

  TempDir root_;
  ScopedEnv env_{FeatureWorld::get().hub_env(FeatureWorld::get().warm_cache())};
};

TEST_F(BuildFeatureFileTest, WritesOneRowPerSampleInOrder) {
  const fs::path dir = make_dataset(5);
  std::vector<std::string> lines;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  BuildFeatureFileOptions options;
  options.batch_size = 2;
  options.status = [&](const std::string& line) { lines.push_back(line); };
  options.progress = [&](std::int64_t done, std::int64_t total, const fs::path& reported) {
    progress.emplace_back(done, total);
    EXPECT_EQ(reported, dir);
  };
  EXPECT_EQ(build_feature_file(dir, options), 5);

  EXPECT_EQ(lines.front(), "Loading vit_small_patch16_dinov3.lvd1689m feature extractor for run_01.");
  EXPECT_EQ(lines.back(), "Saved features.pt for run_01.");
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}, {4, 5}, {5, 5}}));
  EXPECT_TRUE(feature_file_is_current(dir, 5));
  EXPECT_FALSE(feature_file_is_current(dir, 6));
  EXPECT_EQ(read_file_bytes(dir / FEATURES_META_FILENAME), dump_json(expected_feature_meta(5), JsonFormat{2, ",", ": "}));

  const at::Tensor features = io::load_archive(dir / FEATURES_FILENAME).as_tensor();
  ASSERT_EQ(features.sizes(), (std::vector<std::int64_t>{5, FEATURE_DIM}));
  EXPECT_EQ(features.scalar_type(), at::kFloat);
  // Row 3 is the feature of frame 3 alone.
  FrozenFeatureExtractor extractor([](const std::string&) {});
  const at::Tensor single =
      extractor(extractor.transforms(image::load_image(dir / "frames/00003.png")).unsqueeze(0));
  EXPECT_LT(features[3].sub(single[0]).abs().max().item<float>(), 1e-5);
  EXPECT_GT(features[2].sub(single[0]).abs().max().item<float>(), 1e-3);
}

TEST_F(BuildFeatureFileTest, AnEmptyDatasetGivesAnEmptyTensor) {
  const fs::path dir = make_dataset(0);
  EXPECT_EQ(build_feature_file(dir, quiet()), 0);
  const at::Tensor features = io::load_archive(dir / FEATURES_FILENAME).as_tensor();
  EXPECT_EQ(features.sizes(), (std::vector<std::int64_t>{0, FEATURE_DIM}));
  EXPECT_EQ(features.scalar_type(), at::kFloat);
  EXPECT_TRUE(feature_file_is_current(dir, 0));
}

TEST_F(BuildFeatureFileTest, AnUnreadableFrameWritesNothing) {
  const fs::path dir = make_dataset(3);
  struct Case {
    const char* label;
    std::function<void()> damage;
  };
  const std::vector<Case> cases{
      {"missing frame", [&] { fs::remove(dir / "frames/00002.png"); }},
      {"corrupt frame", [&] { write_file_bytes(dir / "frames/00001.png", "not a png"); }},
      {"sample without image", [&] { write_json_file(dir / "metadata.json", Json::array({{{"frame_idx", 0}}})); }},
  };
  for (const Case& c : cases) {
    c.damage();
    EXPECT_ANY_THROW(build_feature_file(dir, quiet())) << c.label;
    EXPECT_FALSE(fs::exists(dir / FEATURES_FILENAME)) << c.label;
    EXPECT_FALSE(fs::exists(dir / FEATURES_META_FILENAME)) << c.label;
  }
}

}  // namespace
}  // namespace ldv::models::v1
