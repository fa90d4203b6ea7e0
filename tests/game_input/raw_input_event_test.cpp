#include "game_input/raw_input_event.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace ldv::input {
namespace {

TEST(RawInputEvent, JsonFormCarriesTheKindsMembers) {
  struct Case {
    RawInputEvent event;
    const char* json;
  };
  RawInputEvent key;
  key.ts = 1.5;
  key.kind = "key_down";
  key.key = "w";
  key.vk = 0x77;
  RawInputEvent button;
  button.ts = 2.0;
  button.kind = RawEventKind::mouse_up;
  button.button = "left";
  button.x = 10;
  button.y = 20;
  RawInputEvent move;
  move.ts = 3.0;
  move.kind = RawEventKind::mouse_move;
  move.dx = -4;
  move.dy = 7;
  RawInputEvent axes;
  axes.ts = 4.0;
  axes.kind = RawEventKind::gamepad_axes;
  axes.device_index = 0;
  axes.values = {0.5, -1.0};
  RawInputEvent pad;
  pad.kind = RawEventKind::gamepad_button_down;
  pad.device_index = 1;
  pad.gamepad_button = 3;
  const Case cases[] = {
      {key, R"({"ts": 1.5, "kind": "key_down", "key": "w", "vk": 119})"},
      {button, R"({"ts": 2.0, "kind": "mouse_up", "button": "left", "x": 10, "y": 20})"},
      {move, R"({"ts": 3.0, "kind": "mouse_move", "dx": -4, "dy": 7})"},
      {axes, R"({"ts": 4.0, "kind": "gamepad_axes", "device_index": 0, "values": [0.5, -1.0]})"},
      {pad, R"({"kind": "gamepad_button_down", "button": 3, "device_index": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_compact_json(c.event.to_json()), c.json);
    // And back: the round trip keeps every member.
    EXPECT_EQ(to_compact_json(RawInputEvent::from_json(parse_json(c.json)).to_json()), c.json);
  }
}

TEST(RawInputEvent, KindIsOneByteAndReadsAsItsName) {
  static_assert(sizeof(RawEventKind) == 1);
  RawEventKind kind = "gamepad_button_up";
  EXPECT_EQ(kind, RawEventKind::gamepad_button_up);
  EXPECT_TRUE(kind == "gamepad_button_up");
  EXPECT_TRUE(kind == std::string("gamepad_button_up"));
  EXPECT_TRUE(kind == std::string_view("gamepad_button_up"));
  EXPECT_TRUE(std::string("gamepad_button_up") == kind);
  EXPECT_FALSE(kind == "gamepad_button_down");
  EXPECT_EQ(kind.name(), "gamepad_button_up");
  EXPECT_FALSE(RawEventKind::from_name("jump"));
  EXPECT_THROW(RawEventKind("jump"), ValueError);
  EXPECT_THROW(RawInputEvent::from_json(parse_json(R"({"kind": "key_down", "vk": "w"})")), TypeError);
}

}  // namespace
}  // namespace ldv::input
