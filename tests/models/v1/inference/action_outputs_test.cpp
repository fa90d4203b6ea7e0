// One frame's network outputs -> the action token the executor plays, and the logged scores.
#include "models/v1/inference/action_outputs.h"

#include <ATen/ATen.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::models::v1 {
namespace {

// A [1, n] (or [1] for n == 1 with `scalar`) tensor, the shape forward_last_step gives per frame.
at::Tensor frame(std::vector<double> values, at::ScalarType dtype = at::kDouble) {
  const auto n = static_cast<std::int64_t>(values.size());
  return at::tensor(values, at::TensorOptions().dtype(at::kDouble)).to(dtype).reshape({1, n});
}
at::Tensor scalar_frame(double value) { return at::tensor(std::vector<double>{value}, at::kDouble); }

SectionOutputs binary(std::vector<double> logits) {
  SectionOutputs out;
  out.kind = HeadKind::binary;
  out.logits = frame(std::move(logits));
  return out;
}

SectionOutputs analog(HeadKind kind, double move_logit, double x, double y) {
  SectionOutputs out;
  out.kind = kind;
  out.move_logit = scalar_frame(move_logit);
  out.delta = frame({x, y});
  return out;
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const ValueError& error) {
    return error.what();
  }
}

class ActionOutputsTest : public ::testing::Test {
 protected:
  // Head order differs from keybind order on purpose: binary heads come first.
  PolicyOutputs outputs(SectionOutputs move, SectionOutputs jump, SectionOutputs look, SectionOutputs stick) {
    PolicyOutputs out;
    out.sections = {{"Move", std::move(move)}, {"Jump", std::move(jump)},
                    {"Look", std::move(look)}, {"Stick", std::move(stick)}};
    return out;
  }
  PolicyOutputs idle_outputs() {
    return outputs(binary({-5.0, -5.0}), binary({-5.0}), analog(HeadKind::mouse, -9.0, 0.0, 0.0),
                   analog(HeadKind::stick, -9.0, 0.0, 0.0));
  }

  recorder::KeybindList keybinds = test::sample_keybinds();
};

TEST_F(ActionOutputsTest, TokenHasOneMemberPerSectionInKeybindOrder) {
  recorder::KeybindList reordered = {keybinds[2], keybinds[0], keybinds[3], keybinds[1]};
  const Json token = outputs_to_action_token(idle_outputs(), reordered);
  EXPECT_EQ(to_compact_json(token),
            R"({"Look": {"dx": 0, "dy": 0}, "Move": [0, 0], "Stick": {"stick_x": 0.0, "stick_y": 0.0}, "Jump": [0]})");
}

