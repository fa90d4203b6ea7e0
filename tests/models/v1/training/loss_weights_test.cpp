// Positive-class weights from the recorded targets: which frames count, how sample weights and the
// cap enter, the status lines and the cancellation points of the scan.
#include <gtest/gtest.h>

#include <stdexcept>

#include "models/v1/training/loop/loss_weights.h"
#include "tests/models/v1/training/trainer_test_support.h"

namespace ldv::models::v1 {
namespace {

using namespace trainer_test;

std::vector<float> values(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

class LossWeightsTest : public TempDirTest {};

TEST_F(LossWeightsTest, WeightsCountTargetFramesWithSquaredSampleWeightsAndTheCap) {
  // Targets are frames 1..6 (offset 1). Frame 0 is only ever observed: its press, motion and large
  // weight must not count. Frame 1 (weight 2) presses fire; frame 2 moves the mouse; jump is never
  // pressed and crouch always.
  std::vector<Frame> frames = {{{1, 0, 1}, 40, 5.0}, {{1, 0, 1}, 0, 2.0}, {{0, 0, 1}, 40, 1.0}, {{0, 0, 1}, 0, 1.0},
                               {{0, 0, 1}, 0, 1.0},  {{0, 0, 1}, 0, 1.0}, {{0, 0, 1}, 0, 1.0}};
  const fs::path dir = write_dataset(root_ / "d", frames);
  build_shards(dir);

  struct Case {
    bool balance;
    double cap;
    float fire, aim;
  };
  // With balance_samples the weight-2 frame counts 4 times: fire (9 - 4) / 4, aim 8 / 1.
  // Without it: fire (7 - 2) / 2, aim 6 / 1. A cap below 1 acts as 1.
  for (const Case& c : {Case{true, 10.0, 1.25f, 8.0f}, Case{false, 10.0, 2.5f, 6.0f}, Case{true, 4.0, 1.25f, 4.0f},
                        Case{false, 0.5, 1.0f, 1.0f}}) {
    SCOPED_TRACE("balance=" + std::to_string(c.balance) + " cap=" + std::to_string(c.cap));
    TrainingConfig config = tiny_config({dir});
    config.data.balance_samples = c.balance;
    config.training.binary_pos_weight_cap = c.cap;
    const LossWeights weights = build_loss_weights(config);

    ASSERT_EQ(weights.binary_pos_weight.size(), 1u);
    ASSERT_EQ(weights.analog_move_pos_weight.size(), 1u);
    const std::vector<float> buttons = values(weights.binary_pos_weight.at("buttons"));
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_FLOAT_EQ(buttons[0], c.fire);
    EXPECT_FLOAT_EQ(buttons[1], 1.0f);    // never pressed
    EXPECT_FLOAT_EQ(buttons[2], 0.001f);  // always pressed: 0 negatives, raised to the floor
    EXPECT_EQ(values(weights.analog_move_pos_weight.at("aim")), std::vector<float>{c.aim});
    EXPECT_EQ(weights.binary_pos_weight.at("buttons").scalar_type(), at::kFloat);
  }
}

TEST_F(LossWeightsTest, TotalsAddUpOverEveryDatasetIncludingTheValidationTail) {
  // Dataset a never presses jump; b presses it on frames 3 and 5, the last of which a validation
  // split would hold out. Together: 2 positives of 10 targets.
  std::vector<Frame> a(6), b(6);
  b[5].buttons = {0, 1, 0};
  b[3].buttons = {0, 1, 0};
  build_shards(write_dataset(root_ / "a", a));
  build_shards(write_dataset(root_ / "b", b));
  TrainingConfig config = tiny_config({root_ / "a", root_ / "b"});
  config.training.validation_fraction = 0.5;
  const LossWeights weights = build_loss_weights(config);
  EXPECT_FLOAT_EQ(values(weights.binary_pos_weight.at("buttons"))[1], 4.0f);
  EXPECT_FLOAT_EQ(values(weights.binary_pos_weight.at("buttons"))[0], 1.0f);
  EXPECT_FLOAT_EQ(values(weights.analog_move_pos_weight.at("aim"))[0], 1.0f);
}

TEST_F(LossWeightsTest, ReportsProgressPerDatasetAndCallsControlAtEveryReportAndEvery1024Targets) {
  // 1031 frames give 1030 targets: a line at 1, every 103rd and the last (11 lines), and an extra
  // control call at 1024.
  build_shards(write_dataset(root_ / "big", std::vector<Frame>(1031)));
  build_shards(write_dataset(root_ / "small", std::vector<Frame>(4)));
  const TrainingConfig config = tiny_config({root_ / "big", root_ / "small"});

  Lines status;
  std::vector<std::optional<bool>> control_calls;
  build_loss_weights(config, status.sink(), [&](std::optional<bool> safe) { control_calls.push_back(safe); });

  std::vector<std::string> expected = {"[loss-weights] scanning targets for class weights.",
                                       "[loss-weights] loading big (1/2).", "[loss-weights] big: 1/1030 targets scanned."};
  for (int c = 103; c <= 1030; c += 103) expected.push_back("[loss-weights] big: " + std::to_string(c) + "/1030 targets scanned.");
  expected.push_back("[loss-weights] loading small (2/2).");
  for (int c = 1; c <= 3; ++c) expected.push_back("[loss-weights] small: " + std::to_string(c) + "/3 targets scanned.");
  expected.push_back("[loss-weights] class weight scan complete.");
  EXPECT_EQ(status.lines, expected);

  EXPECT_EQ(control_calls.size(), 11u + 1u + 3u);
  for (const auto& safe : control_calls) EXPECT_FALSE(safe.has_value());

  // Whatever the control callback throws ends the scan unchanged.
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
  };
  int calls = 0;
  EXPECT_THROW(build_loss_weights(config, {}, [&](std::optional<bool>) { if (++calls == 2) throw Stop(); }), Stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ldv::models::v1
