// Atoms and signatures of action tokens, the configuration record, and visual fingerprints.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "recorder/dataset_quality/quality.h"
#include "recorder/image/image.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder::quality {
namespace {

using recorder::testing::error_message;
using recorder::testing::keyboard_key;
using recorder::testing::mouse_delta_key;
using recorder::testing::section;
using recorder::testing::stick_key;

KeybindList game_keybinds() {
  return {section("Move", {keyboard_key("W", 0x77), keyboard_key("A", 0x61)}),
          section("Look", {mouse_delta_key("Look")}),
          section("Stick", {stick_key("Left", "left")})};
}

std::vector<std::string> atoms_of(const char* token) {
  return analyze_action(parse_json(token), game_keybinds()).atoms;
}

TEST(QualityActionAnalysis, AtomsOfTokens) {
  struct Case {
    const char* token;
    std::vector<std::string> atoms;
  };
  const Case cases[] = {
      // Idle: nothing pressed, no motion, no stick member.
      {R"({"Move": [0, 0], "Look": {"dx_raw": 0, "dy_raw": 0}})", {}},
      {R"({"Move": [1, 0]})", {"state:Move:0"}},
      {R"({"Move": [1, 1]})", {"state:Move:0", "state:Move:1"}},
      // States read as integers: true and 1.0 count, 2 does not.
      {R"({"Move": [true, 2]})", {"state:Move:0"}},
      {R"({"Move": [1.0, "1"]})", {"state:Move:0", "state:Move:1"}},
      {R"({"Look": {"dx_raw": 30, "dy_raw": 40, "nx": 0.0, "ny": 0.0}})",
       {"mouse:Look:direction:2", "mouse:Look:magnitude:5", "mouse:Look:moved"}},
      {R"({"Look": {"dx_raw": -1, "dy_raw": 0}})",
       {"mouse:Look:direction:8", "mouse:Look:magnitude:0", "mouse:Look:moved"}},
      {R"({"Look": {"dx_raw": 0, "dy_raw": -1}})",
       {"mouse:Look:direction:12", "mouse:Look:magnitude:0", "mouse:Look:moved"}},
      // dx_raw/dy_raw win over dx/dy even when zero; a missing partner counts 0.
      {R"({"Look": {"dx_raw": 0, "dx": 50, "dy": 50}})", {}},
      {R"({"Look": {"dy_raw": 25}})", {"mouse:Look:direction:4", "mouse:Look:magnitude:2", "mouse:Look:moved"}},
      // Without raw members dx/dy, then nx/ny; non-finite or non-numeric values count 0.
      {R"({"Look": {"dx": -20, "dy": 0}})", {"mouse:Look:direction:8", "mouse:Look:magnitude:2", "mouse:Look:moved"}},
      {R"({"Look": {"nx": 0.5, "ny": "x"}})", {"mouse:Look:direction:0", "mouse:Look:magnitude:0", "mouse:Look:moved"}},
      {R"({"Stick": {"stick_x": 0.6, "stick_y": 0.8}})",
       {"stick:Stick:direction:2", "stick:Stick:magnitude:9", "stick:Stick:moved"}},
      {R"({"Stick": {"x": 0.0, "y": 0.35}})", {"stick:Stick:direction:4", "stick:Stick:magnitude:3", "stick:Stick:moved"}},
      {R"({"Stick": {"stick_x": 0, "stick_y": 0, "x": 1}})", {}},
      // Wrong shapes are skipped: a state section that is no array, analog sections that are no object.
      {R"({"Move": {"0": 1}, "Look": [1, 2], "Stick": 0.5})", {}},
      {R"({"Unknown": [1]})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(atoms_of(c.token), c.atoms) << c.token;
}

TEST(QualityActionAnalysis, SignatureJoinsSortedAtomsOrIsNoop) {
  const auto keybinds = game_keybinds();
  const auto idle = analyze_action(parse_json(R"({"Move": [0, 0]})"), keybinds);
  EXPECT_TRUE(idle.is_noop);
  EXPECT_EQ(idle.signature, "__noop__");
  EXPECT_TRUE(analyze_action(Json(), keybinds).is_noop);

  const auto one = analyze_action(parse_json(R"({"Move": [1, 0]})"), keybinds);
  const auto two = analyze_action(parse_json(R"({"Move": [1, 1], "Look": {"dx_raw": 30, "dy_raw": 40}})"), keybinds);
  EXPECT_FALSE(one.is_noop);
  EXPECT_EQ(one.signature, "state:Move:0");
  EXPECT_EQ(two.signature,
            "mouse:Look:direction:2|mouse:Look:magnitude:5|mouse:Look:moved|state:Move:0|state:Move:1");
  EXPECT_NE(one.signature, analyze_action(parse_json(R"({"Move": [1, 1]})"), keybinds).signature);
}

TEST(QualityActionAnalysis, SectorAndBucketSettingsBelowOneCountAsOne) {
  DatasetQualityConfig config;
  config.motion_direction_sectors = 0;
  config.motion_magnitude_bucket_size = -3;
  const auto info = analyze_action(parse_json(R"({"Look": {"dx_raw": -7, "dy_raw": -2},
                                                 "Stick": {"stick_x": -0.2, "stick_y": 0.1}})"),
                                   game_keybinds(), config);
  EXPECT_EQ(info.atoms, (std::vector<std::string>{"mouse:Look:direction:0", "mouse:Look:magnitude:7",
                                                  "mouse:Look:moved", "stick:Stick:direction:0",
                                                  "stick:Stick:magnitude:0", "stick:Stick:moved"}));
}

TEST(QualityActionAnalysis, DirectionSectorsStartRightAndTurnTowardDown) {
  EXPECT_EQ(motion_direction_sector(1, 0, 4), 0);
  EXPECT_EQ(motion_direction_sector(1, 1e-9, 4), 0);
  EXPECT_EQ(motion_direction_sector(0, 1, 4), 1);  // down on screen
  EXPECT_EQ(motion_direction_sector(-1, 0, 4), 2);
  EXPECT_EQ(motion_direction_sector(0, -1, 4), 3);
  EXPECT_EQ(motion_direction_sector(1, -1e-12, 4), 3);  // just above "right" wraps to the last sector
}

TEST(QualityActionAnalysis, StateElementThatIsNotAnIntegerIsInvalid) {
  for (const char* token : {R"({"Move": ["yes", 0]})", R"({"Move": [null]})", R"({"Move": [[1]]})"}) {
    EXPECT_THROW(analyze_action(parse_json(token), game_keybinds()), ValueError) << token;
  }
  EXPECT_EQ(error_message([] { analyze_action(parse_json(R"({"Move": [0, "on"]})"), game_keybinds()); }),
            "Invalid state value 'on' in section 'Move': expected an integer.");
}

TEST(QualityConfig, FromMappingTakesKnownFieldsAndIgnoresOthers) {
  EXPECT_EQ(DatasetQualityConfig::from_mapping(Json()), DatasetQualityConfig{});
  EXPECT_EQ(DatasetQualityConfig::from_mapping(Json::object()), DatasetQualityConfig{});
  const auto config = DatasetQualityConfig::from_mapping(
      parse_json(R"({"pre_roll_frames": 4, "active_max_fps": 0, "target_noop_fraction": 0.5, "colour": "red"})"));
  DatasetQualityConfig expected;
  expected.pre_roll_frames = 4;
  expected.active_max_fps = 0.0;
  expected.target_noop_fraction = 0.5;
  EXPECT_EQ(config, expected);
  EXPECT_THROW(DatasetQualityConfig::from_mapping(parse_json(R"({"policy_fps": "fast"})")), TypeError);
}

TEST(QualityConfig, ToJsonListsEveryFieldInOrder) {
  EXPECT_EQ(to_compact_json(DatasetQualityConfig{}.to_json()),
            "{\"policy_fps\": 10.0, \"target_noop_fraction\": 0.2, \"idle_anchor_interval_s\": 1.0, "
            "\"active_max_fps\": 10.0, \"pre_roll_frames\": 16, \"post_roll_frames\": 8, "
            "\"visual_change_threshold\": 0.08, \"max_sample_weight\": 8.0, \"motion_direction_sectors\": 16, "
            "\"motion_magnitude_bucket_size\": 10, \"active_weight_min\": 0.25, \"active_weight_max\": 6.0, "
            "\"noop_weight_min\": 0.05, \"noop_weight_max\": 1.0}");
}

TEST(QualityFingerprint, SixteenSquareGreyImageIsReadRowByRow) {
  std::vector<std::uint8_t> pixels(256);
  for (int i = 0; i < 256; ++i) pixels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const auto fingerprint = compute_visual_fingerprint(image::Image(16, 16, image::PixelMode::Gray, pixels));
  ASSERT_EQ(fingerprint.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_DOUBLE_EQ(fingerprint[static_cast<std::size_t>(i)], i / 255.0) << i;
}

TEST(QualityFingerprint, ColourIsConvertedToBt601Grey) {
  // Pure red, green and blue rows: luma 76, 150 and 29.
  image::Image rgb(16, 16, image::PixelMode::Rgb);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) rgb.pixel(x, y)[y % 3] = 255;
  }
  const auto fingerprint = compute_visual_fingerprint(rgb);
  EXPECT_DOUBLE_EQ(fingerprint[0], 76 / 255.0);
  EXPECT_DOUBLE_EQ(fingerprint[16], 150 / 255.0);
  EXPECT_DOUBLE_EQ(fingerprint[32], 29 / 255.0);
  EXPECT_DOUBLE_EQ(fingerprint[48 + 15], 76 / 255.0);
}

TEST(QualityFingerprint, LargeFrameShrinksToTheRequestedSize) {
  image::Image frame(224, 224, image::PixelMode::Rgb);
  for (int y = 0; y < 224; ++y) {
    for (int x = 0; x < 224; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      p[0] = p[1] = p[2] = x < 112 ? 0 : 255;  // left half black, right half white
    }
  }
  const auto fingerprint = compute_visual_fingerprint(frame);
  ASSERT_EQ(fingerprint.size(), 256u);
  for (int y = 0; y < 16; ++y) {
    EXPECT_DOUBLE_EQ(fingerprint[static_cast<std::size_t>(y * 16)], 0.0);
    EXPECT_DOUBLE_EQ(fingerprint[static_cast<std::size_t>(y * 16 + 15)], 1.0);
  }
  EXPECT_EQ(compute_visual_fingerprint(frame, 4).size(), 16u);
}

TEST(QualityFingerprint, DistanceIsMeanAbsoluteDifference) {
  EXPECT_DOUBLE_EQ(visual_distance(VisualFingerprint{0.0, 0.5, 1.0, 0.25}, VisualFingerprint{0.5, 0.5, 0.0, 0.25}),
                   0.375);
  EXPECT_EQ(visual_distance(std::nullopt, VisualFingerprint{1.0}), 0.0);
  EXPECT_EQ(visual_distance(VisualFingerprint{1.0}, std::nullopt), 0.0);
  EXPECT_EQ(visual_distance(VisualFingerprint{}, VisualFingerprint{}), 0.0);
  EXPECT_EQ(visual_distance(VisualFingerprint{1.0, 1.0}, VisualFingerprint{0.0}), 0.0);
}

}  // namespace
}  // namespace ldv::recorder::quality
