// What the agent holds during live play is let go of on every way out: after a frame whose
// action list failed half-way, on pause, and when one input is bound in several sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "game_input/hook/hook_layer.h"
#include "runtime/executor.h"

namespace ldv::runtime {
namespace {

using recorder::ActionCodec;
using recorder::KeybindList;
using recorder::KeyBinding;
using recorder::KeyType;

constexpr std::int64_t VK_W = 0x77;
constexpr std::int64_t VK_S = 0x73;

// The state of the devices as the back ends left it. Any call named in `fail_on` throws instead
// of acting, the way a back end refusing an input would.
struct Devices {
  std::set<std::string> held;  // "key 119", "mouse left", "pad 0"
  std::map<std::string, std::pair<double, double>> sticks;
  std::set<std::string> fail_on;
  int pad_resets = 0;

  void act(const std::string& call, const std::string& input, bool down) {
    if (fail_on.count(call)) throw RuntimeError("refused: " + call);
    if (down) held.insert(input);
    else held.erase(input);
  }
  bool pad_at_rest() const {
    for (const auto& [role, xy] : sticks) {
      if (xy != std::pair(0.0, 0.0)) return false;
    }
    return true;
  }
};

class DeviceKeyboard : public input::KeyboardBackend {
 public:
  explicit DeviceKeyboard(Devices& d) : d_(d) {}
  void press(int vk) override { d_.act("key press " + std::to_string(vk), "key " + std::to_string(vk), true); }
  void release(int vk) override { d_.act("key release " + std::to_string(vk), "key " + std::to_string(vk), false); }
  void tap(int vk) override { d_.act("key tap " + std::to_string(vk), "key " + std::to_string(vk), false); }

 private:
  Devices& d_;
};

class DeviceMouse : public input::MouseBackend {
 public:
  explicit DeviceMouse(Devices& d) : d_(d) {}
  void move(int dx, int dy, const std::vector<std::string>&) override {
    if (d_.fail_on.count("mouse move")) throw RuntimeError("refused: mouse move");
    (void)dx, (void)dy;
  }
  void press(const std::string& button) override { d_.act("mouse press " + button, "mouse " + button, true); }
  void release(const std::string& button) override { d_.act("mouse release " + button, "mouse " + button, false); }
  void click(const std::string&, int) override {}
  void scroll(int, int) override {}
  void cleanup() override {}

 private:
  Devices& d_;
};

class DevicePad : public input::GamepadBackend {
 public:
  explicit DevicePad(Devices& d) : d_(d) {}
  void reset() override {
    ++d_.pad_resets;
    for (auto it = d_.held.begin(); it != d_.held.end();) it = it->rfind("pad ", 0) == 0 ? d_.held.erase(it) : ++it;
    for (auto& [role, xy] : d_.sticks) xy = {0.0, 0.0};
  }
  void set_right_stick_float(double x, double y) override { d_.sticks["right"] = {x, y}; }
  void set_left_stick_float(double x, double y) override { d_.sticks["left"] = {x, y}; }
  void press_button(int i) override { d_.act("pad press " + std::to_string(i), "pad " + std::to_string(i), true); }
  void release_button(int i) override {
    d_.act("pad release " + std::to_string(i), "pad " + std::to_string(i), false);
  }
  void flush() override {}
  std::string name() const override { return "devices"; }

 private:
  Devices& d_;
};

KeyBinding keyboard(std::string name, std::int64_t vk, bool tap = false) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::keyboard;
  key.code = input::KeyCode(vk);
  key.tap_event = tap;
  key.tap_cooldown_ms = 0;
  return key;
}

KeyBinding typed(std::string name, KeyType type) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = type;
  return key;
}

KeybindList game_keybinds() {
  KeyBinding fire = typed("Fire", KeyType::mouse);
  fire.button = "left";
  KeyBinding a = typed("A", KeyType::gamepad_button);
  a.gamepad_button = 0;
  KeyBinding stick = typed("Stick", KeyType::stick_delta);
  stick.stick = "left";
  return {
      {"Move", {keyboard("W", VK_W), keyboard("S", VK_S)}, true},
      {"Fire", {fire}, true},
      {"Pad", {a}, true},
      {"Stick", {stick}, true},
      {"Mouse", {typed("Mouse", KeyType::mouse_delta)}, true},
      // W again, as after re-binding another action onto it.
      {"Climb", {keyboard("W", VK_W)}, true},
      {"Dash", {keyboard("W", VK_W, true)}, true},
  };
}

