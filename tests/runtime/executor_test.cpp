#include "runtime/executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/time.h"
#include "game_input/hook/hook_layer.h"

namespace ldv::runtime {
namespace {

using recorder::ActionCodec;
using recorder::KeybindList;
using recorder::KeybindSection;
using recorder::KeyBinding;
using recorder::KeyType;
using Calls = std::vector<std::string>;

constexpr std::int64_t VK_W = 0x77;
constexpr std::int64_t VK_S = 0x73;
constexpr std::int64_t VK_SPACE = 0x20;
constexpr std::int64_t VK_A = 0x61;
constexpr std::int64_t VK_E = 0x65;
constexpr std::int64_t VK_Q = 0x71;

// ---- keybinds ---------------------------------------------------------------------------------

KeyBinding keyboard(std::string name, std::int64_t vk) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::keyboard;
  key.code = input::KeyCode(vk);
  return key;
}

KeyBinding tap(KeyBinding key, std::optional<std::int64_t> cooldown_ms = std::nullopt) {
  key.tap_event = true;
  key.tap_cooldown_ms = cooldown_ms;
  return key;
}

KeyBinding typed(std::string name, KeyType type) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = type;
  return key;
}

KeyBinding mouse_button(std::string name, std::string button) {
  KeyBinding key = typed(std::move(name), KeyType::mouse);
  key.button = std::move(button);
  return key;
}

KeyBinding pad_button(std::string name, std::int64_t index) {
  KeyBinding key = typed(std::move(name), KeyType::gamepad_button);
  key.gamepad_button = index;
  return key;
}

KeyBinding stick(std::string role) {
  KeyBinding key = typed("Stick", KeyType::stick_delta);
  key.stick = std::move(role);
  return key;
}

// Sections deliberately mix devices, a tap key between plain keys, and analog sections placed
// before state sections, so that ordering rules are visible.
KeybindList game_keybinds(std::string stick_role = "left") {
  return {
      {"Mouse", {typed("Mouse", KeyType::mouse_delta)}, true},
      {"Move", {keyboard("W", VK_W), keyboard("S", VK_S)}, true},
      {"Jump", {tap(keyboard("Space", VK_SPACE))}, true},
      {"Stick", {stick(std::move(stick_role))}, true},
      {"Fire", {mouse_button("Fire", "left")}, true},
      {"Pad", {pad_button("A", 0)}, true},
      {"Combo", {keyboard("A", VK_A), tap(keyboard("E", VK_E), 0), keyboard("Q", VK_Q)}, true},
  };
}

// ---- what was planned / performed -------------------------------------------------------------

// One line per action: "key_down 119", "mouse_up left", "mouse_move 30,-40 over 0.012", ...
std::string describe(const PlannedInputAction& action) {
  const std::string kind = action.at("kind").get<std::string>();
  if (kind == "key_down" || kind == "key_up") return kind + " " + std::to_string(action.at("key").at("vk").get<int>());
  if (kind == "mouse_down" || kind == "mouse_up") return kind + " " + action.at("button").get<std::string>();
  if (kind == "gamepad_button_down" || kind == "gamepad_button_up") {
    return kind + " " + std::to_string(action.at("button").get<int>());
  }
  if (kind == "mouse_move") {
    std::string text = kind + " " + std::to_string(action.at("dx").get<std::int64_t>()) + "," +
                       std::to_string(action.at("dy").get<std::int64_t>());
    if (action.contains("duration_s")) text += " over " + format_float(action.at("duration_s").get<double>());
    return text;
  }
  if (kind == "gamepad_stick") {
    return kind + " " + action.at("stick_role").get<std::string>() + " " +
           format_float(action.at("x").get<double>()) + "," + format_float(action.at("y").get<double>());
  }
  return kind;
}

Calls describe_all(const std::vector<PlannedInputAction>& actions) {
  Calls out;
  for (const auto& action : actions) out.push_back(describe(action));
  return out;
}

