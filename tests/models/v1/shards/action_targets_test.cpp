// Normalising recorded action tokens into training targets: the accepted forms, their clamping and
// move flags, and the messages for malformed tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/errors.h"
#include "models/v1/training/shards/action_targets.h"

namespace ldv::models::v1 {
namespace {

struct MouseCase {
  const char* token;
  double nx, ny;
  bool move;
};

TEST(MouseRegressionTarget, FormsScalesAndMoveFlag) {
  const MouseCase cases[] = {
      {R"({"dx": 800, "dy": -200})", 1.0, -0.5, true},             // clamped at the scale
      {R"({"dx_raw": 100, "dx": 400})", 0.25, 0.0, true},          // raw form wins, missing axis is 0
      {R"({"nx": 0.3, "ny": 2.0})", 0.3, 1.0, true},               // already normalised, clamped
      {R"({"nx": 0.3, "move": false})", 0.0, 0.0, false},          // no move zeroes both axes
      {R"({"dx": 0, "dy": 0})", 0.0, 0.0, false},                  // still frame
      {R"({"dx": "abc", "dy": 40})", 0.0, 0.1, true},              // unreadable counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto t = normalize_mouse_regression_target("look", parse_json(c.token), 400.0, 400.0);
    EXPECT_NEAR(t.nx, c.nx, 1e-9);
    EXPECT_NEAR(t.ny, c.ny, 1e-9);
    EXPECT_EQ(t.move, c.move);
  }
}

TEST(StickRegressionTarget, FormsAndMoveFlag) {
  auto t = normalize_stick_regression_target("move", parse_json(R"({"x": 0.5})"));
  EXPECT_DOUBLE_EQ(t.x, 0.5);
  EXPECT_DOUBLE_EQ(t.y, 0.0);
  EXPECT_TRUE(t.move);
  t = normalize_stick_regression_target("move", parse_json(R"({"stick_x": -3, "stick_y": 0.25, "x": 1})"));
  EXPECT_DOUBLE_EQ(t.x, -1.0);
  EXPECT_DOUBLE_EQ(t.y, 0.25);
  t = normalize_stick_regression_target("move", parse_json(R"({"stick_x": 0.4, "move": 0})"));
  EXPECT_FALSE(t.move);
  EXPECT_DOUBLE_EQ(t.x, 0.0);
}

struct ErrorCase {
  bool stick;
  const char* token;
  const char* message;
};

TEST(RegressionTargets, RejectMalformedTokens) {
  const ErrorCase cases[] = {
      {false, "[1, 2]", "Expected mouse delta action for section 'look', got [1, 2]."},
      {false, R"({"angle": 1})",
       "Legacy mouse motion targets for section 'look' are no longer supported. Expected dx_raw/dy_raw, dx/dy, or "
       "nx/ny."},
      {false, R"({"move": true})", "Mouse delta action for section 'look' must contain dx_raw/dy_raw, dx/dy, or nx/ny."},
      {true, "3", "Expected stick delta action for section 'look', got 3."},
      {true, R"({"stick_speed": 1, "stick_x": 0})",
       "Legacy stick motion targets for section 'look' are no longer supported. Expected stick_x/stick_y."},
      {true, R"({"move": 1})", "Stick delta action for section 'look' must contain stick_x/stick_y."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    try {
      if (c.stick) {
        normalize_stick_regression_target("look", parse_json(c.token));
      } else {
        normalize_mouse_regression_target("look", parse_json(c.token));
      }
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

std::vector<recorder::SectionTargetSpec> three_sections() {
  return {{"keys", recorder::SectionKind::state, 2, true},
          {"look", recorder::SectionKind::mouse_delta, std::nullopt, true},
          {"stick", recorder::SectionKind::stick_delta, std::nullopt, false}};
}

TEST(BuildActionTargets, FillsEverySectionRowByRow) {
  const Json samples = parse_json(R"([
    {"action": {"keys": [1, 0], "look": {"dx": 200}, "stick": {"x": 0.5}}},
    {"action": {"keys": [0, true], "look": {"nx": -0.5, "move": false}, "stick": {"x": 0, "y": 0}}}
  ])");
  const std::vector<const Json*> rows = {&samples[0], &samples[1]};
  const auto out = build_action_targets(rows, three_sections(), {});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].state, (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(out[1].delta, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(out[1].move, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(out[2].delta, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(out[2].move, (std::vector<std::uint8_t>{1, 0}));
}

TEST(BuildActionTargets, NamesTheFaultySampleAndSection) {
  const struct {
    const char* sample;
    const char* message;
  } cases[] = {
      {"[1]", "Expected each metadata sample to be a dict, got list."},
      {R"({"action": 5})", "Expected action dict in sample 7, got 5."},
      {R"({"action": {"keys": [0, 0], "look": {"dx": 1}}})", "Action in sample 7 is missing section 'stick'."},
      {R"({"action": {"keys": "ab"}})", "Expected list action for section 'keys', got 'ab'."},
      {R"({"action": {"keys": [0]}})", "Expected 2 values for section 'keys', got 1."},
      {R"({"action": {"keys": [0, 2]}})", "State values for section 'keys' must be 0 or 1, got 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const Json sample = parse_json(c.sample);
    try {
      build_action_targets({&sample}, three_sections(), {}, 7);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ActionTokenMetadata, ReadsScalesAndRejectsBadOnes) {
  const auto dir = std::filesystem::temp_directory_path() / ("ldv_shards_meta_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_DOUBLE_EQ(load_action_token_metadata(dir).mouse_norm_abs_max_x, 400.0);
  std::ofstream(dir / "action_meta.json") << R"({"mouse_norm_abs_max_x": 800, "other": 1})";
  const auto meta = load_action_token_metadata(dir);
  EXPECT_DOUBLE_EQ(meta.mouse_norm_abs_max_x, 800.0);
  EXPECT_DOUBLE_EQ(meta.mouse_norm_abs_max_y, 400.0);
  std::ofstream(dir / "action_meta.json") << R"({"mouse_norm_abs_max_y": 0})";
  EXPECT_THROW(load_action_token_metadata(dir), ValueError);
  std::ofstream(dir / "action_meta.json") << "[]";
  EXPECT_THROW(load_action_token_metadata(dir), ValueError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ldv::models::v1
