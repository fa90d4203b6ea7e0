// Building a dataset's shard cache with a stand-in feature function (no backbone weights): the
// arrays on disk, the manifest, what makes the cache stale, and clean failure.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ATen/ops/empty.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "models/io/npy.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/training/shards/shard_builder.h"
#include "models/v1/training/shards/shard_manifest.h"
#include "recorder/image/codec.h"

namespace ldv::models::v1 {
namespace {
namespace fs = std::filesystem;

recorder::KeybindList test_keybinds(const std::string& state_name = "buttons") {
  recorder::KeyBinding left;
  left.name = "fire";
  left.type = recorder::KeyType::mouse;
  recorder::KeyBinding look;
  look.name = "look";
  look.type = recorder::KeyType::mouse_delta;
  return {{state_name, {left}, true}, {"aim", {look}, true}};
}

// Each frame's feature is its red level in every column, so rows can be traced back to frames.
at::Tensor red_level_features(const std::vector<image::Image>& frames) {
  at::Tensor out = at::empty({static_cast<std::int64_t>(frames.size()), FEATURE_DIM});
  for (std::size_t i = 0; i < frames.size(); ++i) out[static_cast<std::int64_t>(i)].fill_(frames[i].pixel(0, 0)[0]);
  return out;
}

class ShardBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ldv_shards_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frames");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // n frames; frame i is a flat colour with red = 10 * i.
  Json write_dataset(int n, bool quality = true) {
    Json samples = Json::array();
    for (int i = 0; i < n; ++i) {
      image::Image frame(32, 24, image::PixelMode::Rgb);
      for (std::size_t b = 0; b < frame.byte_size(); b += 3) frame.data()[b] = static_cast<std::uint8_t>(10 * i);
      const std::string name = "frames/" + std::to_string(i) + ".png";
      image::save_png(dir_ / name, frame);
      Json sample = {{"image", name},
                     {"action", {{"buttons", {i % 2}}, {"aim", {{"dx", 800}, {"dy", -100}}}}},
                     {"dt", 0.1}};
      if (quality) {
        sample["sequence_id"] = i < 3 ? 0 : 1;
        sample["time_since_prev_kept"] = 0.1;
        sample["sample_weight"] = i == 1 ? 2.5 : -1.0;
        sample["capabilities"] = {{"aim", i != 2}};
      }
      samples.push_back(sample);
    }
    write_json_file(dir_ / "metadata.json", samples);
    return samples;
  }

  BuildShardsOptions options(std::int64_t shard_size = 2) {
    BuildShardsOptions o;
    o.shard_size = shard_size;
    o.batch_size = 1;
    o.features = red_level_features;
    return o;
  }

