// The press-to-toggle interface tracker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "recorder/ui_state_tracker.h"
#include "tests/recorder/action_codec_test_support.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using namespace testing;
using input::RawInputEvent;

KeybindList toggle_keybinds() {
  KeyBinding menu = keyboard_key("Menu", XK_ESCAPE);
  menu.ui_toggle = true;
  KeyBinding map = mouse_key("Map", "middle");
  map.ui_toggle = true;
  KeyBinding pause = pad_key("Pause", 7);
  pause.ui_toggle = true;
  return {section("Move", {keyboard_key("W", XK_W)}), section("UI", {menu, map, pause})};
}

TEST(UIStateTracker, TogglesOncePerPress) {
  UIStateTracker tracker(toggle_keybinds());
  EXPECT_TRUE(tracker.has_toggles());
  RawInputEvent no_vk = key_down(XK_ESCAPE);
  no_vk.vk.reset();
  RawInputEvent no_index = pad_down(7);
  no_index.gamepad_button.reset();
  struct Frame {
    std::vector<RawInputEvent> events;
    bool expected;
  };
  const std::vector<Frame> frames = {
      {{key_down(XK_W), key_up(XK_W)}, false},
      {{key_down(XK_ESCAPE)}, true},
      {{key_down(XK_ESCAPE), key_down(XK_ESCAPE)}, true},  // repeats of a held key
      {{key_up(XK_ESCAPE)}, true},
      {{key_down(XK_ESCAPE), key_up(XK_ESCAPE), key_down(XK_ESCAPE)}, true},  // two presses
      {{key_up(XK_ESCAPE), mouse_down("middle")}, false},
      {{mouse_down("middle"), mouse_up("middle"), mouse_down("left")}, false},
      {{mouse_down("middle")}, true},
      {{pad_down(7), pad_down(7)}, false},
      {{pad_up(7), pad_down(6), no_vk, no_index}, false},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(tracker.update(frames[i].events), frames[i].expected) << "frame " << i + 1;
    EXPECT_EQ(tracker.ui_active(), frames[i].expected);
  }
}

TEST(UIStateTracker, FollowsExecutedActions) {
  UIStateTracker tracker(toggle_keybinds(), true);
  EXPECT_TRUE(tracker.ui_active());
  struct Step {
    std::string action;
    bool expected;
  };
  const std::vector<Step> steps = {
      {R"({"kind": "key_down", "key": {"vk": 65307, "label": "Key.esc"}})", false},
      {R"({"kind": "key_down", "key": 65307})", false},
      {R"({"kind": "key_up", "key": {"vk": 65307}})", false},
      {R"({"kind": "key_down", "key": "vk=65307"})", true},
      {R"({"kind": "mouse_down", "button": "middle"})", false},
      {R"({"kind": "mouse_up", "button": "middle"})", false},
      {R"({"kind": "gamepad_button_down", "button": 7})", true},
      {R"({"kind": "gamepad_button_down", "button": "7"})", true},
      {R"({"kind": "mouse_move", "dx": 3, "dy": 0})", true},
      {R"({"kind": "key_down", "key": "not a key"})", true},
      {R"({"kind": "key_down"})", true},
  };
  for (const Step& step : steps) EXPECT_EQ(tracker.apply_executed_action(parse_json(step.action)), step.expected) << step.action;
}

TEST(UIStateTracker, ResetForgetsHeldKeys) {
  UIStateTracker tracker(toggle_keybinds());
  EXPECT_TRUE(tracker.update({key_down(XK_ESCAPE)}));
  tracker.reset(true);
  EXPECT_TRUE(tracker.ui_active());
  // The key is no longer known as held, so the next key-down is a new press.
  EXPECT_FALSE(tracker.update({key_down(XK_ESCAPE)}));
  tracker.reset();
  EXPECT_FALSE(tracker.ui_active());
}

TEST(UIStateTracker, WithoutToggleKeys) {
  UIStateTracker tracker({section("Move", {keyboard_key("W", XK_W), mouse_key("Fire", "left")})});
  EXPECT_FALSE(tracker.has_toggles());
  EXPECT_FALSE(tracker.update({key_down(XK_W), mouse_down("left")}));
}

}  // namespace
}  // namespace ldv::recorder
