// Training windows and batches read back from a built shard cache: which observations are valid,
// how windows are cut and padded, targets and timing columns, the manifest and array checks, and
// the loaders' split and sampling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <set>

#include "common/errors.h"
#include "common/json.h"
#include "models/io/npy.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/feature_sequence_dataset.h"
#include "models/v1/training/shards/shard_builder.h"
#include "recorder/image/codec.h"

namespace ldv::models::v1 {
namespace {
namespace fs = std::filesystem;

recorder::KeybindList keybinds(const std::string& state_name = "buttons") {
  recorder::KeyBinding fire;
  fire.name = "fire";
  fire.type = recorder::KeyType::mouse;
  recorder::KeyBinding look;
  look.name = "look";
  look.type = recorder::KeyType::mouse_delta;
  return {{state_name, {fire}, true}, {"aim", {look}, true}};
}

// Frame i's feature row is i + 1 everywhere, so every row of a window names its frame.
at::Tensor frame_number_features(const std::vector<image::Image>& frames) {
  at::Tensor out = at::empty({static_cast<std::int64_t>(frames.size()), FEATURE_DIM});
  for (std::size_t i = 0; i < frames.size(); ++i) out[static_cast<std::int64_t>(i)].fill_(frames[i].pixel(0, 0)[0]);
  return out;
}

struct FrameSpec {
  std::optional<int> sequence;
  double time = 0.1;
  double weight = 1.0;
  bool aim_capable = true;
};

class FeatureDatasetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ldv_dataset_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Frame i: fire pressed on odd frames, mouse dx 40 * i (scale 400 -> 0.1 * i, moving from 1 on).
  fs::path build(const std::string& name, const std::vector<FrameSpec>& frames, std::int64_t shard_size = 50000,
                 bool quality = true) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "frames");
    Json samples = Json::array();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      image::Image picture(4, 4, image::PixelMode::Rgb);
      for (std::size_t b = 0; b < picture.byte_size(); b += 3) picture.data()[b] = static_cast<std::uint8_t>(i + 1);
      const std::string file = "frames/" + std::to_string(i) + ".png";
      image::save_png(dir / file, picture);
      Json sample = {{"image", file},
                     {"action", {{"buttons", {static_cast<int>(i % 2)}}, {"aim", {{"dx", 40 * static_cast<int>(i)}}}}},
                     {"dt", frames[i].time}};
      if (quality) {
        if (frames[i].sequence) sample["sequence_id"] = *frames[i].sequence;
        sample["time_since_prev_kept"] = frames[i].time;
        sample["sample_weight"] = frames[i].weight;
        sample["capabilities"] = {{"aim", frames[i].aim_capable}};
      }
      samples.push_back(sample);
    }
    write_json_file(dir / "metadata.json", samples);
    BuildShardsOptions options;
    options.shard_size = shard_size;
    options.batch_size = 4;
    options.features = frame_number_features;
    build_feature_shards(dir, keybinds(), std::nullopt, options);
    return dir;
  }

  // Frame numbers (1-based feature value, 0 for padding) of a window's rows.
  static std::vector<int> rows(const TrainingItem& item) {
    std::vector<int> out;
    for (std::int64_t r = 0; r < item.features.size(0); ++r) out.push_back(item.features[r][FEATURE_DIM - 1].item<int>());
    return out;
  }
  static std::vector<std::int64_t> mask(const TrainingItem& item) {
    return {item.attention_mask.data_ptr<std::int64_t>(),
            item.attention_mask.data_ptr<std::int64_t>() + item.attention_mask.numel()};
  }
  static std::vector<float> column(const at::Tensor& t) {
    at::Tensor c = t.contiguous();
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
  }

  fs::path root_;
};

