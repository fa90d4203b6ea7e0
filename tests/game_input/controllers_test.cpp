#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "game_input/input_log.h"
#include "game_input/keyboard_controller.h"
#include "game_input/mouse_controller.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::input {
namespace {

using ldv::testing::FakeHookLayer;
using Calls = std::vector<std::string>;

// The native back ends as the controllers see them, recording into one shared list.
class FakeKeyboardBackend : public KeyboardBackend {
 public:
  explicit FakeKeyboardBackend(Calls& calls) : calls_(calls) {}
  void press(int key) override { calls_.push_back("native press " + std::to_string(key)); }
  void release(int key) override { calls_.push_back("native release " + std::to_string(key)); }
  void tap(int key) override { calls_.push_back("native tap " + std::to_string(key)); }

 private:
  Calls& calls_;
};

class FakeMouseBackend : public MouseBackend {
 public:
  explicit FakeMouseBackend(Calls& calls) : calls_(calls) {}
  void move(int dx, int dy, const std::vector<std::string>& held) override {
    std::string text = "backend move " + FakeHookLayer::pair(dx, dy);
    for (const auto& button : held) text += " +" + button;
    calls_.push_back(text);
  }
  void press(const std::string& button) override { calls_.push_back("backend press " + button); }
  void release(const std::string& button) override { calls_.push_back("backend release " + button); }
  void click(const std::string& button, int count) override {
    calls_.push_back("backend click " + button + " x" + std::to_string(count));
  }
  void scroll(int dx, int dy) override { calls_.push_back("backend scroll " + FakeHookLayer::pair(dx, dy)); }
  void cleanup() override { calls_.push_back("backend cleanup"); }

 private:
  Calls& calls_;
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    previous_sink_ = set_log_sink([this](std::string_view logger, std::string_view message) {
      warnings.push_back(std::string(logger) + ": " + std::string(message));
    });
  }
  ~ControllerTest() override { set_log_sink(std::move(previous_sink_)); }

  MouseController::BackendFactory mouse_backends() {
    return [this] {
      ++mouse_backends_built;
      return std::make_unique<FakeMouseBackend>(hook->calls);
    };
  }
  KeyboardController::BackendFactory keyboard_backend() {
    return [this] { return std::make_unique<FakeKeyboardBackend>(hook->calls); };
  }

  std::shared_ptr<FakeHookLayer> hook = std::make_shared<FakeHookLayer>();
  ScopedHookLayer installed{hook};
  std::vector<std::string> warnings;
  int mouse_backends_built = 0;

 private:
  LogSink previous_sink_;
};

// ---- keyboard -------------------------------------------------------------------------------

TEST_F(ControllerTest, KeysGoThroughTheHookLayerByNumber) {
  ScopedPlatformTag tag("linux");
  KeyboardController keyboard(nullptr);
  keyboard.press(std::string("w"));                 // keysym of "w"
  keyboard.release(KeyCode(0x77, "w", "linux"));
  keyboard.tap(std::string("Key.enter"));
  keyboard.press(std::string(","));                 // no keysym name: sent as the character
  keyboard.press(HookKey{std::nullopt, "é", ""});   // hook keys pass unchanged
  keyboard.type_text("hi");
  EXPECT_EQ(hook->calls, (Calls{"press vk=119", "release vk=119", "press vk=65293", "release vk=65293",
                                "press char=,", "press char=é", "type hi"}));
}

TEST_F(ControllerTest, UnusableKeyNumbersAreSkippedWithAWarning) {
  for (const char* platform : {"linux", "win32"}) {
    ScopedPlatformTag tag(platform);
    KeyboardController keyboard(keyboard_backend());
    keyboard.press(KeyCode(0));
    keyboard.release(std::int64_t{0});
    keyboard.tap(std::string("vk=0"));
  }
  EXPECT_TRUE(hook->calls.empty());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "game_input.controllers: Skipping key press for unusable keycode vk=0",
                          "game_input.controllers: Skipping key release for unusable keycode vk=0",
                          "game_input.controllers: Skipping key tap for unusable keycode vk=0",
                          "game_input.controllers: Skipping key press for unusable keycode vk=0",
                          "game_input.controllers: Skipping key release for unusable keycode vk=0",
                          "game_input.controllers: Skipping key tap for unusable keycode vk=0",
                      }));
  EXPECT_FALSE(is_pressable_vk(-1));
}