TEST_F(ActionOutputsTest, BinaryKeysFollowTheirOwnThresholdElseTheCallsThreshold) {
  struct Case {
    const char* label;
    std::vector<double> logits;
    BinaryThresholds thresholds;
    double threshold;
    std::vector<int> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double logit_of_07 = std::log(0.7 / (1.0 - 0.7));
  const Case cases[] = {
      {"1.0 never presses, 0.0 always does", {50.0, -50.0}, {{"Move", {1.0, 0.0}}}, 0.5, {0, 1}},
      {"a logit equal to the threshold's presses", {0.0, logit_of_07}, {{"Move", {0.5, 0.7}}}, 0.5, {1, 1}},
      {"just below does not", {-1e-9, logit_of_07 - 1e-9}, {{"Move", {0.5, 0.7}}}, 0.5, {0, 0}},
      {"per-key threshold beats the call's", {0.1, 0.1}, {{"Move", {0.6, 0.4}}}, 0.9, {0, 1}},
      {"missing entries use the call's", {0.1, 0.1}, {{"Move", {0.4}}}, 0.9, {1, 0}},
      {"a NaN entry uses the call's", {0.1, 0.1}, {{"Move", {nan, 0.4}}}, 0.9, {0, 1}},
      {"out-of-range entries are clamped", {30.0, -30.0}, {{"Move", {1.7, -3.0}}}, 0.5, {0, 1}},
      {"no thresholds at all", {0.1, -0.1}, {}, 0.5, {1, 0}},
      {"a NaN call threshold means 0.5", {0.1, -0.1}, {}, nan, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyOutputs out = idle_outputs();
    out.sections[0].second = binary(c.logits);
    const Json token = outputs_to_action_token(out, keybinds, c.threshold, c.thresholds);
    EXPECT_EQ(token.at("Move").get<std::vector<int>>(), c.expected);
  }
  // Thresholds given as a document: an entry that is not a number falls back to the call's.
  PolicyOutputs out = idle_outputs();
  out.sections[0].second = binary({0.1, 0.1});
  const Json document = parse_json(R"({"Move": ["abc", 0.4], "Jump": 0.0})");
  EXPECT_EQ(outputs_to_action_token(out, keybinds, 0.9, document, 400.0, 400.0).at("Move"), Json({0, 1}));
  out.sections[1].second = binary({-1.0});
  EXPECT_EQ(outputs_to_action_token(out, keybinds, 0.9, document, 400.0, 400.0).at("Jump"), Json({0}));
}

TEST_F(ActionOutputsTest, MouseDeltaBecomesPixelsWhenTheMoveHeadSaysMove) {
  struct Case {
    const char* label;
    double move_logit;
    double x, y;
    MouseNormScales scales;
    int dx, dy;
  };
  const Case cases[] = {
      {"move probability equal to the threshold moves", 0.0, 0.5, -0.25, {}, 200, -100},
      {"just below the threshold stays", -1e-6, 0.5, -0.25, {}, 0, 0},
      {"half a pixel rounds to even", 3.0, 0.00125, 0.0, {}, 0, 0},
      {"one and a half pixels round to even", 3.0, 0.00375, 0.0, {}, 2, 0},
      {"scales per axis", 3.0, 0.5, 0.5, {1000.0, 200.0}, 500, 100},
      {"delta clamped to [-1, 1]", 3.0, 1.5, -2.0, {}, 400, -400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyOutputs out = idle_outputs();
    out.sections[2].second = analog(HeadKind::mouse, c.move_logit, c.x, c.y);
    const Json token = outputs_to_action_token(out, keybinds, 0.5, {}, c.scales);
    EXPECT_EQ(token.at("Look"), Json({{"dx", c.dx}, {"dy", c.dy}}));
  }
  // The move decision ignores per-key thresholds and follows the call's threshold only.
  PolicyOutputs out = idle_outputs();
  out.sections[2].second = analog(HeadKind::mouse, 0.0, 0.5, 0.0);
  EXPECT_EQ(outputs_to_action_token(out, keybinds, 0.6, {{"Look", {0.0}}}).at("Look"), Json({{"dx", 0}, {"dy", 0}}));
  EXPECT_EQ(outputs_to_action_token(out, keybinds, 0.4).at("Look"), Json({{"dx", 200}, {"dy", 0}}));
}

TEST_F(ActionOutputsTest, StickValuesAreClampedAndRoundedToSixDecimals) {
  PolicyOutputs out = idle_outputs();
  out.sections[3].second = analog(HeadKind::stick, 2.0, 0.1234567, -1.5);
  EXPECT_EQ(outputs_to_action_token(out, keybinds).at("Stick"), Json({{"stick_x", 0.123457}, {"stick_y", -1.0}}));

  // Single-precision outputs, as the network gives them, round the same way.
  out.sections[3].second.delta = frame({0.1234567, 0.0}, at::kFloat);
  EXPECT_EQ(outputs_to_action_token(out, keybinds).at("Stick"), Json({{"stick_x", 0.123457}, {"stick_y", 0.0}}));

  out.sections[3].second.move_logit = scalar_frame(-2.0);
  const Json stopped = outputs_to_action_token(out, keybinds).at("Stick");
  EXPECT_EQ(to_compact_json(stopped), R"({"stick_x": 0.0, "stick_y": 0.0})");
}

TEST_F(ActionOutputsTest, MalformedOutputsAreRefusedWithTheSectionNamed) {
  PolicyOutputs missing = idle_outputs();
  missing.sections.pop_back();
  PolicyOutputs mouse_without_delta = idle_outputs();
  mouse_without_delta.sections[2].second.delta = at::Tensor();
  PolicyOutputs stick_without_delta = idle_outputs();
  stick_without_delta.sections[3].second.delta = at::Tensor();
  PolicyOutputs binary_without_logits = idle_outputs();
  binary_without_logits.sections[0].second = analog(HeadKind::mouse, 0.0, 0.0, 0.0);

  struct Case {
    const PolicyOutputs* outputs;
    std::string token_error;
    std::string scores_error;
  };
  const Case cases[] = {
      {&missing, "Model output is missing section 'Stick'.", "Model output is missing section 'Stick'."},
      {&mouse_without_delta, "Mouse section 'Look' must output normalized delta regression.",
       "Mouse section 'Look' must output normalized delta regression."},
      {&stick_without_delta, "Stick section 'Stick' must output stick delta regression.",
       "Stick section 'Stick' must output stick delta regression."},
      {&binary_without_logits, "Unsupported analog section layout for 'Move'.",
       "Unsupported output layout for section 'Move'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { outputs_to_action_token(*c.outputs, keybinds); }), c.token_error);
    EXPECT_EQ(error_of([&] { outputs_to_prediction_scores(*c.outputs, keybinds); }), c.scores_error);
  }
}

TEST_F(ActionOutputsTest, ScoresShowLogitsProbabilitiesAndDeltasPerSection) {
  PolicyOutputs out = outputs(binary({0.0, 2.0}), binary({-1.0}), analog(HeadKind::mouse, 0.0, 0.5, -1.25),
                              analog(HeadKind::stick, -2.0, 0.1234567, 0.25));
  const Json scores = outputs_to_prediction_scores(out, keybinds, {400.0, 200.0});
  const Json expected = parse_json(R"({
    "Move": [{"name": "W", "logit": 0.0, "prob": 0.5}, {"name": "A", "logit": 2.0, "prob": 0.880797}],
    "Jump": [{"name": "Jump", "logit": -1.0, "prob": 0.268941}],
    "Look": {"delta": {"nx": 0.5, "ny": -1.0, "dx": 200, "dy": -200}, "move": {"logit": 0.0, "prob": 0.5}},
    "Stick": {"delta": {"stick_x": 0.123457, "stick_y": 0.25}, "move": {"logit": -2.0, "prob": 0.119203}}
  })");
  EXPECT_EQ(scores, expected);

  // Without a move head there is no "move" member, and the delta is still reported.
  out.sections[2].second.move_logit = at::Tensor();
  EXPECT_FALSE(outputs_to_prediction_scores(out, keybinds).at("Look").contains("move"));
  EXPECT_EQ(outputs_to_action_token(out, keybinds).at("Look"), Json({{"dx", 200}, {"dy", -400}}))
      << "no move head: always moving";
}

}  // namespace
}  // namespace ldv::models::v1