// Sequences 0 0 0 | 1 1 1 1 1 with a 2 s gap before frame 6 (max_gap 0.5 s).
std::vector<FrameSpec> two_sequences() {
  std::vector<FrameSpec> frames;
  for (int i = 0; i < 8; ++i) frames.push_back({i < 3 ? 0 : 1, i == 6 ? 2.0 : 0.1, i == 4 ? 3.0 : 1.0, i != 2});
  return frames;
}

TEST_F(FeatureDatasetTest, QualityTimingCutsValidIndicesAndWindowsAtSequenceStartsAndGaps) {
  const fs::path dir = build("seq", two_sequences());
  const ShardedFeatureSequenceDataset dataset(dir, keybinds(), 4);
  // 2 is followed by a new sequence, 5 by the gap; 7 has no next frame.
  EXPECT_EQ(dataset.valid_indices(), (std::vector<std::int64_t>{0, 1, 3, 4, 6}));
  EXPECT_EQ(dataset.iter_target_indices(), (std::vector<std::int64_t>{1, 2, 4, 5, 7}));
  EXPECT_EQ(dataset.sample_weights(), (std::vector<double>{1.0, 1.0, 3.0, 1.0, 1.0}));

  struct Case {
    std::int64_t item;
    std::vector<int> frames;  // frame i shows as i + 1
  };
  for (const Case& c : std::vector<Case>{{0, {0, 0, 0, 1}},
                                         {1, {0, 0, 1, 2}},
                                         {2, {0, 0, 0, 4}},   // frame 3 starts sequence 1
                                         {3, {0, 0, 4, 5}},
                                         {4, {0, 0, 0, 7}}}) {  // frame 6 follows the gap
    const TrainingItem item = dataset.get(c.item);
    EXPECT_EQ(rows(item), c.frames) << "item " << c.item;
    std::vector<std::int64_t> expected_mask;
    for (int f : c.frames) expected_mask.push_back(f > 0 ? 1 : 0);
    EXPECT_EQ(mask(item), expected_mask) << "item " << c.item;
  }

  // Item 3 (frames 3 and 4): targets are the next frames' actions, present targets their own.
  const TrainingItem item = dataset.get(3);
  ASSERT_EQ(item.targets.size(), 2u);
  EXPECT_EQ(column(item.targets[0].state), (std::vector<float>{0, 0, 0, 1}));          // frames 4, 5
  EXPECT_EQ(column(item.present_targets[0].state), (std::vector<float>{0, 0, 1, 0}));  // frames 3, 4
  EXPECT_EQ(column(item.target_weight), (std::vector<float>{0, 0, 3, 1}));
  EXPECT_EQ(column(item.present_target_weight), (std::vector<float>{0, 0, 1, 3}));
  const std::vector<float> nx = column(item.targets[1].nx);
  EXPECT_NEAR(nx[2], 0.4f, 1e-6);
  EXPECT_NEAR(nx[3], 0.5f, 1e-6);
  EXPECT_EQ(column(item.targets[1].move), (std::vector<float>{0, 0, 1, 1}));

  // Timing: ln(1 + t) and the gap flag; the frame after the gap carries the flag.
  const TrainingItem after_gap = dataset.get(4);
  ASSERT_TRUE(after_gap.temporal_features.defined());
  EXPECT_EQ(after_gap.temporal_features.sizes(), (std::vector<std::int64_t>{4, 2}));
  EXPECT_NEAR(after_gap.temporal_features[3][0].item<float>(), std::log1p(2.0), 1e-6);
  EXPECT_EQ(after_gap.temporal_features[3][1].item<float>(), 1.0f);
  EXPECT_EQ(column(after_gap.temporal_features[0]), (std::vector<float>{0, 0}));

  // Capabilities: pad rows 1, frame 2 cannot aim.
  const TrainingItem with_two = dataset.get(1);
  EXPECT_EQ(column(with_two.capability_features.select(1, 1)), (std::vector<float>{1, 1, 1, 1}));
  const TrainingItem frame_two = ShardedFeatureSequenceDataset(dir, keybinds(), 1, true, false, 0).get(2);
  EXPECT_EQ(column(frame_two.capability_features), (std::vector<float>{1, 0}));
}

