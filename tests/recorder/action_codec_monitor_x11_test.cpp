// The codec driven by the real input state monitor on a private Xvfb, the way recording uses
// it: keybinds loaded from a file and translated to this platform, input injected with XTest,
// and per frame the monitor's events up to the grab time encoded into one token.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/time.h"
#include "game_input/hook/x11_hook_layer.h"
#include "game_input/input_library.h"
#include "game_input/input_state_monitor.h"
#include "recorder/action_codec.h"
#include "recorder/keybinds_io.h"
#include "tests/game_input/xvfb_fixture.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using input::RawEventKind;
using input::RawInputEvent;
using ldv::testing::wait_until;

// As a project captured on Windows stores them: Windows key numbers with their labels.
KeybindList windows_keybinds() {
  using namespace testing;
  return {
      section("Move", {keyboard_key("Forward", 87, "w", "win32"), keyboard_key("Left", 65, "a", "win32")}),
      section("Jump", {tap_key(keyboard_key("Jump", 32, "Key.space", "win32"))}),
      section("Fire", {mouse_key("Shoot", "left"), tap_key(mouse_key("Aim", "right"))}),
      section("Look", {mouse_delta_key()}),
  };
}

class CodecWithMonitor : public ldv::testing::XvfbTest {
 protected:
  void SetUp() override {
    std::string reason;
    layer = input::create_x11_hook_layer(display(), reason);
    ASSERT_TRUE(layer) << reason;
    installed = std::make_unique<input::ScopedHookLayer>(layer);
    layer->set_pointer_position(640, 360);

    // The recording path: the file, then the copy translated to this platform.
    testing::TempDir dir;
    save_keybinds_json(dir.path() / "keybinds.json", windows_keybinds());
    auto [translated, unresolved] = normalize_keybinds_to_current_platform(load_keybinds_json(dir.path() / "keybinds.json"));
    ASSERT_TRUE(unresolved.empty());
    codec = std::make_unique<ActionCodec>(std::move(translated));
    monitor.start();
    monitor.reset_raw_events();
    codec->reset_state();
  }
  void TearDown() override {
    monitor.stop();
    installed.reset();
    layer.reset();
  }

  // Waits until the monitor has buffered an event that `wanted` accepts.
  void wait_for(const std::function<bool(const RawInputEvent&)>& wanted, const char* what) {
    ASSERT_TRUE(wait_until([&] {
      for (const RawInputEvent& event : monitor.get_raw_events()) {
        if (wanted(event)) return true;
      }
      return false;
    })) << "the monitor never saw " << what;
  }
  void wait_for_key(RawEventKind kind, std::int64_t vk) {
    wait_for([&](const RawInputEvent& e) { return e.kind == kind && e.vk == vk; }, "a key event");
  }
  void wait_for_button(RawEventKind kind, const std::string& button) {
    wait_for([&](const RawInputEvent& e) { return e.kind == kind && e.button == button; }, "a button event");
  }
  void wait_for_motion(int dx, int dy) {
    ASSERT_TRUE(wait_until([&] {
      int sx = 0;
      int sy = 0;
      for (const RawInputEvent& event : monitor.get_raw_events()) {
        if (event.kind != RawEventKind::mouse_move) continue;
        sx += event.dx.value_or(0);
        sy += event.dy.value_or(0);
      }
      return sx == dx && sy == dy;
    })) << "the monitor never summed the motion";
  }

  // One recorded frame: the events up to the grab time, encoded.
  Json frame() {
    const double grab_time = perf_counter();
    return codec->encode_action_token(monitor.consume_raw_events(grab_time));
  }

  void tap(std::int64_t keysym) {
    layer->press_key(input::HookKey::from_vk(keysym));
    layer->release_key(input::HookKey::from_vk(keysym));
  }

  std::shared_ptr<input::HookLayer> layer;
  std::unique_ptr<input::ScopedHookLayer> installed;
  input::ScopedPlatformTag linux_tag{"linux"};
  input::InputStateMonitor monitor;
  std::unique_ptr<ActionCodec> codec;
};

constexpr const char* IDLE_LOOK = R"({"dx_raw": 0, "dy_raw": 0, "nx": 0.0, "ny": 0.0})";

std::string token(const char* move, const char* jump, const char* fire, const char* look = IDLE_LOOK) {
  return std::string(R"({"Move": )") + move + R"(, "Jump": )" + jump + R"(, "Fire": )" + fire + R"(, "Look": )" + look + "}";
}

