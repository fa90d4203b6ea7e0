// Decoding action tokens into planned input actions, state validation and key controls.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "recorder/action_codec.h"
#include "tests/recorder/action_codec_test_support.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using namespace testing;

KeybindList play_keybinds() {
  return {
      section("Move", {keyboard_key("W", XK_W, "w", "linux"), keyboard_key("A", XK_A)}),
      section("Look", {mouse_delta_key()}),
      section("Fire", {mouse_key("Shoot", "left"), pad_key("B", 1)}),
      section("Stick", {stick_key("S", "right")}),
  };
}

Json sample_with(const std::string& action_json) {
  return parse_json(R"({"frame_id": 7, "ts": 1.25, "image": "frames/000007.png", "action": )" + action_json + "}");
}

struct DecodeCase {
  std::string action;    // the token
  std::string expected;  // the planned actions, as a JSON array
};

class DecodeActions : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeActions, GiveMovesAndSticks) {
  const ActionCodec codec(play_keybinds(), 400.0, 400.0);
  const DecodedActionToken decoded = codec.decode_action_token(sample_with(GetParam().action));
  EXPECT_EQ(Json(decoded.actions), parse_json(GetParam().expected)) << to_compact_json(Json(decoded.actions));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, DecodeActions,
    ::testing::Values(
        DecodeCase{R"({})", "[]"},
        DecodeCase{R"({"Look": null, "Stick": null, "Move": null})", "[]"},
        DecodeCase{R"({"Look": {"dx": 2.5, "dy": 0}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 2, "dy": 0}])"},
        DecodeCase{R"({"Look": {"dx": 3.5, "dy": -2.5}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 4, "dy": -2}])"},
        DecodeCase{R"({"Look": {"dx": 0, "dy": 0}})", "[]"},
        DecodeCase{R"({"Look": {"dx": 0.4, "dy": -0.5}})", "[]"},
        DecodeCase{R"({"Look": {"dx_raw": 5, "dy_raw": -3, "nx": 1.0, "ny": 1.0}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 5, "dy": -3}])"},
        DecodeCase{R"({"Look": {"dx": 1, "dx_raw": 9, "dy_raw": 4}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 1, "dy": 4}])"},
        DecodeCase{R"({"Look": {"dy": "7"}})", R"([{"section_name": "Look", "kind": "mouse_move", "dx": 0, "dy": 7}])"},
        DecodeCase{R"({"Look": {"dx": 1, "angle": 3}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 1, "dy": 0}])"},
        DecodeCase{R"({"Look": {"nx": 0.5}})", R"([{"section_name": "Look", "kind": "mouse_move", "dx": 200, "dy": 0}])"},
        DecodeCase{R"({"Look": {"nx": 2.0, "ny": -0.00125}})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": 400, "dy": 0}])"},
        DecodeCase{R"({"Look": {"ny": 0.00375}})", R"([{"section_name": "Look", "kind": "mouse_move", "dx": 0, "dy": 2}])"},
        DecodeCase{R"({"Look": {"nx": 0.001}})", "[]"},
        DecodeCase{R"({"Look": {"other": 1}})", "[]"},
        DecodeCase{R"({"Stick": {"stick_x": 0, "stick_y": 0}})",
                   R"([{"section_name": "Stick", "kind": "gamepad_stick", "stick_role": "right", "x": 0.0, "y": 0.0}])"},
        DecodeCase{R"({"Stick": {"stick_x": 2, "x": 0.5}})",
                   R"([{"section_name": "Stick", "kind": "gamepad_stick", "stick_role": "right", "x": 1.0, "y": 0.0}])"},
        DecodeCase{R"({"Stick": {"x": 0.25, "y": -0.5}})",
                   R"([{"section_name": "Stick", "kind": "gamepad_stick", "stick_role": "right", "x": 0.25, "y": -0.5}])"},
        DecodeCase{R"({"Stick": {"stick_y": "abc", "stick_x": [1]}})",
                   R"([{"section_name": "Stick", "kind": "gamepad_stick", "stick_role": "right", "x": 0.0, "y": 0.0}])"},
        DecodeCase{R"({"Stick": {"speed": 1}})", "[]"},
        DecodeCase{R"({"Stick": {"x": -0.5}, "Look": {"dx": -1}, "Unknown": 5, "Move": [0, 1]})",
                   R"([{"section_name": "Look", "kind": "mouse_move", "dx": -1, "dy": 0},
                       {"section_name": "Stick", "kind": "gamepad_stick", "stick_role": "right", "x": -0.5, "y": 0.0}])"}));