  fs::path dir_;
};

TEST_F(ShardBuilderTest, WritesShardArraysAndManifest) {
  write_dataset(5);
  std::vector<std::int64_t> progress;
  auto o = options();
  o.progress = [&](std::int64_t done, std::int64_t total, const fs::path&) {
    EXPECT_EQ(total, 5);
    progress.push_back(done);
  };
  EXPECT_EQ(build_feature_shards(dir_, test_keybinds(), std::nullopt, o), 5);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

  const Json manifest = read_json_file(dir_ / "shards" / "manifest.json");
  EXPECT_EQ(manifest["format"], "v1_feature_shards");
  EXPECT_EQ(manifest["sample_count"], 5);
  EXPECT_EQ(manifest["feature_dtype"], "float16");
  EXPECT_EQ(manifest["has_quality_timing"], true);
  EXPECT_DOUBLE_EQ(manifest["max_gap"].get<double>(), 0.5);
  ASSERT_EQ(manifest["shards"].size(), 3u);
  EXPECT_EQ(manifest["shards"][2]["name"], "shard_000002");
  EXPECT_EQ(manifest["shards"][2]["start"], 4);
  EXPECT_EQ(manifest["shards"][2]["length"], 1);
  EXPECT_EQ(manifest["sections"][1]["width"], Json());
  EXPECT_EQ(manifest["shards"][0]["files"]["actions"]["aim"]["move"], "action_001_move.npy");

  const fs::path second = dir_ / "shards" / "shard_000001";  // samples 2 and 3
  const at::Tensor features = io::load_npy(second / "features.npy");
  EXPECT_EQ(features.scalar_type(), at::kHalf);
  EXPECT_EQ(features.sizes(), (std::vector<std::int64_t>{2, FEATURE_DIM}));
  EXPECT_FLOAT_EQ(features[1][FEATURE_DIM - 1].item<float>(), 30.0f);
  const at::Tensor seq = io::load_npy(second / "sequence_id.npy");
  EXPECT_EQ(seq[0].item<std::int64_t>(), 0);
  EXPECT_EQ(seq[1].item<std::int64_t>(), 1);
  const at::Tensor weights = io::load_npy(dir_ / "shards" / "shard_000000" / "sample_weight.npy");
  EXPECT_FLOAT_EQ(weights[0].item<float>(), 1.0f);  // non-positive weight falls back to 1
  EXPECT_FLOAT_EQ(weights[1].item<float>(), 2.5f);
  const at::Tensor caps = io::load_npy(second / "capabilities.npy");
  EXPECT_EQ(caps.sizes(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(caps[0][0].item<int>(), 1);
  EXPECT_EQ(caps[0][1].item<int>(), 0);
  const at::Tensor state = io::load_npy(second / "action_000_state.npy");
  EXPECT_EQ(state[1][0].item<int>(), 1);
  const at::Tensor delta = io::load_npy(second / "action_001_delta.npy");
  EXPECT_FLOAT_EQ(delta[0][0].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(delta[0][1].item<float>(), -0.25f);
  const at::Tensor motion = io::load_npy(second / "motion_features.npy");
  EXPECT_EQ(motion.sizes(), (std::vector<std::int64_t>{2, 11}));
  EXPECT_FLOAT_EQ(motion[0][0].item<float>(), 0.0f);   // first frame of a shard
  EXPECT_FLOAT_EQ(motion[1][0].item<float>(), 0.0f);   // new sequence: no motion across it
  const at::Tensor first_motion = io::load_npy(dir_ / "shards" / "shard_000000" / "motion_features.npy");
  EXPECT_NEAR(first_motion[1][9].item<float>(), 10.0 / 255.0 / 3.0, 1e-5);  // brightness delta
  EXPECT_GT(first_motion[1][0].item<float>(), 0.0f);

  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".shards_", 0), std::string::npos) << entry.path();
  }
}

TEST_F(ShardBuilderTest, CurrencyFollowsMetadataKeybindsAndSettings) {
  write_dataset(3);
  const auto keybinds = test_keybinds();
  build_feature_shards(dir_, keybinds, std::nullopt, options(2));
  EXPECT_TRUE(feature_shards_are_current(dir_, keybinds, 2, " FP16 ", 3, true));
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 2, "float16", 4));
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 3, "float16"));
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 2, "float32"));
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 2, "int8"));
  EXPECT_FALSE(feature_shards_are_current(dir_, test_keybinds("renamed"), 2, "float16"));

  fs::remove(dir_ / "shards" / "shard_000001" / "motion_features.npy");
  EXPECT_TRUE(feature_shards_are_current(dir_, keybinds, 2, "float16"));
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 2, "float16", std::nullopt, true));

  // Same content, new modification time.
  const auto later = fs::last_write_time(dir_ / "metadata.json") + std::chrono::seconds(5);
  fs::last_write_time(dir_ / "metadata.json", later);
  EXPECT_FALSE(feature_shards_are_current(dir_, keybinds, 2, "float16"));
}

