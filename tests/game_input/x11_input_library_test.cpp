// InputLibrary output on a private Xvfb, observed by real X clients: a test window and the
// input state monitor (XInput 2 raw motion, or pointer positions as the fallback).
#include <gtest/gtest.h>

#include "common/time.h"
#include "game_input/hook/x11_hook_layer.h"
#include "game_input/input_library.h"
#include "game_input/native/xi2_raw_mouse_monitor.h"
#include "tests/game_input/xvfb_fixture.h"

#include "tests/game_input/x11_probe_window.h"

namespace ldv::input {
namespace {

using ldv::testing::ProbeWindow;
using ldv::testing::wait_until;

constexpr int CENTER_X = 640;
constexpr int CENTER_Y = 360;

class X11LibraryTest : public ldv::testing::XvfbTest {
 protected:
  void SetUp() override {
    std::string reason;
    layer = create_x11_hook_layer(display(), reason);
    ASSERT_TRUE(layer) << reason;
    installed = std::make_unique<ScopedHookLayer>(layer);
    layer->set_pointer_position(CENTER_X, CENTER_Y);
  }
  void TearDown() override {
    installed.reset();
    layer.reset();
  }

  // A monitor that measures motion from pointer positions (no raw monitor).
  static std::shared_ptr<InputStateMonitor> position_monitor() {
    InputStateMonitor::Sources sources;
    return std::make_shared<InputStateMonitor>(sources);
  }

  std::unique_ptr<InputLibrary> library(std::shared_ptr<InputStateMonitor> monitor = nullptr) {
    InputLibrary::Options options;
    options.monitor = std::move(monitor);
    options.lazy_gamepad = false;
    return std::make_unique<InputLibrary>(std::move(options));
  }

  std::shared_ptr<HookLayer> layer;
  std::unique_ptr<ScopedHookLayer> installed;
};

TEST_F(X11LibraryTest, KeysAndClicksReachAnApplicationWindow) {
  ProbeWindow window(display());
  auto lib = library();
  lib->tap_key(std::string("w"));
  lib->press_key(std::string("Key.enter"));
  lib->release_key(KeyCode(0xff0d, "Key.enter", "linux"));
  lib->move_mouse_to(300, 200);
  lib->click_mouse("right");
  lib->click_mouse("left", 2);

  const auto keys = window.collect(ldv::testing::is_key_event, 4);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].type, KeyPress);
  EXPECT_EQ(window.keysym_of(keys[0]), static_cast<KeySym>('w'));
  EXPECT_EQ(keys[1].type, KeyRelease);
  EXPECT_EQ(window.keysym_of(keys[2]), static_cast<KeySym>(0xff0d));
  EXPECT_EQ(keys[3].type, KeyRelease);

  const auto buttons = window.collect(ldv::testing::is_button_event, 6);
  ASSERT_EQ(buttons.size(), 6u);
  const unsigned expected_buttons[] = {3, 3, 1, 1, 1, 1};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].xbutton.button, expected_buttons[i]) << i;
    EXPECT_EQ(buttons[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease) << i;
    EXPECT_EQ(buttons[i].xbutton.x_root, 300);
    EXPECT_EQ(buttons[i].xbutton.y_root, 200);
  }
}

TEST_F(X11LibraryTest, TypedTextArrivesWithShiftWhereNeeded) {
  ProbeWindow window(display());
  auto lib = library();
  lib->type_text("aB");
  const auto keys = window.collect([](const XEvent& e) { return e.type == KeyPress; }, 3);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(window.keysym_of(keys[0]), static_cast<KeySym>('a'));
  EXPECT_EQ(window.keysym_of(keys[1]), static_cast<KeySym>(0xffe1));  // Shift_L
  XKeyEvent shifted = keys[2].xkey;
  EXPECT_EQ(XLookupKeysym(&shifted, 1), static_cast<KeySym>('B'));
  EXPECT_TRUE(shifted.state & ShiftMask);
}