class HeldInputsTest : public ::testing::Test {
 protected:
  HeldInputsTest() {
    input::InputLibrary::Options options;
    options.keyboard =
        std::make_shared<input::KeyboardController>([this] { return std::make_unique<DeviceKeyboard>(devices); });
    options.mouse = std::make_shared<input::MouseController>([this] { return std::make_unique<DeviceMouse>(devices); });
    options.gamepad_factory = [this] {
      return std::make_shared<input::GamepadController>([this] { return std::make_unique<DevicePad>(devices); });
    };
    library = std::make_unique<input::InputLibrary>(std::move(options));
  }

  Devices devices;
  input::ScopedHookLayer no_hook{nullptr, "tests send no real input"};
  std::unique_ptr<input::InputLibrary> library;
  ActionCodec codec{game_keybinds()};
};

TEST_F(HeldInputsTest, NothingStaysHeldAfterAFrameFailsHalfWay) {
  struct Case {
    const char* name;
    const char* token;
    std::set<std::string> fail_on;
    std::set<std::string> held_at_failure;
  };
  const Case cases[] = {
      {"a key press, then a refused mouse button", R"({"Move": [1, 0], "Fire": [1]})", {"mouse press left"},
       {"key 119"}},
      {"two keys and a button, then a refused pad button", R"({"Move": [1, 1], "Fire": [1], "Pad": [1]})",
       {"pad press 0"}, {"key 119", "key 115", "mouse left"}},
      {"a pad button and a deflected stick, then a refused mouse move",
       R"({"Pad": [1], "Stick": {"stick_x": 0.7, "stick_y": -0.4}, "Mouse": {"dx": 30, "dy": 0}})", {"mouse move"},
       {"pad 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec fresh(game_keybinds());
    devices.fail_on = c.fail_on;
    HeldInputs held;
    EXPECT_THROW(execute(parse_json(c.token), nullptr, fresh, *library, 0.02, std::nullopt, true, &held),
                 RuntimeError);
    EXPECT_EQ(devices.held, c.held_at_failure);
    if (c.held_at_failure.count("pad 0")) {
      EXPECT_FALSE(devices.pad_at_rest());
    }
    devices.fail_on.clear();
    held.release_all(*library);
    EXPECT_TRUE(devices.held.empty());
    EXPECT_TRUE(devices.pad_at_rest());
    EXPECT_TRUE(held.empty());
  }
}

TEST_F(HeldInputsTest, ReleasingAlsoReturnsADrivenPadToRest) {
  HeldInputs held;
  execute(parse_json(R"({"Move": [1, 0], "Pad": [1], "Stick": {"stick_x": 0.8, "stick_y": 0.5}})"), nullptr, codec,
          *library, 0.02, std::nullopt, true, &held);
  ASSERT_EQ(devices.held, (std::set<std::string>{"key 119", "pad 0"}));
  ASSERT_FALSE(devices.pad_at_rest());

  held.release_all(*library);
  EXPECT_TRUE(devices.held.empty());
  EXPECT_TRUE(devices.pad_at_rest());
  EXPECT_EQ(devices.pad_resets, 1);

  // A later release with nothing held touches no device, and a pad never driven is not created.
  held.release_all(*library);
  EXPECT_EQ(devices.pad_resets, 1);
  HeldInputs keys_only;
  execute(parse_json(R"({"Move": [0, 1]})"), nullptr, codec, *library, 0.02, std::nullopt, true, &keys_only);
  keys_only.release_all(*library);
  EXPECT_EQ(devices.pad_resets, 1);
  EXPECT_TRUE(devices.held.empty());
}

TEST_F(HeldInputsTest, EveryReleaseIsAttemptedAndTheFirstFailureReported) {
  HeldInputs held;
  execute(parse_json(R"({"Move": [1, 1], "Fire": [1], "Pad": [1]})"), nullptr, codec, *library, 0.02, std::nullopt,
          true, &held);
  devices.fail_on = {"key release 119"};
  EXPECT_THROW(held.release_all(*library), RuntimeError);
  EXPECT_EQ(devices.held, (std::set<std::string>{"key 119"}));
  EXPECT_TRUE(held.empty());
}

// W is bound in Move (slot 0), Climb and, as a tap, Dash. Frame by frame the key must be down
// exactly while Move or Climb holds it, whatever the order of the sections' transitions.
TEST_F(HeldInputsTest, AKeyBoundInSeveralSectionsIsHeldWhileAnyOfThemHoldsIt) {
  struct Frame {
    int move_w, climb_w, dash_w;
  };
  const std::vector<Frame> frames = {
      {0, 1, 0},  // Climb presses
      {1, 0, 0},  // Move takes over as Climb lets go: stays down
      {1, 1, 0},
      {0, 1, 0},  // Climb keeps it after Move lets go
      {0, 1, 1},  // a tap would let go of a held key
      {0, 0, 1},  // released, and the tap fires
      {1, 1, 0},  // both press at once
      {0, 0, 0},  // both let go at once
  };
  HeldInputs held;
  Json previous = nullptr;
  double ts = 0.0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& f = frames[i];
    Json current = {{"ts", ts += 0.1},
                    {"action",
                     {{"Move", Json::array({f.move_w, 0})},
                      {"Climb", Json::array({f.climb_w})},
                      {"Dash", Json::array({f.dash_w})}}}};
    std::vector<std::string> w_calls;
    for (const auto& action : execute(current, previous, codec, *library, 0.1, std::nullopt, true, &held)) {
      w_calls.push_back(action.at("kind").get<std::string>());
    }
    const bool should_hold = f.move_w == 1 || f.climb_w == 1;
    EXPECT_EQ(devices.held.count("key 119") == 1, should_hold);
    EXPECT_EQ(held.keys().count(input::KeyCode(VK_W)) == 1, should_hold);
    // At most one press and one release of the key per frame, except a tap's pair.
    EXPECT_LE(std::count(w_calls.begin(), w_calls.end(), "key_down"), 1);
    previous = std::move(current);
  }
}

// The guardian's mirror: what the observer was told is held equals what the keyboard and mouse
// hold, frame by frame, and after a release that the device refused for one key.
class Mirror : public HeldInputsObserver {
 public:
  void key_changed(std::int64_t vk, bool down) override { set("key " + std::to_string(vk), down); }
  void button_changed(const std::string& button, bool down) override { set("mouse " + button, down); }
  std::set<std::string> held;

 private:
  void set(const std::string& input, bool down) {
    if (down) held.insert(input);
    else held.erase(input);
  }
};

std::set<std::string> keys_and_buttons(const Devices& devices) {
  std::set<std::string> out;
  for (const std::string& input : devices.held) {
    if (input.rfind("pad ", 0) != 0) out.insert(input);
  }
  return out;
}

TEST_F(HeldInputsTest, TheObserverMirrorsWhatTheKeyboardAndMouseHold) {
  Mirror mirror;
  HeldInputs held;
  held.set_observer(&mirror);
  const char* tokens[] = {
      R"({"Move": [1, 0], "Fire": [1], "Pad": [1]})",
      R"({"Move": [1, 1], "Climb": [1], "Fire": [0]})",
      R"({"Move": [0, 1], "Climb": [1], "Dash": [0]})",
      R"({"Move": [0, 0], "Climb": [0], "Dash": [1], "Fire": [1]})",
  };
  Json previous = nullptr;
  double ts = 0.0;
  for (const char* token : tokens) {
    SCOPED_TRACE(token);
    Json current = {{"ts", ts += 0.1}, {"action", parse_json(token)}};
    execute(current, previous, codec, *library, 0.1, std::nullopt, true, &held);
    EXPECT_EQ(mirror.held, keys_and_buttons(devices));
    previous = std::move(current);
  }
  ASSERT_FALSE(mirror.held.empty());

  // A refused release stays in the mirror: the guardian still has it to let go of.
  execute(parse_json(R"({"Move": [1, 0]})"), nullptr, codec, *library, 0.02, std::nullopt, true, &held);
  devices.fail_on = {"key release 119"};
  EXPECT_THROW(held.release_all(*library), RuntimeError);
  EXPECT_EQ(mirror.held, (std::set<std::string>{"key 119"}));
  EXPECT_EQ(mirror.held, keys_and_buttons(devices));
}

}  // namespace
}  // namespace ldv::runtime
