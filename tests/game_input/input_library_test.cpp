#include "game_input/game_input.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::input {
namespace {

using ldv::testing::FakeHookLayer;
using Calls = std::vector<std::string>;

class FakeGamepadBackend : public GamepadBackend {
 public:
  explicit FakeGamepadBackend(Calls& calls) : calls_(calls) {}
  void reset() override { calls_.push_back("pad reset"); }
  void set_right_stick_float(double x, double y) override { calls_.push_back("pad right " + text(x, y)); }
  void set_left_stick_float(double x, double y) override { calls_.push_back("pad left " + text(x, y)); }
  void press_button(int index) override { calls_.push_back("pad press " + std::to_string(index)); }
  void release_button(int index) override { calls_.push_back("pad release " + std::to_string(index)); }
  void flush() override { calls_.push_back("pad flush"); }
  std::string name() const override { return "fake"; }

 private:
  static std::string text(double x, double y) { return format_float(x) + "," + format_float(y); }
  Calls& calls_;
};

class LibraryTest : public ::testing::Test {
 protected:
  // A library over the fake hook layer, no native back ends and a monitor without devices.
  std::unique_ptr<InputLibrary> library(bool gamepad_works, bool lazy = true) {
    InputLibrary::Options options;
    options.mouse = std::make_shared<MouseController>(nullptr);
    options.keyboard = std::make_shared<KeyboardController>(nullptr);
    InputStateMonitor::Sources sources;
    sources.hook_layer = [this] { return hook; };
    options.monitor = std::make_shared<InputStateMonitor>(sources);
    options.lazy_gamepad = lazy;
    options.gamepad_factory = [this, gamepad_works] {
      ++gamepad_attempts;
      // The real controller, with a back end or with none (its own error then).
      return std::make_shared<GamepadController>([this, gamepad_works]() -> std::unique_ptr<GamepadBackend> {
        if (!gamepad_works) return nullptr;
        return std::make_unique<FakeGamepadBackend>(hook->calls);
      });
    };
    return std::make_unique<InputLibrary>(std::move(options));
  }

  static std::vector<PlannedInputAction> actions(const char* json) {
    std::vector<PlannedInputAction> out;
    for (const Json& action : parse_json(json)) out.push_back(action);
    return out;
  }

