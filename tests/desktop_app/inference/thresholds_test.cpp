// Threshold overrides of a saved model laid over its checkpoint's calibrated thresholds.
#include "desktop_app/inference/thresholds.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::inference {
namespace {

TEST(CoerceThreshold, NumbersAreClampedAndEverythingElseFallsBack) {
  struct Case {
    Json value;
    double fallback;
    double expected;
  };
  const Case cases[] = {
      {0.25, 0.5, 0.25},  {1.7, 0.5, 1.0},     {-3, 0.5, 0.0},   {Json("abc"), 0.3, 0.3},
      {Json("0.2"), 0.3, 0.3}, {nullptr, 0.5, 0.5}, {true, 0.4, 0.4}, {Json::array(), 2.0, 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_threshold(c.value, c.fallback), c.expected) << to_compact_json(c.value);
  EXPECT_EQ(coerce_threshold(std::numeric_limits<double>::quiet_NaN(), 0.7), 0.7);
  EXPECT_EQ(coerce_threshold(std::numeric_limits<double>::infinity()), 0.5);
}

TEST(CloneThresholds, KeepsArraySectionsWithCoercedValues) {
  const Json raw = parse_json(R"({"Move": [0.2, 3, "x"], "Jump": 0.4, "Fire": [], "Look": {"dx": 1}})");
  EXPECT_EQ(clone_thresholds(raw), (ThresholdMap{{"Move", {0.2, 1.0, 0.5}}, {"Fire", {}}}));
  EXPECT_TRUE(clone_thresholds(Json::array()).empty());
}

class MergeThresholdOverridesTest : public ::testing::Test {
 protected:
  ThresholdMap merge(const char* overrides) {
    return merge_threshold_overrides(keybinds, checkpoint, parse_json(overrides));
  }
  recorder::KeybindList keybinds = test::sample_keybinds();  // Move: 2 keys, Jump: 1 key, 2 analog
  ThresholdMap checkpoint{{"Move", {0.3, 0.7}}, {"Jump", {0.6}}};
};

TEST_F(MergeThresholdOverridesTest, ValidOverridesReplaceTheCheckpointValuesPerKey) {
  struct Case {
    const char* label;
    const char* overrides;
    std::vector<double> move;
    std::vector<double> jump;
  };
  const Case cases[] = {
      {"no overrides", "{}", {0.3, 0.7}, {0.6}},
      {"both sections", R"({"Move": [0.1, 0.9], "Jump": [0.05]})", {0.1, 0.9}, {0.05}},
      {"invalid value keeps the checkpoint's, 1.7 clamps", R"({"Move": ["abc", 1.7]})", {0.3, 1.0}, {0.6}},
      {"null keeps the checkpoint's", R"({"Move": [null, 0.2]})", {0.3, 0.2}, {0.6}},
      {"extra values ignored", R"({"Jump": [0.2, 0.9, 0.9]})", {0.3, 0.7}, {0.2}},
      {"short override changes only its positions", R"({"Move": [0.4]})", {0.4, 0.7}, {0.6}},
      {"section override not an array", R"({"Move": {"W": 0.1}, "Jump": 0.1})", {0.3, 0.7}, {0.6}},
      {"unknown and analog sections ignored", R"({"Fire": [0.1], "Look": [0.1]})", {0.3, 0.7}, {0.6}},
      {"overrides not an object", "[0.1, 0.1]", {0.3, 0.7}, {0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(merge(c.overrides), (ThresholdMap{{"Move", c.move}, {"Jump", c.jump}}));
  }
}

TEST_F(MergeThresholdOverridesTest, EverySectionEndsWithOneValuePerKey) {
  checkpoint = {{"Move", {0.3}}, {"Old", {0.9}}};
  const ThresholdMap merged = merge(R"({"Move": [0.2, 0.8]})");
  EXPECT_EQ(merged, (ThresholdMap{{"Move", {0.2, 0.8}}, {"Jump", {0.5}}, {"Old", {0.9}}}))
      << "missing positions and sections start at 0.5; sections of the checkpoint stay";
  checkpoint = {{"Move", {0.3, 0.7, 0.1}}};
  EXPECT_EQ(merge("{}").at("Move"), (std::vector<double>{0.3, 0.7})) << "one value per key";
}

TEST(SerializeInferenceThresholds, OneRoundedValuePerKeyOfEveryBinarySection) {
  const recorder::KeybindList keybinds = test::sample_keybinds();
  const ThresholdMap thresholds{{"Move", {0.1234567, std::numeric_limits<double>::quiet_NaN()}}, {"Look", {0.2}}};
  const Json written = serialize_inference_thresholds(keybinds, thresholds);
  EXPECT_EQ(to_compact_json(written), R"({"Move": [0.123457, 0.5], "Jump": [0.5]})");

  // What was written and read back merges to the same thresholds.
  const ThresholdMap tuned{{"Move", {0.25, 0.75}}, {"Jump", {0.125}}};
  EXPECT_EQ(merge_threshold_overrides(keybinds, ThresholdMap{}, serialize_inference_thresholds(keybinds, tuned)),
            tuned);
}

}  // namespace
}  // namespace ldv::inference
