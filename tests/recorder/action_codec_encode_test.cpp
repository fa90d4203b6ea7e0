// Encoding frames of raw input events into action tokens: held keys, taps, the first-match
// rule, mouse motion and stick snapshots.
#include <cmath>
#include <limits>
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
using input::RawInputEvent;

KeybindList game_keybinds() {
  KeyBinding only_x = stick_key("Right", "right", 0.0);
  only_x.axis_x = 4;  // without axis_y the stick's default axes apply
  KeyBinding alt = stick_key("Alt", "left", 0.0);
  alt.axis_x = 4;
  alt.axis_y = 5;
  return {
      section("Move", {keyboard_key("W", XK_W), keyboard_key("A", XK_A)}),
      section("Jump", {tap_key(keyboard_key("Space", XK_SPACE))}),
      section("Menu", {keyboard_key("W again", XK_W), keyboard_key("Esc", XK_ESCAPE)}),
      section("Fire", {mouse_key("Shoot", "left"), tap_key(mouse_key("Aim", "right"))}),
      section("Pad", {pad_key("A", 0), tap_key(pad_key("B", 1))}),
      section("Look", {mouse_delta_key()}),
      section("LeftStick", {stick_key("Left", "left")}),
      section("RightStick", {only_x}),
      section("AltStick", {alt}),
  };
}

struct Frame {
  std::vector<RawInputEvent> events;
  std::string expected;  // the state members to check, as a JSON object
};

void run_frames(ActionCodec& codec, const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Json token = codec.encode_action_token(frames[i].events);
    const Json expected = parse_json(frames[i].expected);
    for (const auto& [name, value] : expected.items()) {
      EXPECT_EQ(token[name], value) << "frame " << i + 1 << ", section " << name;
    }
  }
}

TEST(EncodeActionToken, HeldKeysAndTapsAcrossFrames) {
  ActionCodec codec(game_keybinds());
  run_frames(codec, {
      {{key_down(XK_W), key_down(XK_SPACE), key_up(XK_SPACE)}, R"({"Move": [1, 0], "Jump": [1], "Menu": [0, 0]})"},
      {{}, R"({"Move": [1, 0], "Jump": [0]})"},
      {{key_up(XK_W), key_down(XK_W)}, R"({"Move": [1, 0]})"},
      {{key_down(XK_SPACE)}, R"({"Jump": [1]})"},
      {{key_down(XK_SPACE)}, R"({"Jump": [0]})"},  // the system repeats a held key
      {{key_down(XK_SPACE), key_up(XK_SPACE), key_down(XK_SPACE)}, R"({"Jump": [1]})"},  // released and pressed again
      {{key_up(XK_SPACE)}, R"({"Jump": [0]})"},
      {{key_up(XK_W), key_down(XK_A), key_up(XK_A)}, R"({"Move": [0, 0]})"},  // a short non-tap press is not seen
      {{key_down(XK_ESCAPE)}, R"({"Menu": [0, 1], "Move": [0, 0]})"},
  });
}

TEST(EncodeActionToken, OnlyTheFirstBindingOfAKeyFollowsIt) {
  ActionCodec codec(game_keybinds());
  run_frames(codec, {
      {{key_down(XK_W)}, R"({"Move": [1, 0], "Menu": [0, 0]})"},
      {{key_up(XK_W), key_down(XK_W)}, R"({"Move": [1, 0], "Menu": [0, 0]})"},
  });
  EXPECT_EQ(codec.held_state("Menu"), (std::vector<int>{0, 0}));

  // Twice in one section: only the first slot moves.
  ActionCodec twice({{section("Keys", {keyboard_key("W", XK_W), tap_key(keyboard_key("W tap", XK_W))})}});
  EXPECT_EQ(twice.encode_action_token({key_down(XK_W)})["Keys"], Json::array({1, 0}));
}