  std::shared_ptr<FakeHookLayer> hook = std::make_shared<FakeHookLayer>();
  ScopedHookLayer installed{hook};
  ScopedPlatformTag linux_tag{"linux"};
  int gamepad_attempts = 0;
};

TEST_F(LibraryTest, ActionsRunInOrder) {
  auto lib = library(true);
  lib->apply_actions(actions(R"([
    {"kind": "key_down", "key": {"vk": 119, "label": "w", "platform": "linux"}, "section_name": "keys"},
    {"kind": "mouse_down", "button": "Left"},
    {"kind": "mouse_move", "dx": 3, "dy": -4},
    {"kind": "mouse_up", "button": "left"},
    {"kind": "key_up", "key": "w"},
    {"kind": "gamepad_stick", "stick_role": "Left", "x": 2.0, "y": -0.5},
    {"kind": "gamepad_button_down", "button": 1},
    {"kind": "gamepad_button_up", "button": "1"}
  ])"));
  EXPECT_EQ(hook->calls, (Calls{"press vk=119", "press_button left", "move_by 3,-4", "release_button left",
                                "release vk=119", "pad left 1.0,-0.5", "pad flush", "pad press 1",
                                "pad flush", "pad release 1", "pad flush"}));
}

TEST_F(LibraryTest, UnknownKindFailsAfterTheEarlierActions) {
  auto lib = library(true);
  struct Case {
    const char* kind_json;
    const char* message;
  };
  for (const Case& c : {Case{R"("jump")", "Unsupported action kind: 'jump'"},
                        Case{"5", "Unsupported action kind: 5"},
                        Case{"null", "Unsupported action kind: None"}}) {
    hook->calls.clear();
    const std::string json = std::string(R"([{"kind": "key_down", "key": "w"}, {"kind": )") + c.kind_json +
                             R"(}, {"kind": "key_up", "key": "w"}])";
    try {
      lib->apply_actions(actions(json.c_str()));
      FAIL() << json;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(hook->calls, (Calls{"press vk=119"})) << "w stays held";
  }
}

TEST_F(LibraryTest, MoveDurationIsKeptOnlyWhenPositiveAndFinite) {
  auto lib = library(true);
  // Immediate moves: a single step each.
  lib->apply_actions(actions(R"([
    {"kind": "mouse_move", "dx": 40, "dy": 0, "duration_s": 0},
    {"kind": "mouse_move", "dx": 40, "dy": 0, "duration_s": -1},
    {"kind": "mouse_move", "dx": 40, "dy": 0, "duration_s": "soon"},
    {"kind": "mouse_move", "dx": 40, "dy": 0, "duration_s": null},
    {"kind": "mouse_move", "dx": 40.9, "dy": "-2"}
  ])"));
  EXPECT_EQ(hook->calls, (Calls{"move_by 40,0", "move_by 40,0", "move_by 40,0", "move_by 40,0", "move_by 40,-2"}));
  hook->calls.clear();
  lib->apply_actions(actions(R"([{"kind": "mouse_move", "dx": 24, "dy": 0, "duration_s": "0.002"}])"));
  EXPECT_EQ(hook->calls, (Calls{"move_by 12,0", "move_by 12,0"}));
  try {
    lib->apply_actions(actions(R"([{"kind": "mouse_move", "dx": "left", "dy": 0}])"));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Planned input action member 'dx' must be an integer, got 'left'.");
  }
}

TEST_F(LibraryTest, GamepadActionsAreSkippedWithoutAVirtualPad) {
  auto lib = library(false);
  lib->gamepad_down(0);
  lib->set_gamepad_stick("left", 0.5, 0.5);
  lib->apply_actions(actions(R"([{"kind": "gamepad_button_up", "button": 0}])"));
  EXPECT_TRUE(hook->calls.empty());
  EXPECT_EQ(gamepad_attempts, 3) << "a failed attempt is not remembered";
  EXPECT_EQ(lib->controllers().gamepad, nullptr);
  try {
    lib->gamepad();
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), GAMEPAD_UNAVAILABLE_MESSAGE);
  }
}

TEST_F(LibraryTest, EagerLibraryNeverMakesAGamepad) {
  auto lib = library(true, false);
  lib->gamepad_down(0);
  EXPECT_EQ(lib->gamepad_if_available(), nullptr);
  EXPECT_EQ(gamepad_attempts, 0);
  lib->gamepad();  // asked for explicitly
  EXPECT_EQ(gamepad_attempts, 1);
}

TEST_F(LibraryTest, StickRoleErrorsPropagate) {
  auto lib = library(true);
  try {
    lib->set_gamepad_stick("both", 0, 0);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported stick_role 'both'");
  }
}

TEST_F(LibraryTest, HoldsReleaseWhenTheScopeIsLeftByAnError) {
  auto lib = library(true);
  try {
    auto key = lib->hold_key(std::string("Key.shift"));
    auto button = lib->hold_mouse_button("right");
    auto pad = lib->hold_gamepad_button(4);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(hook->calls, (Calls{"press vk=65505", "press_button right", "pad press 4", "pad flush",
                                "pad release 4", "pad flush", "release_button right", "release vk=65505"}));
  EXPECT_TRUE(lib->mouse().held_buttons().empty());
}

TEST_F(LibraryTest, MonitoringIsForwardedAndCloseStopsIt) {
  auto lib = library(true);
  lib->stop_monitoring();
  EXPECT_EQ(hook->keyboard_listeners, 0) << "stopping creates nothing";
  lib->start_monitoring();
  EXPECT_TRUE(lib->monitor().is_running());
  hook->mouse.on_click(4, 5, "left", true);
  EXPECT_TRUE(lib->is_mouse_button_pressed());
  EXPECT_EQ(lib->get_mouse_button_press_count("left", true), 1);
  EXPECT_FALSE(lib->was_mouse_button_pressed("left"));
  EXPECT_EQ(lib->get_raw_events().size(), 1u);
  lib->close();
  EXPECT_FALSE(lib->monitor().is_running());
  {
    auto scope = lib->monitoring();
    EXPECT_TRUE(lib->monitor().is_running());
  }
  EXPECT_FALSE(lib->monitor().is_running());
}

}  // namespace
}  // namespace ldv::input
