// Per-key thresholds a checkpoint carries, and the mouse scales a saved model was trained with.
#include "models/v1/inference/thresholds.h"

#include <limits>

#include <gtest/gtest.h>

#include "models/v1/inference/mouse_scales.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::models::v1 {
namespace {

using Values = std::vector<double>;

TEST(NormalizeBinaryThresholds, GivesOneSanitisedValuePerKeyOfEveryBinarySection) {
  const recorder::KeybindList keybinds = test::sample_keybinds();
  struct Case {
    const char* label;
    const char* raw;
    Values move;
    Values jump;
  };
  const Case cases[] = {
      {"as calibrated", R"({"Move": [0.25, 0.75], "Jump": [0.1]})", {0.25, 0.75}, {0.1}},
      {"bounds kept", R"({"Move": [1.0, 0.0], "Jump": [1]})", {1.0, 0.0}, {1.0}},
      {"clamped", R"({"Move": [1.7, -0.2]})", {1.0, 0.0}, {0.5}},
      {"not numbers", R"({"Move": ["abc", null], "Jump": [true]})", {0.5, 0.5}, {0.5}},
      {"short list padded, extra ignored", R"({"Move": [0.3], "Jump": [0.2, 0.9, 0.9]})", {0.3, 0.5}, {0.2}},
      {"section value not a list", R"({"Move": {"W": 0.3}, "Jump": 0.2})", {0.5, 0.5}, {0.5}},
      {"not an object", R"([0.3, 0.3])", {0.5, 0.5}, {0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BinaryThresholds got = normalize_binary_thresholds(parse_json(c.raw), keybinds);
    EXPECT_EQ(got, (BinaryThresholds{{"Move", c.move}, {"Jump", c.jump}})) << "analog sections have no entry";
  }
  // Unknown sections are dropped; the fallback is the caller's.
  const BinaryThresholds custom = normalize_binary_thresholds(parse_json(R"({"Fire": [0.2]})"), keybinds, 0.8);
  EXPECT_EQ(custom, (BinaryThresholds{{"Move", {0.8, 0.8}}, {"Jump", {0.8}}}));
}

TEST(LoadBinaryThresholds, ACheckpointWithoutThresholdsGivesTheDefaultForEveryKey) {
  const recorder::KeybindList keybinds = test::sample_keybinds();
  const BinaryThresholds defaults{{"Move", {0.5, 0.5}}, {"Jump", {0.5}}};
  EXPECT_EQ(load_binary_thresholds(Json::object(), keybinds), defaults);
  EXPECT_EQ(load_binary_thresholds({{"inference", {{"device", "cpu"}}}}, keybinds), defaults);
  EXPECT_EQ(load_binary_thresholds({{"inference", "none"}}, keybinds), defaults);
  EXPECT_EQ(load_binary_thresholds(parse_json(R"({"inference": {"binary_thresholds": {"Jump": [0.35]}}})"), keybinds),
            (BinaryThresholds{{"Move", {0.5, 0.5}}, {"Jump", {0.35}}}));
}

class MouseScalesTest : public ::testing::Test {
 protected:
  void dataset(const std::string& name, const std::string& action_meta) {
    test::write_text_file(dir_.path() / "datasets" / name / "action_meta.json", action_meta);
  }
  MouseNormScales load(const Json& model) {
    Json config = {{"data", {{"dataset_dirs", dataset_dirs_}}}};
    if (!model.is_null()) config["model"] = model;
    return load_mouse_norm_scales(config, dir_.path());
  }

  test::InferenceTempDir dir_;
  Json dataset_dirs_ = Json::array();
};

TEST_F(MouseScalesTest, TheLargestRecordedScaleWinsWhenTheModelDoesNotNameBoth) {
  dataset("a", R"({"mouse_norm_abs_max_x": 800.0, "mouse_norm_abs_max_y": 300.0, "capture_backend": "x11"})");
  dataset("b", R"({"mouse_norm_abs_max_x": 500, "mouse_norm_abs_max_y": 1000.0})");
  dataset("broken", R"({"mouse_norm_abs_max_x": 5000)");
  dataset("list", R"([{"mouse_norm_abs_max_x": 5000}])");
  dataset("odd", R"({"mouse_norm_abs_max_x": -9000, "mouse_norm_abs_max_y": "9000"})");
  dataset_dirs_ = Json::array({"datasets/a", (dir_.path() / "datasets" / "b").string(), "datasets/broken",
                               "datasets/list", "datasets/odd", "datasets/missing", 7});

  EXPECT_EQ(load(nullptr), (MouseNormScales{800.0, 1000.0}));
  EXPECT_EQ(load({{"mouse_norm_abs_max_x", 600.0}}), (MouseNormScales{600.0, 1000.0})) << "one configured axis";
  EXPECT_EQ(load({{"mouse_norm_abs_max_y", -1.0}}), (MouseNormScales{800.0, 1000.0})) << "invalid configured axis";

  dataset_dirs_ = Json::array();
  EXPECT_EQ(load(nullptr), (MouseNormScales{400.0, 400.0}));
}

TEST_F(MouseScalesTest, AModelNamingBothScalesIsTakenAsIs) {
  dataset("a", R"({"mouse_norm_abs_max_x": 800.0, "mouse_norm_abs_max_y": 900.0})");
  dataset_dirs_ = Json::array({"datasets/a"});
  EXPECT_EQ(load({{"mouse_norm_abs_max_x", 250.0}, {"mouse_norm_abs_max_y", 300}}), (MouseNormScales{250.0, 300.0}));
  EXPECT_EQ(load({{"mouse_norm_abs_max_x", 0}, {"mouse_norm_abs_max_y", nullptr}}), (MouseNormScales{400.0, 400.0}))
      << "invalid values fall back to the default, not to the recordings";
}

TEST(MaxMouseDeltaPerFrame, OnlyAPositiveLimitClamps) {
  EXPECT_EQ(DEFAULT_MAX_MOUSE_DELTA_PER_FRAME, std::nullopt);
  EXPECT_EQ(normalize_max_mouse_delta_per_frame(25), 25);
  EXPECT_EQ(normalize_max_mouse_delta_per_frame(0), std::nullopt);
  EXPECT_EQ(normalize_max_mouse_delta_per_frame(-5), std::nullopt);
  EXPECT_EQ(normalize_max_mouse_delta_per_frame(std::nullopt), std::nullopt);
  EXPECT_EQ(sanitize_mouse_scale(-1.0), 400.0);
  EXPECT_EQ(sanitize_mouse_scale(std::numeric_limits<double>::infinity()), 400.0);
  EXPECT_EQ(sanitize_mouse_scale(650.0), 650.0);
}

}  // namespace
}  // namespace ldv::models::v1