Json payload(const char* text) { return parse_json(text); }

// ---- an input library whose back ends only record ----------------------------------------------

class RecordingKeyboard : public input::KeyboardBackend {
 public:
  explicit RecordingKeyboard(Calls& calls) : calls_(calls) {}
  void press(int vk) override { calls_.push_back("key press " + std::to_string(vk)); }
  void release(int vk) override { calls_.push_back("key release " + std::to_string(vk)); }
  void tap(int vk) override { calls_.push_back("key tap " + std::to_string(vk)); }

 private:
  Calls& calls_;
};

class RecordingMouse : public input::MouseBackend {
 public:
  explicit RecordingMouse(Calls& calls) : calls_(calls) {}
  void move(int dx, int dy, const std::vector<std::string>&) override {
    calls_.push_back("mouse move " + std::to_string(dx) + "," + std::to_string(dy));
  }
  void press(const std::string& button) override { calls_.push_back("mouse press " + button); }
  void release(const std::string& button) override { calls_.push_back("mouse release " + button); }
  void click(const std::string& button, int) override { calls_.push_back("mouse click " + button); }
  void scroll(int, int) override { calls_.push_back("mouse scroll"); }
  void cleanup() override {}

 private:
  Calls& calls_;
};

class RecordingPad : public input::GamepadBackend {
 public:
  explicit RecordingPad(Calls& calls) : calls_(calls) {}
  void reset() override { calls_.push_back("pad reset"); }
  void set_right_stick_float(double x, double y) override { stick_call("right", x, y); }
  void set_left_stick_float(double x, double y) override { stick_call("left", x, y); }
  void press_button(int index) override { calls_.push_back("pad press " + std::to_string(index)); }
  void release_button(int index) override { calls_.push_back("pad release " + std::to_string(index)); }
  void flush() override { calls_.push_back("pad flush"); }
  std::string name() const override { return "recording"; }

 private:
  void stick_call(const char* side, double x, double y) {
    calls_.push_back(std::string("pad ") + side + " " + format_float(x) + "," + format_float(y));
  }
  Calls& calls_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    input::InputLibrary::Options options;
    options.keyboard = std::make_shared<input::KeyboardController>(
        [this] { return std::make_unique<RecordingKeyboard>(performed); });
    options.mouse =
        std::make_shared<input::MouseController>([this] { return std::make_unique<RecordingMouse>(performed); });
    options.gamepad_factory = [this] {
      return std::make_shared<input::GamepadController>([this] { return std::make_unique<RecordingPad>(performed); });
    };
    library = std::make_unique<input::InputLibrary>(std::move(options));
  }

  Calls performed;
  // Anything that reaches for the real hook layer fails instead of sending input.
  input::ScopedHookLayer no_hook{nullptr, "tests send no real input"};
  std::unique_ptr<input::InputLibrary> library;
  ActionCodec codec{game_keybinds()};
};

// ---- key and button transitions ---------------------------------------------------------------