TEST(EncodeActionToken, MouseButtonsAndGamepadButtons) {
  RawInputEvent no_vk = key_down(XK_W);
  no_vk.vk.reset();
  RawInputEvent no_button = pad_down(0);
  no_button.gamepad_button.reset();
  ActionCodec codec(game_keybinds());
  run_frames(codec, {
      {{mouse_down("left"), mouse_down("right"), pad_down(0), pad_down(1)}, R"({"Fire": [1, 1], "Pad": [1, 1]})"},
      {{mouse_down("right"), pad_down(1)}, R"({"Fire": [1, 0], "Pad": [1, 0]})"},
      {{mouse_up("left"), mouse_up("right"), pad_up(0), pad_up(1)}, R"({"Fire": [0, 0], "Pad": [0, 0]})"},
      {{mouse_down("middle"), mouse_down("Left"), pad_down(7), no_vk, no_button},
       R"({"Fire": [0, 0], "Pad": [0, 0], "Move": [0, 0]})"},
  });
}

TEST(EncodeActionToken, WholeTokenLayout) {
  ActionCodec codec(game_keybinds());
  const Json token = codec.encode_action_token({key_down(XK_W), mouse_move(120, -30), mouse_move(80, 0)});
  EXPECT_EQ(to_compact_json(token),
            R"({"Move": [1, 0], "Jump": [0], "Menu": [0, 0], "Fire": [0, 0], "Pad": [0, 0], )"
            R"("Look": {"dx_raw": 200, "dy_raw": -30, "nx": 0.5, "ny": -0.075}, )"
            R"("LeftStick": {"stick_x": 0.0, "stick_y": 0.0}, "RightStick": {"stick_x": 0.0, "stick_y": 0.0}, )"
            R"("AltStick": {"stick_x": 0.0, "stick_y": 0.0}})");
}

TEST(EncodeActionToken, MouseMotion) {
  const KeybindList two_mice = {section("Look", {mouse_delta_key()}), section("Aim", {mouse_delta_key()})};
  ActionCodec codec(two_mice);
  RawInputEvent no_dx = mouse_move(0, 5);
  no_dx.dx.reset();
  struct Case {
    std::vector<RawInputEvent> events;
    std::optional<std::pair<std::int64_t, std::int64_t>> delta;
    std::optional<double> scale_x;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{mouse_move(1000, -1000)}, {}, {}, R"({"dx_raw": 1000, "dy_raw": -1000, "nx": 1.0, "ny": -1.0})"},
      {{}, {}, {}, R"({"dx_raw": 0, "dy_raw": 0, "nx": 0.0, "ny": 0.0})"},
      {{mouse_move(100, 100)}, std::pair<std::int64_t, std::int64_t>{7, -3}, {}, R"({"dx_raw": 7, "dy_raw": -3, "nx": 0.0175, "ny": -0.0075})"},
      {{mouse_move(7, 0)}, {}, 128.0, R"({"dx_raw": 7, "dy_raw": 0, "nx": 0.054688, "ny": 0.0})"},
      {{mouse_move(1, 0)}, {}, 128.0, R"({"dx_raw": 1, "dy_raw": 0, "nx": 0.007812, "ny": 0.0})"},  // a tie: to even
      {{no_dx, mouse_move(3, 0)}, {}, {}, R"({"dx_raw": 3, "dy_raw": 5, "nx": 0.0075, "ny": 0.0125})"},
      {{mouse_move(1, 1)}, {}, 3.0, R"({"dx_raw": 1, "dy_raw": 1, "nx": 0.333333, "ny": 0.0025})"},
  };
  for (const Case& c : cases) {
    const Json token = codec.encode_action_token(c.events, c.delta, c.scale_x);
    EXPECT_EQ(token["Look"], parse_json(c.expected)) << c.expected;
    EXPECT_EQ(token["Aim"], token["Look"]);
  }
  // The per-call scale was for one frame only.
  EXPECT_EQ(codec.encode_action_token({mouse_move(7, 0)})["Look"]["nx"], 0.0175);
}