TEST_F(FeatureDatasetTest, WithoutQualityTimingEveryIndexBeforeTheOffsetIsValid) {
  const fs::path dir = build("plain", two_sequences(), 50000, /*quality=*/false);
  const ShardedFeatureSequenceDataset dataset(dir, keybinds(), 3, true, false, 2);
  EXPECT_EQ(dataset.valid_indices(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rows(dataset.get(4)), (std::vector<int>{3, 4, 5}));  // windows run through the old "gap"
  EXPECT_EQ(dataset.get(4).temporal_features.select(1, 1).sum().item<float>(), 0.0f);
  // dt values still give the timing: median 0.1, gap 0.5.
  EXPECT_DOUBLE_EQ(dataset.manifest().timing().max_gap, 0.5);
  EXPECT_FALSE(dataset.manifest().timing().has_quality_timing);
}

TEST_F(FeatureDatasetTest, WindowsReadAcrossShardBoundaries) {
  std::vector<FrameSpec> frames(7, FrameSpec{0});
  const fs::path dir = build("sharded", frames, /*shard_size=*/2);
  const ShardedFeatureSequenceDataset dataset(dir, keybinds(), 5);
  EXPECT_EQ(dataset.manifest().shards().size(), 4u);
  EXPECT_EQ(rows(dataset.get(5)), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(find_shard(dataset.manifest().shards(), 0), 0);
  EXPECT_EQ(find_shard(dataset.manifest().shards(), 2), 1);
  EXPECT_EQ(find_shard(dataset.manifest().shards(), 6), 3);
  EXPECT_EQ(find_shard(dataset.manifest().shards(), 7), -1);
  EXPECT_THROW(dataset.get(6), LookupError);
  EXPECT_THROW(dataset.get(-1), LookupError);

  // Motion features as timing columns 2..12 (the first frame of every shard has zeros).
  const ShardedFeatureSequenceDataset motion(dir, keybinds(), 2, true, true);
  EXPECT_EQ(motion.get(0).temporal_features.sizes(), (std::vector<std::int64_t>{2, 13}));
}

TEST_F(FeatureDatasetTest, ConstructionRefusesBadSettingsAndForeignCaches) {
  const fs::path dir = build("checks", two_sequences());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  const auto open = [&](std::int64_t context, std::int64_t offset, std::optional<double> mx = std::nullopt) {
    return [=] { ShardedFeatureSequenceDataset(dir, keybinds(), context, true, false, offset, mx); };
  };
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {"context", open(0, 1), "context_len must be positive, got 0."},
      {"offset", open(4, -1), "action_target_offset must be non-negative, got -1."},
      {"scale", open(4, 1, 0.0), "mouse_norm_abs_max_x must be a positive finite value, got 0.0."},
      {"keybinds", [&] { ShardedFeatureSequenceDataset(dir, keybinds("renamed"), 4); },
       "Feature shards for " + d + " were built with a different keybind schema."},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
}

TEST_F(FeatureDatasetTest, DamagedManifestsAndArraysFailClearly) {
  const fs::path dir = build("damaged", two_sequences());
  const fs::path manifest_path = dir / "shards" / "manifest.json";
  const Json good = read_json_file(manifest_path);
  const std::string path = manifest_path.string();
  const std::string d = dir.string();
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;  // empty: any ValueError naming the manifest
  };
  Json names = good["motion_feature_names"];
  const std::vector<Case> cases = {
      {"not object", [](Json& m) { m = Json::array(); }, "Expected shard manifest to contain an object: " + path},
      {"format", [](Json& m) { m["format"] = "v0"; }, "Unsupported shard manifest format in " + path + ": v0"},
      {"version", [](Json& m) { m["format_version"] = 2; }, "Unsupported shard manifest version in " + path + ": 2"},
      {"image paths", [](Json& m) { m["image_paths_mode"] = true; },
       "Dataset " + d + ": shards were built for removed trainable feature extraction. Rebuild shards to store "
                        "precomputed features."},
      {"motion version", [](Json& m) { m.erase("visual_aux_format_version"); },
       "Dataset " + d + ": visual auxiliary shards are missing or outdated. Rebuild shards with "
                        "recompute_features=true or enable the requested visual aux features before shard generation."},
      {"motion names", [](Json& m) { m["motion_feature_names"][0] = "other"; },
       "Dataset " + d + ": motion feature schema is incompatible."},
      {"count type", [](Json& m) { m["sample_count"] = "8"; }, ""},
      {"shards type", [](Json& m) { m["shards"] = Json::object(); }, ""},
      {"shard name", [](Json& m) { m["shards"][0]["name"] = "../../elsewhere"; }, ""},
      {"shard gap", [](Json& m) { m["shards"][0]["start"] = 1; }, ""},
      {"short cover", [](Json& m) { m["sample_count"] = 9; }, ""},
      {"section kind", [](Json& m) { m["sections"][0]["kind"] = "wheel"; }, ""},
  };
  for (const Case& c : cases) {
    Json edited = good;
    c.edit(edited);
    write_json_file(manifest_path, edited);
    try {
      ShardedFeatureSequenceDataset(dir, keybinds(), 4, true, /*motion=*/true);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& error) {
      if (c.message.empty()) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << c.name << ": " << error.what();
      } else {
        EXPECT_EQ(std::string(error.what()), c.message) << c.name;
      }
    }
  }
  write_json_file(manifest_path, good);

  // An array whose length disagrees with the manifest.
  io::save_npy(dir / "shards" / "shard_000000" / "sequence_id.npy", at::zeros({3}, at::kLong));
  try {
    ShardedFeatureSequenceDataset(dir, keybinds(), 4);
    ADD_FAILURE() << "short array accepted";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("sequence_id.npy"), std::string::npos) << error.what();
  }
}