TEST(DecodeActionToken, CopiesTheSampleFields) {
  const ActionCodec codec(play_keybinds());
  const DecodedActionToken decoded = codec.decode_action_token(sample_with("{}"), 1.0 / 30.0);
  EXPECT_EQ(decoded.frame_id, 7);
  EXPECT_EQ(decoded.ts, 1.25);
  EXPECT_EQ(decoded.image, "frames/000007.png");
  const DecodedActionToken bare = codec.decode_action_token(parse_json(R"({"action": {}})"));
  EXPECT_TRUE(bare.frame_id.is_null());
  EXPECT_TRUE(bare.ts.is_null());
  EXPECT_TRUE(bare.image.is_null());
}

TEST(DecodeActionToken, EncodedMotionDecodesToTheSameMotion) {
  ActionCodec codec(play_keybinds());
  for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{200, -30}, {-1000, 3}, {1, 0}}) {
    const Json token = codec.encode_action_token({mouse_move(dx, dy)});
    const auto actions = codec.decode_action_token(Json::object({{"action", token}})).actions;
    ASSERT_EQ(actions.size(), 2u);  // the move and the centred stick
    EXPECT_EQ(actions[0]["dx"], dx);
    EXPECT_EQ(actions[0]["dy"], dy);
  }
}

struct DecodeRejectCase {
  std::string sample;
  std::string message;
};

class DecodeRejects : public ::testing::TestWithParam<DecodeRejectCase> {};