TEST_F(ControllerTest, NativeKeyboardBackendGetsTheNumber) {
  ScopedPlatformTag tag("darwin");
  KeyboardController keyboard(keyboard_backend());
  keyboard.press(KeyCode(0));  // the key a on macOS
  keyboard.tap(std::string("w"));
  keyboard.release(std::string("0x0d"));
  EXPECT_EQ(hook->calls, (Calls{"native press 0", "native tap 13", "native release 13"}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ControllerTest, KeyboardErrorsCarryTheirMessages) {
  KeyboardController keyboard(nullptr);
  try {
    keyboard.press(std::string("Key.hyper"));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported special key: Key.hyper");
  }
  try {
    keyboard.press(std::string("vk=abc"));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid virtual key code: 'vk=abc'");
  }
  EXPECT_TRUE(hook->calls.empty());

  ScopedHookLayer none(nullptr, "cannot open the X display ':77'.");
  KeyboardController without_hook(nullptr);
  try {
    without_hook.press(std::int64_t{0x61});
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(),
                 "Keyboard control needs the input hook library, which is not available: cannot open the X "
                 "display ':77'.");
  }
}

// ---- mouse modes ----------------------------------------------------------------------------

TEST_F(ControllerTest, MouseModesAreNormalisedOrRefused) {
  MouseController mouse(mouse_backends());
  EXPECT_EQ(mouse.mouse_mode(), "camera");
  mouse.set_mouse_mode(" Cursor ");
  EXPECT_EQ(mouse.mouse_mode(), "cursor");
  for (const char* bad : {"absolute", "", " camera mode"}) {
    try {
      mouse.set_mouse_mode(bad);
      FAIL() << bad;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unsupported mouse mode: '" + std::string(bad) + "'. Expected 'camera' or 'cursor'.");
    }
  }
  EXPECT_EQ(mouse.mouse_mode(), "cursor");
}

TEST_F(ControllerTest, CameraModeUsesTheRelativeBackendAndDrags) {
  MouseController mouse(mouse_backends());
  mouse.move(4, -2);
  mouse.press("Button.Left");
  mouse.press("right");
  mouse.move(1, 1);
  mouse.click("middle", 2);
  mouse.release("left");
  mouse.move(0, 0);  // nothing
  mouse.move(-3, 0);
  mouse.scroll(0, -1);
  EXPECT_EQ(hook->calls, (Calls{"backend move 4,-2", "backend press left", "backend press right",
                                "backend move 1,1 +left +right", "backend click middle x2", "backend release left",
                                "backend move -3,0 +right", "backend scroll 0,-1"}));
  EXPECT_EQ(mouse.held_buttons(), (std::vector<std::string>{"right"}));
  EXPECT_EQ(mouse_backends_built, 1);
}

TEST_F(ControllerTest, SwitchingToCursorGivesThePointerBack) {
  MouseController mouse(mouse_backends());
  mouse.set_mouse_mode("camera");  // already: nothing happens
  mouse.move(1, 0);
  mouse.set_mouse_mode("cursor");
  mouse.move(5, -5);        // cursor mode: by position through the hook layer
  mouse.press("left");
  mouse.release("left");
  mouse.scroll(2, 0);       // scrolling takes the back end in either mode
  mouse.set_mouse_mode("camera");
  mouse.move(1, 0);
  EXPECT_EQ(hook->calls, (Calls{"backend move 1,0", "backend cleanup", "set_pointer 105,95", "press_button left",
                                "release_button left", "backend scroll 2,0", "backend move 1,0"}));
  EXPECT_EQ(mouse_backends_built, 2);
}

TEST_F(ControllerTest, WithoutBackendCameraModeUsesHookMotion) {
  MouseController mouse(nullptr);
  mouse.move(3, 4);
  mouse.press("left");
  mouse.click("right");
  mouse.move_absolute(10, 20);
  mouse.scroll(0, 3);
  EXPECT_EQ(mouse.position(), std::make_pair(10, 20));
  EXPECT_EQ(hook->calls,
            (Calls{"move_by 3,4", "press_button left", "click right x1", "set_pointer 10,20", "scroll 0,3"}));
  try {
    mouse.press("x9");
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported mouse button: x9");
  }
  EXPECT_EQ(mouse.held_buttons(), (std::vector<std::string>{"left"})) << "a refused press is not held";
}

TEST_F(ControllerTest, MoveAbsoluteAndCloseForgetTheBackend) {
  MouseController mouse(mouse_backends());
  mouse.move(1, 1);
  mouse.move_absolute(50, 60);
  mouse.close();  // nothing left to clean up
  mouse.move(1, 1);
  mouse.close();
  EXPECT_EQ(hook->calls, (Calls{"backend move 1,1", "backend cleanup", "set_pointer 50,60", "backend move 1,1",
                                "backend cleanup"}));
}

TEST_F(ControllerTest, SmoothedMovesAreSplitAndSumExactly) {
  MouseController mouse(mouse_backends());
  mouse.move(1, 1, 0.1);   // m = 1: at once
  mouse.move(5, 0, 0.02);  // two steps, 2.5 rounds to 2
  mouse.move(30, -9, 0.004);
  EXPECT_EQ(hook->calls, (Calls{"backend move 1,1", "backend move 2,0", "backend move 3,0", "backend move 10,-3",
                                "backend move 10,-3", "backend move 10,-3"}));
}

TEST_F(ControllerTest, DurationsThatAreNotPositiveMoveAtOnce) {
  MouseController mouse(mouse_backends());
  for (double duration : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()}) {
    mouse.move(40, 0, duration);
  }
  EXPECT_EQ(hook->calls, (Calls(4, "backend move 40,0")));
}

TEST_F(ControllerTest, MouseWithoutHookLayerNamesMouseControl) {
  ScopedHookLayer none(nullptr, "no display");
  MouseController mouse(nullptr);
  try {
    mouse.position();
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Mouse control needs the input hook library, which is not available: no display");
  }
}

}  // namespace
}  // namespace ldv::input