TEST_F(ShardBuilderTest, FailedBuildKeepsPreviousCacheAndLeavesNoTemporaryDirectory) {
  write_dataset(3);
  build_feature_shards(dir_, test_keybinds(), std::nullopt, options(2));
  const Json before = read_json_file(dir_ / "shards" / "manifest.json");

  auto o = options(2);
  o.progress = [](std::int64_t done, std::int64_t, const fs::path&) {
    if (done == 2) throw RuntimeError("stop requested");
  };
  EXPECT_THROW(build_feature_shards(dir_, test_keybinds(), std::nullopt, o), RuntimeError);

  Json broken = read_json_file(dir_ / "metadata.json");
  broken[2]["action"].erase("aim");
  try {
    build_feature_shards(dir_, test_keybinds(), broken, options(2));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Action in sample 2 is missing section 'aim'.");
  }
  broken[2]["image"] = "frames/missing.png";
  EXPECT_ANY_THROW(build_feature_shards(dir_, test_keybinds(), broken, options(2)));

  EXPECT_EQ(read_json_file(dir_ / "shards" / "manifest.json"), before);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".shards_", 0), std::string::npos) << entry.path();
  }
  EXPECT_THROW(build_feature_shards(dir_, test_keybinds(), std::nullopt, options(0)), ValueError);
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(ShardBuilderTest, ABuildClearsTheDirectoriesOfKilledBuildsOnly) {
  write_dataset(3);
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> gone = {".shards_tmp_" + dead + "_1700000000000000000",
                                         ".shards_old_" + dead + "_1700000000000000001"};
  const std::vector<std::string> kept = {".shards_tmp_" + live + "_1700000000000000002",  // a running build
                                         ".shards_old_x", "shards_tmp_" + dead + "_17", "frames"};
  for (const auto& name : gone) {
    fs::create_directories(dir_ / name / "shard_00000");
    write_json_file(dir_ / name / "manifest.json", Json::object());
  }
  for (const auto& name : kept) fs::create_directories(dir_ / name);

  build_feature_shards(dir_, test_keybinds(), std::nullopt, options(2));

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"shards", "metadata.json"});
  EXPECT_EQ(names, expected);
}

TEST_F(ShardBuilderTest, EnsureSkipsCurrentCachesAndBuildsStaleOnes) {
  write_dataset(3);
  std::vector<std::string> lines;
  EnsureShardsOptions o;
  o.build = options(2);
  o.build.status = [&](const std::string& line) { lines.push_back(line); };
  DatasetKeybinds keybinds = {{dataset_key(dir_), test_keybinds()}};

  ensure_feature_shards({dir_}, keybinds, o);
  ensure_feature_shards({dir_}, keybinds, o);
  const std::string name = dir_.filename().string();
  EXPECT_EQ(lines, (std::vector<std::string>{"[shards] building feature shards for " + dir_.string() + " ...",
                                             "Loading feature extractor for " + name + ".",
                                             "Saved feature shards for " + name + ".",
                                             "[shards] skip " + dir_.string() + " (shards are current)"}));

  try {
    ensure_feature_shards({dir_ / "frames"}, keybinds, o);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "No keybinds were provided for dataset " + (dir_ / "frames").string() +
                                             ". Known datasets: " + dataset_key(dir_));
  }
  keybinds[dataset_key(dir_ / "frames")] = test_keybinds();
  EXPECT_THROW(ensure_feature_shards({dir_ / "frames"}, keybinds, o), FileNotFoundError);
}

TEST(QualityTiming, MedianOfPositiveTimesAndGap) {
  struct Case {
    const char* samples;
    bool has;
    double median;
    double gap;
  };
  const Case cases[] = {
      {R"([{"dt": 0.2}, {"dt": 0.4}, {"dt": 0}, {"dt": "x"}])", false, 0.30000000000000004, 0.9000000000000001},
      {R"([{"sequence_id": 1}, {}])", true, 0.1, 0.5},
      {R"([{"time_since_prev_kept": 1.0, "dt": 0.1}, {"dt": 0.1}, {"dt": 0.1}])", true, 0.1, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto timing = compute_quality_timing(parse_json(c.samples));
    EXPECT_EQ(timing.has_quality_timing, c.has);
    EXPECT_NEAR(timing.median_dt, c.median, 1e-12);
    EXPECT_NEAR(timing.max_gap, c.gap, 1e-12);
  }
}

}  // namespace
}  // namespace ldv::models::v1
