// Threshold calibration after training: which windows and positions it reads, what it reports and
// where, the model's mode afterwards, and the thresholds landing in the configuration.
#include <gtest/gtest.h>

#include "models/v1/training/loop/calibration.h"
#include "models/v1/training/loop/trainer.h"
#include "tests/models/v1/training/trainer_test_support.h"

namespace ldv::models::v1 {
namespace {

using namespace trainer_test;

class CalibrationTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    list_ = keybinds();
    list_[0].keys[1].name = "  ";  // a key without a name is reported by its position
    // 21 frames, context 4: 20 windows whose targets are frames 1..20; fire is held in 9 of them.
    dir_ = write_dataset(root_ / "d", toggling_frames(21));
    build_shards(dir_, list_);
    config_ = tiny_config({dir_}, list_);
    config_.training.batch_size = 8;
    model_ = build_model(config_).model;
  }

  recorder::KeybindList list_;
  fs::path dir_;
  TrainingConfig config_;
  TransformerPolicyModel model_{nullptr};
};

TEST_F(CalibrationTest, CalibratesEveryBinaryKeyOnTheLastRealFrameOfEveryWindow) {
  Lines status;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  ::testing::internal::CaptureStdout();
  const BinaryThresholdCalibration calibration = calibrate_binary_thresholds(
      model_, config_, c10::Device(c10::kCPU), status.sink(),
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
  const std::string printed = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(calibration.sections.size(), 1u);  // the mouse section has no threshold
  const BinarySectionCalibration& buttons = calibration.sections[0];
  EXPECT_EQ(buttons.section, "buttons");
  EXPECT_EQ(buttons.key_names, (std::vector<std::string>{"fire", "Key 2", "crouch"}));
  ASSERT_EQ(buttons.stats.size(), 3u);
  // Every window once (no validation hold-out), scored against its last frame's target.
  for (const auto& stats : buttons.stats) EXPECT_EQ(stats.total_samples, 20);
  EXPECT_EQ(buttons.stats[0].positives, 9);
  EXPECT_EQ(buttons.stats[1].quality, "no_positives");
  EXPECT_DOUBLE_EQ(buttons.stats[1].threshold, 1.0);
  EXPECT_EQ(buttons.stats[2].quality, "no_negatives");
  EXPECT_DOUBLE_EQ(buttons.stats[2].threshold, 0.001);

  ASSERT_EQ(status.lines.size(), 4u);
  EXPECT_EQ(status.lines[0], "[calibration] collecting logits: 3 batches (~24 samples).");
  EXPECT_TRUE(status.lines[1].rfind("[calibration] buttons/fire: threshold=", 0) == 0) << status.lines[1];
  EXPECT_EQ(status.lines[2],
            "[calibration] buttons/Key 2: threshold=1.000, precision=1.000, recall=1.000, pred_rate=0.000, "
            "quality=no_positives");
  EXPECT_EQ(status.lines[3],
            "[calibration] buttons/crouch: threshold=0.001, precision=1.000, recall=1.000, pred_rate=1.000, "
            "quality=no_negatives");
  EXPECT_EQ(printed.find("[calibration]"), std::string::npos) << "calibration lines go to the callback only";
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(CalibrationTest, LeavesTheModelInTheModeItFoundIt) {
  for (const bool training : {true, false}) {
    model_->train(training);
    calibrate_binary_thresholds(model_, config_, c10::Device(c10::kCPU));
    EXPECT_EQ(model_->is_training(), training);
  }
}

TEST_F(CalibrationTest, ThresholdsLandInTheConfigurationOnlyWhenCalibrationIsOn) {
  const Json raw = {{"model_version", "v1"}, {"inference", {{"keep", 1}, {"binary_thresholds", {{"old", {0.5}}}}}}};

  const Json calibrated = maybe_apply_binary_threshold_calibration(raw, model_, config_, c10::Device(c10::kCPU));
  const Json& inference = calibrated.at("inference");
  EXPECT_EQ(inference.at("keep"), 1);
  EXPECT_FALSE(inference.at("binary_thresholds").contains("old"));
  ASSERT_EQ(inference.at("binary_thresholds").at("buttons").size(), 3u);
  EXPECT_EQ(inference.at("binary_thresholds").at("buttons")[1], 1.0);
  EXPECT_EQ(inference.at("binary_thresholds").at("buttons")[2], 0.001);
  const Json& stats = inference.at("binary_threshold_stats").at("buttons");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].at("name"), "fire");
  EXPECT_EQ(stats[1].at("name"), "Key 2");
  EXPECT_EQ(stats[2].at("quality"), "no_negatives");
  EXPECT_FALSE(inference.at("binary_thresholds").contains("aim"));

  // Off: nothing runs (the datasets are not even read) and the object comes back as it was.
  TrainingConfig off = config_;
  off.training.calibrate_binary_thresholds = false;
  off.data.dataset_dirs = {root_ / "missing"};
  EXPECT_EQ(maybe_apply_binary_threshold_calibration(raw, model_, off, c10::Device(c10::kCPU)), raw);
}

TEST_F(CalibrationTest, WithoutBinarySectionsNothingIsCalibrated) {
  TrainingConfig analog_only = config_;
  analog_only.keybinds = {list_[1]};
  analog_only.data.dataset_dirs = {root_ / "missing"};  // never opened
  EXPECT_TRUE(calibrate_binary_thresholds(model_, analog_only, c10::Device(c10::kCPU)).sections.empty());
}

TEST(CalibrationBatchCount, TakesAtMost50000SamplesAndAtLeastOneBatch) {
  struct Case {
    std::int64_t available, batch, expected;
  };
  for (const Case& c : {Case{10, 16, 10}, Case{10000, 16, 3125}, Case{10000, 0, 10000}, Case{9, 100000, 1},
                        Case{0, 16, 0}}) {
    EXPECT_EQ(calibration_batch_count(c.available, c.batch), c.expected)
        << c.available << " batches of " << c.batch;
  }
}

TEST_F(CalibrationTest, CalibrationLoaderServesEveryItemShuffledAndUnweighted) {
  std::vector<Frame> frames = toggling_frames(21);
  frames[5].weight = 4.0;  // weights that would make the training loader sample by weight
  const fs::path weighted = write_dataset(root_ / "w", frames);
  build_shards(weighted, list_);
  TrainingConfig config = tiny_config({weighted}, list_);
  config.training.validation_fraction = 0.5;
  const auto loader = build_calibration_loader(config);
  EXPECT_EQ(loader->num_items(), 20u);
  EXPECT_EQ(loader->mode(), SamplingMode::shuffle);
  EXPECT_EQ(build_loader(config)->mode(), SamplingMode::weighted);
}

}  // namespace
}  // namespace ldv::models::v1