TEST_F(ExecutorTest, TransitionsFromPreviousToCurrentToken) {
  struct Case {
    const char* name;
    const char* previous;
    const char* current;
    Calls expected;
  };
  const Case cases[] = {
      {"W to S releases before it presses", R"({"ts": 1.0, "action": {"Move": [1, 0]}})",
       R"({"ts": 1.1, "action": {"Move": [0, 1]}})", {"key_up 119", "key_down 115"}},
      {"no previous payload presses every held key in key order", "null", R"({"ts": 1.0, "action": {"Move": [1, 1]}})",
       {"key_down 119", "key_down 115"}},
      {"keys that stay held send nothing", R"({"action": {"Move": [1, 1], "Fire": [1]}})",
       R"({"action": {"Move": [1, 1], "Fire": [1]}})", {}},
      {"an absent member counts as all released", R"({"action": {"Move": [1, 0], "Fire": [1], "Pad": [1]}})",
       R"({"action": {}})", {"key_up 119", "mouse_up left", "gamepad_button_up 0"}},
      {"mouse and gamepad buttons", R"({"action": {"Fire": [0], "Pad": [0]}})",
       R"({"action": {"Fire": [1], "Pad": [1]}})", {"mouse_down left", "gamepad_button_down 0"}},
      {"within a section: releases, then taps, then presses", R"({"ts": 1.0, "action": {"Combo": [0, 0, 1]}})",
       R"({"ts": 1.1, "action": {"Combo": [1, 1, 0]}})", {"key_up 113", "key_down 101", "key_up 101", "key_down 97"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec fresh(game_keybinds());
    EXPECT_EQ(describe_all(plan_execution(payload(c.current), payload(c.previous), fresh)), c.expected);
  }
}

TEST_F(ExecutorTest, SectionsFollowKeybindOrderAndAnalogActionsComeLast) {
  // The token lists its members in another order than the keybinds; the keybinds decide.
  const Json previous = payload(R"({"ts": 2.0, "action": {"Move": [1, 0]}})");
  const Json current = payload(R"({"ts": 2.1, "action": {
      "Fire": [1], "Stick": {"stick_x": 0.5, "stick_y": -0.25}, "Jump": [1],
      "Move": [0, 1], "Mouse": {"dx": 5, "dy": 0}}})");
  const auto actions = plan_execution(current, previous, codec, 0.02);
  EXPECT_EQ(describe_all(actions), (Calls{"key_up 119", "key_down 115", "key_down 32", "key_up 32",
                                          "mouse_down left", "mouse_move 5,0 over 0.01",
                                          "gamepad_stick left 0.5,-0.25"}));
  Calls sections;
  for (const auto& action : actions) sections.push_back(action.at("section_name").get<std::string>());
  EXPECT_EQ(sections, (Calls{"Move", "Move", "Jump", "Jump", "Fire", "Mouse", "Stick"}));
}

// ---- taps -------------------------------------------------------------------------------------

