// The training objective on hand-made outputs: weighted cross-entropy, the last-step mask, deltas
// learned only while moving, section averaging, the batch metrics and the auxiliary terms.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>

#include "common/errors.h"
#include "models/v1/training/loop/losses.h"

namespace ldv::models::v1 {
namespace {

double value_of(const LogMap& log, const std::string& name) {
  for (const auto& [key, value] : log) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no " << name;
  return NAN;
}

double bce(double logit, double target, double pos_weight = 1.0) {
  const double p = 1.0 / (1.0 + std::exp(-logit));
  return -(pos_weight * target * std::log(p) + (1 - target) * std::log(1 - p));
}

SectionTargetTensors state_targets(const std::string& name, const at::Tensor& state) {
  SectionTargetTensors t;
  t.name = name;
  t.kind = recorder::SectionKind::state;
  t.state = state;
  return t;
}

SectionTargetTensors analog_targets(const std::string& name, const at::Tensor& nx, const at::Tensor& ny,
                                    const at::Tensor& move) {
  SectionTargetTensors t;
  t.name = name;
  t.kind = recorder::SectionKind::mouse_delta;
  t.nx = nx;
  t.ny = ny;
  t.move = move;
  return t;
}

TEST(LossMask, LastStepKeepsEachWindowsLastRealRowTimesItsWeight) {
  const at::Tensor mask = at::tensor({0, 1, 1, 1, 1, 0, 0, 0, 0}, at::kLong).reshape({3, 3});
  const at::Tensor weight = at::tensor({9.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f}).reshape({3, 3});
  const at::Tensor last = loss_mask(mask, weight, "last_step");
  EXPECT_TRUE(at::equal(last, at::tensor({0.f, 0.f, 3.f, 0.f, 5.f, 0.f, 0.f, 0.f, 0.f}).reshape({3, 3}))) << last;
  const at::Tensor all = loss_mask(mask, {}, "all_steps");
  EXPECT_TRUE(at::equal(all, mask.to(at::kFloat)));
  try {
    loss_mask(mask, {}, "every_step");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported loss_mode 'every_step'. Expected 'last_step' or 'all_steps'.");
  }
  EXPECT_DOUBLE_EQ(masked_mean(at::ones({2, 2}), at::zeros({2, 2})).item<double>(), 0.0);
}

TEST(ComputeLoss, WeighsPositivesMovesAndAveragesSections) {
  // One window of two real rows, all steps.
  PolicyOutputs outputs;
  SectionOutputs keys;
  keys.kind = HeadKind::binary;
  keys.logits = at::tensor({0.5f, -1.0f, 2.0f, 0.0f}).reshape({1, 2, 2});
  SectionOutputs mouse;
  mouse.kind = HeadKind::mouse;
  mouse.move_logit = at::tensor({1.0f, -2.0f}).reshape({1, 2});
  mouse.delta = at::tensor({0.5f, 0.0f, 0.9f, 0.9f}).reshape({1, 2, 2});
  outputs.sections = {{"Keys", keys}, {"Mouse", mouse}};
  const std::vector<SectionTargetTensors> targets = {
      state_targets("Keys", at::tensor({1.f, 0.f, 1.f, 1.f}).reshape({1, 2, 2})),
      analog_targets("Mouse", at::tensor({0.0f, -1.0f}).reshape({1, 2}), at::tensor({0.f, 0.f}).reshape({1, 2}),
                     at::tensor({1.f, 0.f}).reshape({1, 2}))};
  LossWeights weights;
  weights.binary_pos_weight["Keys"] = at::tensor({3.0f, 1.0f});
  weights.analog_move_pos_weight["Mouse"] = at::tensor({2.0f});
  const at::Tensor mask = at::ones({1, 2}, at::kLong);
  const LossResult result = compute_loss(outputs, targets, mask, {}, "all_steps", weights, 1.0);

  const double keys_loss = ((bce(0.5, 1, 3) + bce(-1, 0)) / 2 + (bce(2, 1, 3) + bce(0, 1)) / 2) / 2;
  // Move over both rows; the delta only on row 0 (moving): smooth L1 of (0.5, 0) vs (0, 0), beta 1.
  const double move_loss = (bce(1, 1, 2) + bce(-2, 0)) / 2;
  const double delta_loss = (0.5 * 0.25 + 0.0) / 2;
  EXPECT_NEAR(value_of(result.log, "Keys"), keys_loss, 1e-6);
  EXPECT_NEAR(value_of(result.log, "Mouse"), move_loss + delta_loss, 1e-6);
  EXPECT_NEAR(result.loss.item<double>(), (keys_loss + move_loss + delta_loss) / 2, 1e-6);
  EXPECT_EQ(result.log[0].first, "Keys");
  EXPECT_EQ(result.log[1].first, "Mouse");
  EXPECT_EQ(result.log[2].first, "metric/noop_rate");
  EXPECT_EQ(result.log.back().first, "metric/rare_recall");

  // A move logit with a trailing axis of 1 is the same; any other shape is refused.
  outputs.sections[1].second.move_logit = mouse.move_logit.unsqueeze(-1);
  EXPECT_NEAR(compute_loss(outputs, targets, mask, {}, "all_steps", weights, 1.0).loss.item<double>(),
              result.loss.item<double>(), 1e-7);
  outputs.sections[1].second.move_logit = at::zeros({1, 2, 3});
  try {
    compute_loss(outputs, targets, mask, {}, "all_steps", weights, 1.0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Expected move_logit with shape (1, 2) or (1, 2, 1), got (1, 2, 3).");
  }
  outputs.sections[1].second = SectionOutputs{};
  try {
    compute_loss(outputs, targets, mask, {}, "all_steps", weights, 1.0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported output layout for section 'Mouse'.");
  }
}

TEST(BatchMetrics, CountActiveStepsF1MovesAndRareRecall) {
  // Four selected steps of one window: keys (target, predicted) per step.
  PolicyOutputs outputs;
  SectionOutputs keys;
  keys.logits = at::tensor({3.f, -3.f, -3.f, 3.f}).reshape({1, 4, 1});  // predicted: on, off, off, on
  SectionOutputs stick;
  stick.kind = HeadKind::stick;
  stick.move_logit = at::tensor({-3.f, 3.f, -3.f, -3.f}).reshape({1, 4});  // predicted: -, move, -, -
  stick.delta = at::tensor({0.f, 0.f, 0.5f, 0.5f, 0.f, 0.f, 0.f, 0.f}).reshape({1, 4, 2});
  outputs.sections = {{"Keys", keys}, {"Stick", stick}};
  const std::vector<SectionTargetTensors> targets = {
      state_targets("Keys", at::tensor({1.f, 1.f, 0.f, 0.f}).reshape({1, 4, 1})),  // on, on, off, off
      analog_targets("Stick", at::zeros({1, 4}), at::tensor({0.f, 1.f, 0.f, 0.f}).reshape({1, 4}),
                     at::tensor({0.f, 1.f, 0.f, 0.f}).reshape({1, 4}))};  // moves at step 1 only
  const at::Tensor weight = at::tensor({1.f, 2.f, 1.f, 1.f}).reshape({1, 4});
  const LogMap log = compute_batch_metrics(outputs, targets, at::ones({1, 4}), weight);
  // Target-active: steps 0, 1; predicted-active: 0, 1, 3.
  EXPECT_DOUBLE_EQ(value_of(log, "metric/noop_rate"), 0.5);
  EXPECT_DOUBLE_EQ(value_of(log, "metric/active_recall"), 1.0);
  EXPECT_DOUBLE_EQ(value_of(log, "metric/binary_f1"), 2.0 / (2 + 1 + 1));  // TP 1, FP 1, FN 1
  EXPECT_DOUBLE_EQ(value_of(log, "metric/analog_active_acc"), 1.0);
  EXPECT_DOUBLE_EQ(value_of(log, "metric/analog_move_precision"), 1.0);
  EXPECT_DOUBLE_EQ(value_of(log, "metric/analog_move_recall"), 1.0);
  EXPECT_NEAR(value_of(log, "metric/analog_delta_mae_active"), (0.5 + 0.5) / 2, 1e-6);  // step 1: (0.5, 0.5) vs (0, 1)
  EXPECT_DOUBLE_EQ(value_of(log, "metric/rare_recall"), 1.0);
  EXPECT_TRUE(compute_batch_metrics(outputs, targets, at::zeros({1, 4}), weight).empty());
}

TEST(AuxiliaryLoss, NextFeatureOverRealTransitionsOnly) {
  AuxiliaryOutputs auxiliary;
  NextFeatureOutputs next;
  next.pred = at::zeros({1, 2, 2});
  next.target = at::tensor({1.f, 1.f, 5.f, 5.f}).reshape({1, 2, 2});
  auxiliary.next_feature = next;
  TrainingBatch batch;
  batch.attention_mask = at::tensor({0, 1, 1}, at::kLong).reshape({1, 3});  // transition 0->1 is not real
  batch.present_target_weight = at::ones({1, 3});
  const AuxiliaryLossResult result = compute_auxiliary_loss(auxiliary, batch, 0.5, 0.0, {}, 1.0);
  ASSERT_TRUE(result.ran);
  EXPECT_NEAR(value_of(result.log, "loss/next_feature"), 25.0, 1e-6);
  EXPECT_NEAR(result.total.item<double>(), 12.5, 1e-6);
  EXPECT_NEAR(value_of(result.log, "metric/next_feature_var_explained"), 0.0, 1e-6);
  EXPECT_FALSE(compute_auxiliary_loss(auxiliary, batch, 0.0, 0.0, {}, 1.0).ran);
}

}  // namespace
}  // namespace ldv::models::v1