TEST_F(CodecWithMonitor, InjectedInputBecomesTheExpectedTokens) {
  using testing::XK_SPACE;
  using testing::XK_W;
  std::vector<std::string> tokens;

  layer->press_key(input::HookKey::from_vk(XK_W));
  wait_for_key(RawEventKind::key_down, XK_W);
  tokens.push_back(to_compact_json(frame()));

  tap(XK_SPACE);
  wait_for_key(RawEventKind::key_up, XK_SPACE);
  tokens.push_back(to_compact_json(frame()));

  layer->press_button("left");
  layer->move_pointer_by(30, -12);
  wait_for_button(RawEventKind::mouse_down, "left");
  wait_for_motion(30, -12);
  tokens.push_back(to_compact_json(frame()));

  layer->release_button("left");
  layer->click_button("right", 1);
  wait_for_button(RawEventKind::mouse_up, "right");
  tokens.push_back(to_compact_json(frame()));

  layer->release_key(input::HookKey::from_vk(XK_W));
  wait_for_key(RawEventKind::key_up, XK_W);
  tokens.push_back(to_compact_json(frame()));

  tokens.push_back(to_compact_json(frame()));

  const std::vector<std::string> expected = {
      token("[1, 0]", "[0]", "[0, 0]"),
      token("[1, 0]", "[1]", "[0, 0]"),
      token("[1, 0]", "[0]", "[1, 0]", R"({"dx_raw": 30, "dy_raw": -12, "nx": 0.075, "ny": -0.03})"),
      token("[1, 0]", "[0]", "[0, 1]"),
      token("[0, 0]", "[0]", "[0, 0]"),
      token("[0, 0]", "[0]", "[0, 0]"),
  };
  EXPECT_EQ(tokens, expected);
}

TEST_F(CodecWithMonitor, AHeldTapKeyMarksOnlyTheFrameOfItsPress) {
  // (The server's auto-repeat does not reach the monitor on Xvfb, and XTest drops presses of a
  // key that is down: repeated key-downs are covered by the codec's own tests.)
  using testing::XK_SPACE;
  const input::HookKey space = input::HookKey::from_vk(XK_SPACE);
  layer->press_key(space);
  wait_for_key(RawEventKind::key_down, XK_SPACE);
  std::vector<Json> jumps = {frame()["Jump"]};
  for (int held_frame = 0; held_frame < 3; ++held_frame) jumps.push_back(frame()["Jump"]);
  layer->release_key(space);
  wait_for_key(RawEventKind::key_up, XK_SPACE);
  jumps.push_back(frame()["Jump"]);
  tap(XK_SPACE);
  wait_for_key(RawEventKind::key_up, XK_SPACE);
  jumps.push_back(frame()["Jump"]);

  const std::vector<Json> expected = {{1}, {0}, {0}, {0}, {0}, {1}};
  EXPECT_EQ(Json(jumps), Json(expected));
}

TEST_F(CodecWithMonitor, ExecutedActionsAreRecordedBack) {
  // Live play's side: the codec's planned actions performed by the input library come back
  // through the monitor as the same token.
  input::InputLibrary::Options options;
  options.lazy_gamepad = false;
  input::InputLibrary library(std::move(options));
  std::vector<PlannedInputAction> actions = {codec->build_state_transition_action("Move", 0, true),
                                             codec->build_state_transition_action("Fire", 0, true)};
  for (const Json& move : codec->decode_action_token(parse_json(R"({"action": {"Look": {"nx": 0.0625, "ny": -0.025}}})")).actions) {
    actions.push_back(move);
  }
  ActionCodec::execute_actions(library, actions);
  wait_for_key(RawEventKind::key_down, testing::XK_W);
  wait_for_button(RawEventKind::mouse_down, "left");
  wait_for_motion(25, -10);
  EXPECT_EQ(to_compact_json(frame()),
            token("[1, 0]", "[0]", "[1, 0]", R"({"dx_raw": 25, "dy_raw": -10, "nx": 0.0625, "ny": -0.025})"));

  ActionCodec::execute_actions(library, {codec->build_state_transition_action("Move", 0, false),
                                         codec->build_state_transition_action("Fire", 0, false)});
  wait_for_button(RawEventKind::mouse_up, "left");
  wait_for_key(RawEventKind::key_up, testing::XK_W);
  EXPECT_EQ(to_compact_json(frame()), token("[0, 0]", "[0]", "[0, 0]"));
}

}  // namespace
}  // namespace ldv::recorder