TEST(ExecutorTapTest, TapRepeatsAtMostOncePerCooldownWhileItsSlotStaysOne) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> cooldown_ms;
    std::vector<double> ts;
    std::vector<int> slots;
    std::vector<double> expected_taps;
  };
  const std::vector<double> five = {0.0, 0.1, 0.2, 0.3, 0.4};
  const Case cases[] = {
      {"default cooldown 0.18 s", std::nullopt, five, {1, 1, 1, 1, 1}, {0.0, 0.2, 0.4}},
      {"cooldown 0 taps every frame", 0, five, {1, 1, 1, 1, 1}, {0.0, 0.1, 0.2, 0.3, 0.4}},
      {"a negative cooldown counts as 0", -50, five, {1, 1, 1, 1, 1}, {0.0, 0.1, 0.2, 0.3, 0.4}},
      {"own cooldown 250 ms", 250, five, {1, 1, 1, 1, 1}, {0.0, 0.3}},
      {"exactly the cooldown later counts as elapsed", 100, {0.0, 0.1}, {1, 1}, {0.0, 0.1}},
      {"0 to 1 taps at once whatever the cooldown", std::nullopt, {0.0, 0.05, 0.1}, {1, 0, 1}, {0.0, 0.1}},
      {"a slot at 0 never taps", 0, five, {0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec codec(KeybindList{{"Jump", {tap(keyboard("Space", VK_SPACE), c.cooldown_ms)}, true}});
    std::vector<double> taps;
    Json previous = nullptr;
    for (std::size_t i = 0; i < c.ts.size(); ++i) {
      Json current = {{"ts", c.ts[i]}, {"action", {{"Jump", Json::array({c.slots[i]})}}}};
      const Calls actions = describe_all(plan_execution(current, previous, codec));
      if (!actions.empty()) {
        // A tap is a press immediately followed by its release, and nothing else.
        EXPECT_EQ(actions, (Calls{"key_down 32", "key_up 32"})) << "at ts " << c.ts[i];
        taps.push_back(c.ts[i]);
      }
      previous = std::move(current);
    }
    EXPECT_EQ(taps, c.expected_taps);
  }
}

TEST(ExecutorTapTest, FireTimesLiveInTheCodecAndResetWithIt) {
  ActionCodec codec(KeybindList{{"Jump", {tap(keyboard("Space", VK_SPACE))}, true}});
  const Json held_at_0 = payload(R"({"ts": 0.0, "action": {"Jump": [1]}})");
  const Json held_at_01 = payload(R"({"ts": 0.1, "action": {"Jump": [1]}})");
  const Json held_at_015 = payload(R"({"ts": 0.15, "action": {"Jump": [1]}})");

  EXPECT_EQ(plan_execution(held_at_0, nullptr, codec).size(), 2u);
  ASSERT_EQ(codec.tap_fire_times().size(), 1u);
  EXPECT_EQ(codec.tap_fire_times().at({"Jump", 0}), 0.0);
  EXPECT_TRUE(plan_execution(held_at_01, held_at_0, codec).empty());

  // A new stream forgets when the key last fired: the held slot taps again at once.
  codec.reset_state();
  EXPECT_EQ(plan_execution(held_at_015, held_at_01, codec).size(), 2u);
  EXPECT_EQ(codec.tap_fire_times().at({"Jump", 0}), 0.15);
}

TEST(ExecutorTapTest, WithoutAReadableTsTheMonotonicClockTimesTheTap) {
  for (const char* text : {R"({"action": {"Jump": [1]}})", R"({"ts": "soon", "action": {"Jump": [1]}})"}) {
    SCOPED_TRACE(text);
    ActionCodec codec(KeybindList{{"Jump", {tap(keyboard("Space", VK_SPACE))}, true}});
    const double before = perf_counter();
    plan_execution(payload(text), nullptr, codec);
    const double after = perf_counter();
    const double fired = codec.tap_fire_times().at({"Jump", 0});
    EXPECT_GE(fired, before);
    EXPECT_LE(fired, after);
  }
}

// ---- mouse motion: smoothing and clamping -----------------------------------------------------

std::optional<double> planned_duration(const std::vector<PlannedInputAction>& actions) {
  for (const auto& action : actions) {
    if (action.at("kind") == "mouse_move" && action.contains("duration_s")) {
      return action.at("duration_s").get<double>();
    }
  }
  return std::nullopt;
}

TEST(ExecutorMouseTest, SmoothingDurationFollowsFrameTimeAndDistance) {
  struct Case {
    const char* name;
    int dx, dy;
    std::optional<double> frame_time;
    bool smooth;
    std::optional<double> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"3 px is sent at once", 3, 0, 0.1, true, std::nullopt},
      {"3.6 px is sent at once", 3, 2, 0.1, true, std::nullopt},
      {"exactly 4 px is spread", 4, 0, 0.1, true, 0.012},
      {"long frames cap at 12 ms", 30, 40, 0.1, true, 0.012},
      {"half of a 10 ms frame", 30, 40, 0.01, true, 0.005},
      {"short frames floor at 3 ms", 30, 40, 0.004, true, 0.003},
      {"frame time 0 falls back to 1/60 s", 30, 40, 0.0, true, 0.008333},
      {"no frame time anywhere falls back to 1/60 s", 30, 40, std::nullopt, true, 0.008333},
      {"NaN falls back to 1/60 s", 30, 40, nan, true, 0.008333},
      {"smoothing off", 30, 40, 0.1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec codec(game_keybinds());
    const Json current = {{"action", {{"Mouse", {{"dx", c.dx}, {"dy", c.dy}}}}}};
    const auto actions = plan_execution(current, nullptr, codec, c.frame_time, std::nullopt, c.smooth);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].at("dx"), c.dx);
    EXPECT_EQ(actions[0].at("dy"), c.dy);
    EXPECT_EQ(planned_duration(actions), c.expected);
  }
}