TEST_F(FeatureDatasetTest, ValidationTailRoundsHalfToEvenAndKeepsOneTrainingItem) {
  struct Case {
    std::int64_t n;
    double fraction;
    std::int64_t held_out;
  };
  for (const Case& c : std::vector<Case>{{15, 0.1, 2}, {5, 0.1, 0}, {25, 0.1, 2}, {35, 0.1, 4}, {1, 0.1, 0},
                                         {4, 0.9, 3}, {0, 0.5, 0}}) {
    EXPECT_EQ(validation_item_count(c.n, c.fraction), c.held_out) << c.n << " x " << c.fraction;
  }
  EXPECT_TRUE(weights_all_one({1.0, 1.000001, 0.999995}));
  EXPECT_FALSE(weights_all_one({1.0, 1.0001}));
}

TEST_F(FeatureDatasetTest, TrainValSplitIsPerDatasetAndContiguous) {
  std::vector<FrameSpec> frames(16, FrameSpec{0});
  const fs::path a = build("a", frames);  // 15 items: 13 train, 2 validate
  const fs::path b = build("b", std::vector<FrameSpec>(6, FrameSpec{0}));  // 5 items: all train
  LoaderSettings settings;
  settings.context_len = 2;
  settings.batch_size = 4;
  TrainValLoaders loaders = make_train_val_dataloaders({a, b}, keybinds(), settings, 0.1);
  ASSERT_TRUE(loaders.val);
  EXPECT_EQ(loaders.train->num_items(), 18u);
  EXPECT_EQ(loaders.val->num_items(), 2u);
  EXPECT_EQ(loaders.train->mode(), SamplingMode::shuffle);  // all weights 1
  EXPECT_EQ(loaders.val->items()[0].index, 13);
  EXPECT_EQ(loaders.val->items()[1].index, 14);
  EXPECT_EQ(loaders.train->num_batches(), 5u);

  // Validation keeps item order; the last training batch is the remainder.
  loaders.val->start_epoch();
  const auto val_batch = loaders.val->next();
  ASSERT_TRUE(val_batch);
  EXPECT_EQ(val_batch->features.select(2, 0).select(1, 1).data_ptr<float>()[0], 14.0f);  // item 13 = frame 13
  EXPECT_FALSE(loaders.val->next());

  std::vector<std::int64_t> sizes;
  loaders.train->start_epoch();
  while (auto batch = loaders.train->next()) sizes.push_back(batch->features.size(0));
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 4, 4, 4, 2}));

  const fs::path tiny = build("tiny", std::vector<FrameSpec>(2, FrameSpec{0}));  // 1 item
  try {
    make_train_val_dataloaders({tiny}, keybinds(), settings, 0.99);
    SUCCEED();  // one item always trains
  } catch (...) {
    ADD_FAILURE() << "a single item must stay in training";
  }
  const fs::path empty = build("empty", std::vector<FrameSpec>(1, FrameSpec{0}));  // no items
  EXPECT_THROW(make_train_val_dataloaders({empty}, keybinds(), settings, 0.1), ValueError);
}