TEST_P(DecodeRejects, WithTheCodecMessage) {
  const ActionCodec codec(play_keybinds());
  EXPECT_EQ(error_message([&] { codec.decode_action_token(parse_json(GetParam().sample)); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, DecodeRejects,
    ::testing::Values(
        DecodeRejectCase{"[]", "Expected a metadata item with an 'action' object."},
        DecodeRejectCase{R"({"frame_id": 1})", "Expected a metadata item with an 'action' object."},
        DecodeRejectCase{R"({"action": [1, 0]})", "Expected a metadata item with an 'action' object."},
        DecodeRejectCase{R"({"action": {"Look": [1, 2]}})", "Expected mouse delta object for section 'Look', got [1, 2]."},
        DecodeRejectCase{R"({"action": {"Look": {"angle": 1}}})",
                         "Legacy mouse motion tokens for section 'Look' are no longer supported. Use dx/dy, dx_raw/dy_raw, "
                         "or nx/ny mouse deltas."},
        DecodeRejectCase{R"({"action": {"Look": {"speed": 0.5}}})",
                         "Legacy mouse motion tokens for section 'Look' are no longer supported. Use dx/dy, dx_raw/dy_raw, "
                         "or nx/ny mouse deltas."},
        DecodeRejectCase{R"({"action": {"Look": {"dx": "abc"}}})", "dx must be a finite number, got 'abc'."},
        DecodeRejectCase{R"({"action": {"Look": {"dy_raw": null}}})", "dy_raw must be a finite number, got None."},
        DecodeRejectCase{R"({"action": {"Look": {"dx": 1e300}}})", "dx must be an integer, got 1e+300."},
        DecodeRejectCase{R"({"action": {"Stick": "left"}})", "Expected stick delta object for section 'Stick', got 'left'."},
        DecodeRejectCase{R"({"action": {"Stick": {"stick_angle": 90}}})",
                         "Legacy stick motion tokens for section 'Stick' are no longer supported. Use stick_x/stick_y "
                         "analog stick values."},
        DecodeRejectCase{R"({"action": {"Move": [1, 2]}})", "State values for section 'Move' must be 0 or 1, got 2."},
        DecodeRejectCase{R"({"action": {"Move": [1]}})", "Expected 2 state values for section 'Move', got 1."},
        DecodeRejectCase{R"({"action": {"Move": {"W": 1}}})", "Expected list state token for section 'Move', got {'W': 1}."},
        // State members are checked before later sections are decoded, in keybind order.
        DecodeRejectCase{R"({"action": {"Fire": [0], "Look": {"angle": 1}}})",
                         "Legacy mouse motion tokens for section 'Look' are no longer supported. Use dx/dy, dx_raw/dy_raw, "
                         "or nx/ny mouse deltas."},
        DecodeRejectCase{R"({"action": {"Fire": [0, "x"], "Stick": 1}})",
                         "State values for section 'Fire' must be 0 or 1, got 'x'."}));

TEST(NormalizeSectionState, ValidatesZerosAndOnes) {
  const ActionCodec codec(play_keybinds());
  struct Case {
    std::string value;
    std::vector<int> expected;
  };
  const std::vector<Case> accepted = {
      {"null", {0, 0}}, {"[1, 0]", {1, 0}}, {"[1.9, -0.5]", {1, 0}}, {"[true, false]", {1, 0}}, {R"(["1", " 0 "])", {1, 0}},
  };
  for (const Case& c : accepted) EXPECT_EQ(codec.normalize_section_state("Move", parse_json(c.value)), c.expected) << c.value;
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"[2.5, 0]", "State values for section 'Move' must be 0 or 1, got 2.5."},
      {"[-1, 0]", "State values for section 'Move' must be 0 or 1, got -1."},
      {"[null, 0]", "State values for section 'Move' must be 0 or 1, got None."},
      {"[0, 0, 0]", "Expected 2 state values for section 'Move', got 3."},
      {"1", "Expected list state token for section 'Move', got 1."},
  };
  for (const auto& [value, message] : rejected) {
    EXPECT_EQ(error_message([&] { codec.normalize_section_state("Move", parse_json(value)); }), message);
  }
  EXPECT_EQ(error_message([&] { codec.normalize_section_state("Look", Json()); }),
            "Section 'Look' cannot be decoded as a held key state.");
  EXPECT_THROW(codec.normalize_section_state("Nope", Json()), LookupError);
}

TEST(SectionControls, DecodeAndBuildTransitions) {
  const ActionCodec codec(play_keybinds());
  const DecodedControl w = codec.decode_section_control("Move", 0);
  EXPECT_EQ(w.device, KeyType::keyboard);
  EXPECT_EQ(w.key->vk(), XK_W);
  EXPECT_EQ(codec.decode_section_control("Fire", 0).button, "left");
  EXPECT_EQ(codec.decode_section_control("Fire", 1).gamepad_button, 1);

  struct Case {
    const char* section;
    std::int64_t index;
    bool press;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Move", 0, true, R"({"section_name": "Move", "kind": "key_down", "key": {"vk": 119, "label": "w", "platform": "linux"}})"},
      {"Move", 1, false, R"({"section_name": "Move", "kind": "key_up", "key": {"vk": 97}})"},
      {"Fire", 0, true, R"({"section_name": "Fire", "kind": "mouse_down", "button": "left"})"},
      {"Fire", 0, false, R"({"section_name": "Fire", "kind": "mouse_up", "button": "left"})"},
      {"Fire", 1, true, R"({"section_name": "Fire", "kind": "gamepad_button_down", "button": 1})"},
      {"Fire", 1, false, R"({"section_name": "Fire", "kind": "gamepad_button_up", "button": 1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec.build_state_transition_action(c.section, c.index, c.press), parse_json(c.expected)) << c.expected;
  }

  const std::vector<std::pair<std::function<void()>, std::string>> rejected = {
      {[&] { codec.decode_section_control("Look", 0); }, "Section 'Look' cannot decode discrete controls."},
      {[&] { codec.decode_section_control("Stick", 0); }, "Section 'Stick' cannot decode discrete controls."},
      {[&] { codec.decode_section_control("Move", 2); }, "Key index 2 is out of range for section 'Move'."},
      {[&] { codec.build_state_transition_action("Move", -1, true); }, "Key index -1 is out of range for section 'Move'."},
      {[&] { codec.decode_section_control("Nope", 0); }, "Unknown section name: 'Nope'"},
  };
  for (const auto& [action, message] : rejected) EXPECT_EQ(error_message(action), message);
}

TEST(ExecuteActions, HandsTheActionsOverUnchanged) {
  const ActionCodec codec(play_keybinds());
  const std::vector<PlannedInputAction> actions = {codec.build_state_transition_action("Move", 0, true),
                                                   codec.decode_action_token(sample_with(R"({"Look": {"dx": 3}})")).actions[0]};
  std::vector<PlannedInputAction> received;
  ActionCodec::execute_actions([&](const std::vector<PlannedInputAction>& given) { received = given; }, actions);
  EXPECT_EQ(received, actions);

  struct Library {
    std::vector<PlannedInputAction> applied;
    void apply_actions(const std::vector<PlannedInputAction>& given) { applied = given; }
  } library;
  ActionCodec::execute_actions(library, actions);
  EXPECT_EQ(library.applied, actions);
}

TEST(TapEventKeys, ReadTheFlag) {
  EXPECT_TRUE(is_tap_event_key(tap_key(keyboard_key("Space", XK_SPACE))));
  EXPECT_FALSE(is_tap_event_key(keyboard_key("W", XK_W)));
}

}  // namespace
}  // namespace ldv::recorder
