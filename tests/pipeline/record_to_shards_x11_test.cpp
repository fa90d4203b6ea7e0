// A recording made by ldv-record becomes a current feature shard cache through the real frozen
// backbone (seeded weights served by the stand-in Hub), and later runs reuse it untouched.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <thread>

#include "common/json.h"
#include "models/io/npy.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/shard_builder.h"
#include "models/v1/training/shards/shard_manifest.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/pipeline/pipeline_support.h"

namespace ldv::pipeline_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::v1::testing::FeatureWorld;
using models::v1::testing::ScopedEnv;

TEST(RecordToShards, RecordingBecomesCurrentShardsAndASecondRunReusesThem) {
  ScratchDir scratch;
  GameSession session(scratch.path());
  if (!session.problem().empty()) GTEST_SKIP() << session.problem();
  ASSERT_TRUE(fs::exists(tool("ldv-record"))) << tool("ldv-record");

  const auto keybinds = game_keybinds();
  const RecordingResult recording =
      record_game(session, scratch.path() / "project", "run1", keybinds, 3.0, 10, [&] {
        std::this_thread::sleep_for(500ms);
        session.hold("space", 800ms);
        std::this_thread::sleep_for(400ms);
        session.hold("d", 600ms);
      });
  ASSERT_EQ(recording.exit_status, 0) << recording.output;
  const fs::path dataset = recording.dataset;
  const Json samples = read_json_file(dataset / "metadata.json");
  ASSERT_GE(samples.size(), 10u);
  const auto count = static_cast<std::int64_t>(samples.size());

  // The seeded backbone comes from a warm Hub cache; offline, so nothing else could be fetched.
  ScopedEnv env(FeatureWorld::get().hub_env(FeatureWorld::get().warm_cache(), /*offline=*/true));
  models::v1::DatasetKeybinds by_dataset{{models::v1::dataset_key(dataset), keybinds}};
  std::vector<std::string> status;
  models::v1::EnsureShardsOptions options;
  options.build.batch_size = 8;
  options.build.status = [&](const std::string& line) { status.push_back(line); };
  models::v1::ensure_feature_shards({dataset}, by_dataset, options);
  ASSERT_TRUE(models::v1::feature_shards_are_current(dataset, keybinds, models::v1::DEFAULT_SHARD_SIZE, "float16",
                                                     count));
  EXPECT_NE(std::find(status.begin(), status.end(), "Loading feature extractor for run1."), status.end());
  EXPECT_NE(std::find(status.begin(), status.end(), "Saved feature shards for run1."), status.end());

  // Stored rows are real backbone features (finite, not constant) and the targets follow the tokens.
  const fs::path shard = dataset / "shards" / "shard_000000";
  const at::Tensor features = models::io::load_npy(shard / "features.npy").to(at::kFloat);
  ASSERT_EQ(features.sizes(), (std::vector<std::int64_t>{count, models::v1::FEATURE_DIM}));
  EXPECT_TRUE(at::isfinite(features).all().item<bool>());
  EXPECT_GT(features.std().item<float>(), 0.0f);
  const at::Tensor boost = models::io::load_npy(shard / "action_001_state.npy");
  for (std::int64_t i = 0; i < count; ++i) {
    EXPECT_EQ(boost[i][0].item<int>(), samples[static_cast<std::size_t>(i)]["action"]["Boost"][0].get<int>()) << i;
  }
  EXPECT_GT(boost.sum().item<int>(), 0) << "Space was held for 0.8 s";

  // Loader windows over the fresh cache.
  models::v1::LoaderSettings settings;
  settings.context_len = 4;
  settings.batch_size = 4;
  auto loaders = models::v1::make_train_val_dataloaders({dataset}, keybinds, settings, 0.1);
  ASSERT_TRUE(loaders.train);
  auto batch = loaders.train->next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->features.sizes(), (std::vector<std::int64_t>{4, 4, models::v1::FEATURE_DIM}));

  // A second run skips the dataset: with the Hub cache gone, loading the backbone would fail.
  ScratchDir empty_cache;
  ScopedEnv no_weights(FeatureWorld::get().hub_env(empty_cache.path(), /*offline=*/true));
  status.clear();
  models::v1::ensure_feature_shards({dataset}, by_dataset, options);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], "[shards] skip " + dataset.string() + " (shards are current)");

  // What makes the cache stale: a touched metadata.json, other keybinds, other shard settings.
  auto renamed = keybinds;
  renamed[1].section_name = "Jump";
  EXPECT_FALSE(models::v1::feature_shards_are_current(dataset, renamed));
  EXPECT_FALSE(models::v1::feature_shards_are_current(dataset, keybinds, 1000));
  EXPECT_FALSE(models::v1::feature_shards_are_current(dataset, keybinds, models::v1::DEFAULT_SHARD_SIZE, "float32"));
  fs::last_write_time(dataset / "metadata.json", fs::last_write_time(dataset / "metadata.json") + 1s);
  EXPECT_FALSE(models::v1::feature_shards_are_current(dataset, keybinds));
}

}  // namespace
}  // namespace ldv::pipeline_test