TEST_F(FeatureDatasetTest, SamplingShufflesOrWeighsAndWorkersGiveTheSameBatches) {
  std::vector<FrameSpec> frames(41, FrameSpec{0});
  frames[40].weight = 1.0;
  frames[10].weight = 40.0;  // item 9's target
  const fs::path dir = build("weights", frames);
  LoaderSettings settings;
  settings.context_len = 1;
  settings.batch_size = 8;
  settings.seed = 7;

  // Weighted: item 9 carries 40 of 79 units of weight, so about half of the draws.
  auto weighted = make_dataloader({dir}, keybinds(), settings);
  ASSERT_EQ(weighted->mode(), SamplingMode::weighted);
  int heavy = 0;
  int draws = 0;
  for (int epoch = 0; epoch < 20; ++epoch) {
    weighted->start_epoch();
    while (auto batch = weighted->next()) {
      for (std::int64_t i = 0; i < batch->features.size(0); ++i) {
        heavy += batch->features[i][0][0].item<float>() == 10.0f ? 1 : 0;  // frame 9
        ++draws;
      }
    }
  }
  EXPECT_EQ(draws, 20 * 40);
  EXPECT_NEAR(static_cast<double>(heavy) / draws, 40.0 / 79.0, 0.06);

  // Shuffled: every epoch a permutation; background workers reproduce the same batches.
  settings.balance_samples = false;
  auto serial = make_dataloader({dir}, keybinds(), settings);
  settings.num_workers = 2;
  auto parallel = make_dataloader({dir}, keybinds(), settings);
  ASSERT_EQ(serial->mode(), SamplingMode::shuffle);
  std::vector<float> first_epoch;
  for (int epoch = 0; epoch < 3; ++epoch) {
    serial->start_epoch();
    parallel->start_epoch();
    std::vector<float> order;
    while (auto a = serial->next()) {
      auto b = parallel->next();
      ASSERT_TRUE(b);
      EXPECT_TRUE(at::equal(a->features, b->features));
      for (std::int64_t i = 0; i < a->features.size(0); ++i) order.push_back(a->features[i][0][0].item<float>());
    }
    EXPECT_FALSE(parallel->next());
    EXPECT_EQ(std::set<float>(order.begin(), order.end()).size(), 40u);
    if (epoch == 0) first_epoch = order;
    else EXPECT_NE(order, first_epoch);
  }
  // Abandoning an epoch half-way is fine.
  parallel->start_epoch();
  ASSERT_TRUE(parallel->next());
  parallel->start_epoch();
  int batches = 0;
  while (parallel->next()) ++batches;
  EXPECT_EQ(batches, 5);
}

}  // namespace
}  // namespace ldv::models::v1