TEST(EncodeActionToken, StickSnapshots) {
  struct Case {
    std::vector<RawInputEvent> events;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"LeftStick": {"stick_x": 0.0, "stick_y": 0.0}, "AltStick": {"stick_x": 0.0, "stick_y": 0.0}})"},
      {{axes({0.56, 0.0, 0.3, -0.4, 0.6, 0.8})},
       R"({"LeftStick": {"stick_x": 0.5, "stick_y": 0.0}, "RightStick": {"stick_x": 0.3, "stick_y": -0.4},
           "AltStick": {"stick_x": 0.6, "stick_y": 0.8}})"},
      {{axes({1.0, 0.0}), axes({0.1, 0.05})},  // the last snapshot counts; inside the dead zone
       R"({"LeftStick": {"stick_x": 0.0, "stick_y": 0.0}, "RightStick": {"stick_x": 0.0, "stick_y": 0.0}})"},
      {{axes({1.0, 1.0})}, R"({"LeftStick": {"stick_x": 0.707107, "stick_y": 0.707107}})"},
      {{axes({-2.0, 0.5, 0.0, 0.0})},
       R"({"LeftStick": {"stick_x": -0.894427, "stick_y": 0.447214}, "AltStick": {"stick_x": 0.0, "stick_y": 0.0}})"},
  };
  ActionCodec codec(game_keybinds());
  for (const Case& c : cases) {
    const Json token = codec.encode_action_token(c.events);
    const Json expected = parse_json(c.expected);
    for (const auto& [name, value] : expected.items()) EXPECT_EQ(token[name], value) << c.expected << " " << name;
  }
  // A position is not carried over to a frame without a snapshot.
  codec.encode_action_token({axes({0.6, 0.8})});
  EXPECT_EQ(codec.encode_action_token({})["LeftStick"], parse_json(R"({"stick_x": 0.0, "stick_y": 0.0})"));
}

TEST(ActionCodecState, ResetClearsHeldKeysAndTapTimes) {
  ActionCodec codec(game_keybinds());
  codec.encode_action_token({key_down(XK_W), mouse_down("left")});
  codec.tap_fire_times()[{"Jump", 0}] = 12.5;
  EXPECT_EQ(codec.held_state("Move"), (std::vector<int>{1, 0}));
  codec.reset_state();
  EXPECT_EQ(codec.held_state("Move"), (std::vector<int>{0, 0}));
  EXPECT_EQ(codec.held_state("Fire"), (std::vector<int>{0, 0}));
  EXPECT_TRUE(codec.held_state("Look").empty());
  EXPECT_TRUE(codec.tap_fire_times().empty());
  EXPECT_EQ(codec.encode_action_token({})["Move"], Json::array({0, 0}));
  EXPECT_EQ(error_message([&] { codec.held_state("Nope"); }), "Unknown section name: 'Nope'");
  EXPECT_THROW(codec.held_state("Nope"), LookupError);
}

TEST(ActionCodecState, NoKeybindsGiveEmptyTokens) {
  ActionCodec none;
  EXPECT_EQ(none.encode_action_token({key_down(XK_W), mouse_move(3, 4)}), Json::object());
  ActionCodec empty(KeybindList{});
  EXPECT_TRUE(empty.keybinds().empty());
  EXPECT_EQ(empty.mouse_norm_abs_max_x(), 400.0);
  EXPECT_EQ(empty.mouse_norm_abs_max_y(), 400.0);
}

TEST(ActionCodecState, ScalesMustBePositiveAndFinite) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double INF = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_message([] { ActionCodec(std::nullopt, 0.0, 400.0); }), "mouse_norm_abs_max_x must be positive, got 0.0.");
  EXPECT_EQ(error_message([] { ActionCodec(std::nullopt, -3.5, 400.0); }), "mouse_norm_abs_max_x must be positive, got -3.5.");
  EXPECT_EQ(error_message([] { ActionCodec(std::nullopt, 400.0, NaN); }), "mouse_norm_abs_max_y must be positive, got nan.");
  EXPECT_EQ(error_message([] { ActionCodec(std::nullopt, INF, 400.0); }), "mouse_norm_abs_max_x must be positive, got inf.");

  ActionCodec codec({{section("Look", {mouse_delta_key()}), section("Move", {keyboard_key("W", XK_W)})}}, 200.0, 100.0);
  EXPECT_EQ(error_message([&] { codec.encode_action_token({key_down(XK_W)}, std::nullopt, std::nullopt, 0.0); }),
            "mouse_norm_abs_max_y must be positive, got 0.0.");
  EXPECT_EQ(codec.encode_action_token({mouse_move(50, 50)})["Look"], parse_json(R"({"dx_raw": 50, "dy_raw": 50, "nx": 0.25, "ny": 0.5})"));
}

}  // namespace
}  // namespace ldv::recorder