TEST(ExecutorMouseTest, FrameTimeComesFromTheFirstApplicableSource) {
  struct Case {
    const char* name;
    const char* previous;
    const char* current_times;  // members merged into the current payload
    std::optional<double> frame_time;
    double expected;  // the smoothing duration, half the resolved frame time within [0.003, 0.012]
  };
  const Case cases[] = {
      {"explicit frame time beats dt", R"({"ts": 0.0, "action": {}})", R"({"dt": 0.02, "ts": 1.0})", 0.01, 0.005},
      {"dt beats the ts difference", R"({"ts": 4.0, "action": {}})", R"({"dt": 0.016, "ts": 5.0})", std::nullopt,
       0.008},
      {"null dt falls to the ts difference", R"({"ts": 1.0, "action": {}})", R"({"dt": null, "ts": 1.01})",
       std::nullopt, 0.005},
      {"ts alone when the previous payload has none", R"({"action": {}})", R"({"ts": 0.02})", std::nullopt, 0.01},
      {"ts alone without a previous payload", "null", R"({"ts": 0.01})", std::nullopt, 0.005},
      {"a ts going backwards gives 0", R"({"ts": 2.0, "action": {}})", R"({"ts": 1.0})", std::nullopt, 0.008333},
      {"a negative explicit frame time gives 0", "null", R"({"dt": 0.01})", -1.0, 0.008333},
      {"a negative dt gives 0", "null", R"({"dt": -0.01})", std::nullopt, 0.008333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec codec(game_keybinds());
    Json current = payload(c.current_times);
    current["action"] = {{"Mouse", {{"dx", 30}, {"dy", 40}}}};
    EXPECT_EQ(planned_duration(plan_execution(current, payload(c.previous), codec, c.frame_time)), c.expected);
  }
}

TEST(ExecutorMouseTest, MaximumDeltaClampsEachAxisBeforeSmoothing) {
  struct Case {
    const char* name;
    std::int64_t limit;
    Calls expected;
  };
  const Case cases[] = {
      {"limit 25", 25, {"mouse_move 25,-25 over 0.012", "gamepad_stick left 0.0,0.0"}},
      {"limit above the move keeps it", 100, {"mouse_move 30,-40 over 0.012", "gamepad_stick left 0.0,0.0"}},
      // (2, -2) is shorter than 4 px once clamped, so it is no longer spread.
      {"a clamped move is smoothed by its clamped length", 2, {"mouse_move 2,-2", "gamepad_stick left 0.0,0.0"}},
      {"limit 0 removes the move", 0, {"gamepad_stick left 0.0,0.0"}},
      {"a negative limit counts as 0", -5, {"gamepad_stick left 0.0,0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionCodec codec(game_keybinds());
    const Json current = payload(R"({"action": {"Mouse": {"dx": 30, "dy": -40}, "Stick": {"stick_x": 0, "stick_y": 0}}})");
    EXPECT_EQ(describe_all(plan_execution(current, nullptr, codec, 0.1, c.limit)), c.expected);
  }
}

TEST(ExecutorMouseTest, ClampRemovesMovesThatBecomeStillAndKeepsOtherActionsInPlace) {
  const std::vector<PlannedInputAction> actions = {
      parse_json(R"({"kind": "mouse_move", "dx": 0, "dy": 0})"),
      parse_json(R"({"kind": "key_down", "key": {"vk": 119}})"),
      parse_json(R"({"kind": "mouse_move", "dx": 0, "dy": 7})"),
      parse_json(R"({"kind": "gamepad_stick", "stick_role": "left", "x": 0.0, "y": 0.0})"),
      parse_json(R"({"kind": "mouse_move", "dx": -9, "dy": 3, "section_name": "Mouse"})"),
  };
  const auto clamped = clamp_mouse_moves(actions, 5);
  EXPECT_EQ(describe_all(clamped),
            (Calls{"key_down 119", "mouse_move 0,5", "gamepad_stick left 0.0,0.0", "mouse_move -5,3"}));
  EXPECT_EQ(clamped.back().at("section_name"), "Mouse");
  EXPECT_EQ(describe_all(clamp_mouse_moves(actions, 0)), (Calls{"key_down 119", "gamepad_stick left 0.0,0.0"}));
}

// ---- payload forms and failures ---------------------------------------------------------------

TEST_F(ExecutorTest, BareTokenIsAcceptedAsThePayload) {
  EXPECT_EQ(describe_all(plan_execution(payload(R"({"Move": [1, 0]})"), payload(R"({"Move": [0, 0]})"), codec)),
            (Calls{"key_down 119"}));
}

TEST_F(ExecutorTest, MalformedPayloadsFailBeforeAnyInputIsSent) {
  struct Case {
    const char* name;
    const char* current;
    const char* previous;
    const char* message;
  };
  const Case cases[] = {
      {"current list", "[1, 0]", "null", "current payload must be a dict."},
      {"current text", R"("W")", "null", "current payload must be a dict."},
      {"current action not an object", R"({"action": [1, 0]})", "null", "current payload must contain an action dict."},
      {"current action null", R"({"action": null})", "null", "current payload must contain an action dict."},
      {"previous list", R"({"action": {"Move": [1, 0]}})", "[]", "previous payload must be a dict."},
      {"previous action a number", R"({"action": {"Move": [1, 0]}})", R"({"action": 3})",
       "previous payload must contain an action dict."},
      {"a malformed state section after a valid change", R"({"action": {"Move": [1, 0], "Fire": [2]}})", "null",
       "State values for section 'Fire' must be 0 or 1, got 2."},
      {"a malformed previous state section", R"({"action": {"Move": [1, 0]}})", R"({"action": {"Move": [1]}})",
       "Expected 2 state values for section 'Move', got 1."},
      {"a malformed mouse section after valid changes", R"({"action": {"Move": [1, 0], "Mouse": 4}})", "null",
       "Expected mouse delta object for section 'Mouse', got 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      execute(payload(c.current), payload(c.previous), codec, *library);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_TRUE(performed.empty());
  }
}

// ---- performing the list ----------------------------------------------------------------------

TEST_F(ExecutorTest, ExecutePerformsThePlannedListInOrderAndReturnsIt) {
  const Json previous = payload(R"({"ts": 0.5, "action": {"Move": [1, 0], "Pad": [0]}})");
  const Json current = payload(R"({"ts": 0.6, "action": {"Move": [0, 1], "Fire": [1], "Pad": [1],
      "Mouse": {"dx": 2, "dy": -1}, "Stick": {"stick_x": 0, "stick_y": 0}}})");
  const auto actions = execute(current, previous, codec, *library);
  EXPECT_EQ(describe_all(actions), (Calls{"key_up 119", "key_down 115", "mouse_down left", "gamepad_button_down 0",
                                          "mouse_move 2,-1", "gamepad_stick left 0.0,0.0"}));
  // The centred stick is really sent, so a released stick returns to the middle.
  EXPECT_EQ(performed, (Calls{"key release 119", "key press 115", "mouse press left", "pad press 0", "pad flush",
                              "mouse move 2,-1", "pad left 0.0,0.0", "pad flush"}));
}

TEST_F(ExecutorTest, LibraryErrorsPropagateAfterTheEarlierActionsWerePerformed) {
  ActionCodec bad_stick(game_keybinds("up"));
  const Json current = payload(R"({"action": {"Move": [1, 0], "Stick": {"stick_x": 0.5, "stick_y": 0}}})");
  EXPECT_THROW(execute(current, nullptr, bad_stick, *library), ValueError);
  EXPECT_EQ(performed, (Calls{"key press 119"}));
}

}  // namespace
}  // namespace ldv::runtime
