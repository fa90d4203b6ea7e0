// Key helpers: labels, default names, the ready check and Qt key events to key codes.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <exception>
#include <memory>

#include "common/errors.h"
#include "desktop_app/utils/keys.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv {
namespace {

using input::KeyCode;
using recorder::KeyBinding;
using recorder::KeyType;

// A hook layer that knows Escape and Space but not Control, like a layer with a partial table.
class KeysHookLayer : public testing::FakeHookLayer {
 public:
  const std::vector<input::SpecialKey>& special_keys() const override {
    static const std::vector<input::SpecialKey> table = {{"space", 0x20}, {"esc", 0xff1b}, {"enter", 0xff0d}};
    return table;
  }
};

TEST(KeyLabel, ShowsLabelAndNumberOrNumberAlone) {
  EXPECT_EQ(keys::key_label(KeyCode(119, "w", "linux")), "w  (vk 119)");
  EXPECT_EQ(keys::key_label(KeyCode(5)), "vk 5");
  EXPECT_EQ(keys::key_label(KeyCode(5, std::string())), "vk 5");
}

TEST(KeybindKeyLabel, EveryKeyType) {
  KeyBinding mouse;
  mouse.type = KeyType::mouse;
  mouse.button = "right";
  KeyBinding mouse_default = mouse;
  mouse_default.button.clear();
  KeyBinding delta;
  delta.type = KeyType::mouse_delta;
  KeyBinding stick;
  stick.type = KeyType::stick_delta;
  KeyBinding left_stick = stick;
  left_stick.stick = "left";
  KeyBinding pad;
  pad.type = KeyType::gamepad_button;
  KeyBinding pad3 = pad;
  pad3.gamepad_button = 3;
  KeyBinding keyboard;
  keyboard.type = KeyType::keyboard;
  keyboard.code = KeyCode(0x77, "w", "linux");

  const std::pair<KeyBinding, std::string> cases[] = {
      {mouse, "right"},
      {mouse_default, "left"},
      {delta, "Mouse movement delta"},
      {stick, "Stick (right)"},
      {left_stick, "Stick (left)"},
      {pad, "Gamepad button ?"},
      {pad3, "Gamepad button 3"},
      {keyboard, "w  (vk 119)"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(keys::keybind_key_label(key), expected);
}

TEST(KeybindKeyLabel, KeyboardKeyOfAnotherPlatformIsShownTranslated) {
  KeyBinding key;
  key.type = KeyType::keyboard;
  key.code = KeyCode(0x57, "w", "win32");  // Windows' virtual key for W
  EXPECT_EQ(keys::keybind_key_label(key), "w  (vk 119)");
  // A key nobody can translate is shown as stored, so the user sees what to re-capture.
  key.code = KeyCode(0x99, std::nullopt, "win32");
  EXPECT_EQ(keys::keybind_key_label(key), "vk 153");
}

TEST(KeybindKeyName, TrimmedNameOrDefault) {
  KeyBinding key;
  key.name = "  Jump ";
  EXPECT_EQ(keys::keybind_key_name(key, 0), "Jump");
  key.name = "   ";
  EXPECT_EQ(keys::keybind_key_name(key, 2), "Key 3");
  EXPECT_EQ(keys::default_keybind_key_name(0), "Key 1");
}

TEST(RequireReadyKeybinds, NotReadyListsFailWithThePurposeAndKeepTheCause) {
  recorder::KeybindSection empty_section;
  empty_section.section_name = "Move";
  const recorder::KeybindList cases[] = {{}, {empty_section}};
  for (const auto& keybinds : cases) {
    try {
      keys::require_ready_keybinds(keybinds, "recording a dataset");
      FAIL() << "accepted a list without actions";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Configure at least one keybind section with at least one action before recording a dataset.");
      try {
        std::rethrow_if_nested(error);
        FAIL() << "no cause kept";
      } catch (const ValueError& cause) {
        EXPECT_FALSE(std::string(cause.what()).empty());
      }
    }
  }
}

TEST(RequireReadyKeybinds, ReadyListComesBackAsAnIndependentClone) {
  recorder::KeybindSection section;
  section.section_name = " Move ";
  KeyBinding key;
  key.name = "Left";
  key.code = KeyCode(0x61, "a", "linux");
  section.keys.push_back(key);
  const recorder::KeybindList ready = keys::require_ready_keybinds({section}, "training");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].section_name, "Move");
  EXPECT_EQ(ready[0].keys[0].code->vk(), 0x61);
}

TEST(QtKeyToKeyCode, RulesInOrder) {
  input::ScopedHookLayer layer(std::make_shared<KeysHookLayer>());
  const KeyCode w = input::get_keycode(input::KeyboardKey(std::string("w")));

  struct Case {
    const char* what;
    keys::QtKeyEventFields fields;
    std::int64_t vk;
    std::string label;
  };
  const Case cases[] = {
      {"shifted letter is the letter's key", {Qt::Key_W, "W", 25, false}, w.vk(), "w"},
      {"special key by its label", {Qt::Key_Escape, "\x1b", 9, false}, 0xff1b, "Key.esc"},
      {"Return and Enter are one key", {Qt::Key_Enter, "\r", 104, false}, 0xff0d, "Key.enter"},
      {"unknown key keeps the native number", {0x01001234, "", 777, false}, 777, "qt:16781876"},
      {"special key the layer lacks: native number, short name", {Qt::Key_Control, "", 37, false}, 37, "ctrl"},
      {"macOS Control reported as 0 uses the fallback table", {Qt::Key_Control, "", 0, true}, 59, "ctrl"},
      {"text that names no key is kept as the label", {0x01001235, "\xc3\xa9", 233, false}, 233, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const KeyCode code = keys::keycode_from_qt_fields(c.fields);
    EXPECT_EQ(code.vk(), c.vk) << c.what;
    EXPECT_EQ(code.label().value_or(""), c.label) << c.what;
  }
}

TEST(QtKeyToKeyCode, FromARealEvent) {
  input::ScopedHookLayer layer(std::make_shared<KeysHookLayer>());
  QKeyEvent event(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, 65, 0x20, 0, " ");
  const KeyCode code = keys::keycode_from_qt_event(event);
  EXPECT_EQ(code.vk(), 0x20);
  EXPECT_EQ(code.label().value_or(""), "Key.space");
}

}  // namespace
}  // namespace ldv