TEST_F(X11LibraryTest, XTestRelativeMotionIsRawMotionThatSumsExactly) {
  // Found on Xvfb: XTest relative motion produces XI_RawMotion with exactly the injected
  // counts (no acceleration), so the Linux monitor reports raw-form motion.
  ASSERT_TRUE(xi2_raw_motion_supported(""));
  auto lib = library();
  lib->start_monitoring();
  lib->move_mouse(37, -23, 0.03);  // smoothed: several steps
  lib->move_mouse(-5, 11);
  ASSERT_TRUE(wait_until([&] { return lib->mouse_delta() == std::make_pair(32, -12); }))
      << lib->mouse_delta().first << "," << lib->mouse_delta().second;
  const auto events = lib->get_raw_events();
  EXPECT_GT(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, RawEventKind::mouse_move);
    EXPECT_FALSE(event.x.has_value()) << "raw form carries no position";
  }
  EXPECT_EQ(lib->mouse_position(), std::make_pair(CENTER_X + 32, CENTER_Y - 12));
}

TEST_F(X11LibraryTest, PointerWarpsAreNotRawMotion) {
  // Cursor-mode moves and move_mouse_to place the pointer (a warp): the raw monitor sees no
  // device motion for them. A relative move afterwards marks the end of what was sent.
  auto lib = library();
  lib->start_monitoring();
  lib->set_mouse_mode("cursor");
  lib->move_mouse(50, 20, 0.02);
  lib->move_mouse_to(100, 100);
  lib->set_mouse_mode("camera");
  lib->move_mouse(1, 0);
  ASSERT_TRUE(wait_until([&] {
    const auto events = lib->get_raw_events();
    return !events.empty() && events.back().dx == 1 && events.back().dy == 0;
  }));
  EXPECT_EQ(lib->mouse_delta(), std::make_pair(1, 0));
}

TEST_F(X11LibraryTest, CursorModeMovesThePointerByPosition) {
  ProbeWindow window(display());
  auto monitor = position_monitor();
  auto lib = library(monitor);
  lib->start_monitoring();
  lib->set_mouse_mode(" Cursor ");
  lib->move_mouse(50, 20, 0.02);
  lib->move_mouse(-7, 3);
  EXPECT_EQ(lib->mouse_position(), std::make_pair(CENTER_X + 43, CENTER_Y + 23));
  const auto motion = window.collect([](const XEvent& e) { return e.type == MotionNotify; }, 3);
  ASSERT_FALSE(motion.empty());
  // The position-form monitor sums the same movement (its first position only anchors).
  ASSERT_TRUE(wait_until([&] {
    const auto position = monitor->mouse_position();
    return position && *position == std::make_pair(CENTER_X + 43, CENTER_Y + 23);
  }));
  for (const auto& event : monitor->get_raw_events()) EXPECT_TRUE(event.x.has_value());
}

TEST_F(X11LibraryTest, PositionFallbackSumsRelativeMotion) {
  auto monitor = position_monitor();
  auto lib = library(monitor);
  lib->start_monitoring();
  lib->move_mouse(0, 1);  // anchors the first position
  ASSERT_TRUE(wait_until([&] { return monitor->mouse_position().has_value(); }));
  monitor->reset_mouse_delta();
  lib->move_mouse(-60, 45, 0.02);
  ASSERT_TRUE(wait_until([&] { return lib->mouse_delta() == std::make_pair(-60, 45); }))
      << lib->mouse_delta().first << "," << lib->mouse_delta().second;
}

TEST_F(X11LibraryTest, HeldButtonsDrag) {
  ProbeWindow window(display());
  auto lib = library();
  {
    auto held = lib->hold_mouse_button("left");
    lib->move_mouse(10, 0);
  }
  const auto events = window.collect([](const XEvent& e) { return e.type == MotionNotify || ldv::testing::is_button_event(e); }, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[1].type, MotionNotify);
  EXPECT_TRUE(events[1].xmotion.state & Button1Mask);
  EXPECT_EQ(events[1].xmotion.x_root, CENTER_X + 10);
  EXPECT_EQ(events[2].type, ButtonRelease);
}

}  // namespace
}  // namespace ldv::input
