// The keybinds screen: edits reach keybinds.json through the autosave in the file layout, the
// capture and name dialogs, refusals, and flags the editor does not show surviving edits.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/errors.h"
#include "desktop_app/keybinds/dialogs.h"
#include "desktop_app/keybinds/tab.h"
#include "game_input/gamepad/sdl_gamepad.h"
#include "game_input/gamepad/sdl_runtime.h"
#include "recorder/keybinds_io.h"
#include "tests/desktop_app/dialog_script.h"
#include "tests/desktop_app/shell_test_support.h"

namespace ldv {
namespace {

using keybinds::KeybindsTab;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using test::DialogScript;

DialogScript::Step press_key(Qt::Key key, const QString& text) {
  return [key, text](QDialog* dialog) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(dialog, &press);
  };
}

DialogScript::Step name_as(const QString& name) {
  return [name](QDialog* dialog) {
    if (!name.isNull()) static_cast<keybinds::KeyNameDialog*>(dialog)->name_edit()->setText(name);
    dialog->accept();
  };
}

DialogScript::Step reject() {
  return [](QDialog* dialog) { dialog->reject(); };
}

class KeybindsTabTest : public ::testing::Test {
 protected:
  void SetUp() override { project_ = root_.create("Tab"); }
  std::filesystem::path file() const { return project_.root / "keybinds.json"; }
  // Lets the autosave timer fire as it would after the last edit.
  static void settle() { QTest::qWait(KeybindsTab::AUTOSAVE_DELAY_MS + 150); }

  test::ProjectsRoot root_;
  projects::Project project_;
  test::MessageRecorder messages_;
};

TEST_F(KeybindsTabTest, EditsAreAutosavedInTheFileLayout) {
  KeybindsTab tab(project_);
  QSignalSpy saved(&tab, &KeybindsTab::keybinds_saved);
  tab.add_section();
  EXPECT_EQ(tab.status_label()->text(), "Modified (unsaved): added section.");
  QTest::keyClicks(tab.section_name_edit(), "");
  tab.section_name_edit()->selectAll();
  QTest::keyClicks(tab.section_name_edit(), "Move");
  EXPECT_EQ(tab.section_list()->item(0)->text(), "Move");

  {
    DialogScript script;
    script.then("Capture Key", press_key(Qt::Key_A, "a")).then("Name Keyboard Key", name_as(QString()));
    tab.add_keyboard_key();
    script.then("Capture Key", press_key(Qt::Key_D, "d")).then("Name Keyboard Key", name_as("Right"));
    tab.add_keyboard_key();
  }
  ASSERT_EQ(tab.key_table()->rowCount(), 2);
  EXPECT_EQ(tab.key_table()->item(0, 0)->text(), "Key 1");
  EXPECT_EQ(tab.key_table()->item(1, 2)->text(), "d  (vk 100)");
  tab.key_table()->item(0, 0)->setText("  Left ");
  EXPECT_EQ(tab.key_table()->item(0, 0)->text(), "Left");
  EXPECT_EQ(tab.status_label()->text(), "Modified (unsaved): renamed key in Move.");
  tab.section_list()->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(tab.status_label()->text(), "Modified (unsaved): 'Move' disabled.");
  settle();

  const std::string key_a =
      "      {\n"
      "        \"name\": \"Left\",\n"
      "        \"type\": \"keyboard\",\n"
      "        \"code\": {\n"
      "          \"vk\": 97,\n"
      "          \"label\": \"a\",\n"
      "          \"platform\": \"linux\"\n"
      "        }\n"
      "      },\n";
  const std::string key_d =
      "      {\n"
      "        \"name\": \"Right\",\n"
      "        \"type\": \"keyboard\",\n"
      "        \"code\": {\n"
      "          \"vk\": 100,\n"
      "          \"label\": \"d\",\n"
      "          \"platform\": \"linux\"\n"
      "        }\n"
      "      }\n";
  EXPECT_EQ(read_file(file()), "[\n  {\n    \"section_name\": \"Move\",\n    \"keys\": [\n" + key_a + key_d +
                                   "    ],\n    \"enabled\": false\n  }\n]\n");
  EXPECT_TRUE(tab.status_label()->text().startsWith("Autosaved  -  keybinds.json"));
  EXPECT_GE(saved.count(), 1);

  tab.section_list()->item(0)->setCheckState(Qt::Checked);
  settle();
  EXPECT_EQ(read_file(file()),
            "[\n  {\n    \"section_name\": \"Move\",\n    \"keys\": [\n" + key_a + key_d + "    ]\n  }\n]\n");
}

TEST_F(KeybindsTabTest, ActionsAreEnabledOnlyWithSomethingToActOn) {
  KeybindsTab tab(project_);
  const auto enabled = [&](const QString& name) {
    for (auto* button : tab.findChildren<QAbstractButton*>()) {
      if (button->accessibleName() == name) return button->isEnabled();
    }
    ADD_FAILURE() << "no button " << name.toStdString();
    return false;
  };
  EXPECT_FALSE(enabled("Remove"));
  EXPECT_FALSE(enabled("Add a keyboard key"));
  EXPECT_FALSE(tab.section_name_edit()->isEnabled());
  EXPECT_TRUE(enabled("+ Add Section"));
  tab.add_section();
  EXPECT_TRUE(enabled("Remove"));
  EXPECT_TRUE(enabled("Add a keyboard key"));
  EXPECT_FALSE(enabled("Remove selected")) << "no key selected";
  tab.load_json_from([&] {
    write_file(project_.root / "k.json", R"([{"section_name": "S", "keys": [{"name": "A", "type": "mouse"}]}])");
    return project_.root / "k.json";
  }());
  tab.key_table()->selectRow(0);
  EXPECT_TRUE(enabled("Remove selected"));
  EXPECT_TRUE(enabled("Re-capture selected"));
}

TEST_F(KeybindsTabTest, AnInvalidNameKeepsThePreviousFileUntilItIsValidAgain) {
  KeybindsTab tab(project_);
  tab.add_section();
  settle();
  const std::string before = read_file(file());
  tab.section_name_edit()->selectAll();
  QTest::keyClick(tab.section_name_edit(), Qt::Key_Backspace);
  EXPECT_EQ(tab.section_list()->item(0)->text(), "Untitled");
  settle();
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(messages_.messages.empty()) << "the autosave stays silent";

  tab.add_section();  // "New Section" again once the first one is nameless
  EXPECT_EQ(tab.section_list()->item(1)->text(), "New Section");
  tab.section_list()->setCurrentRow(0);
  QTest::keyClicks(tab.section_name_edit(), "New Section");  // a duplicate
  settle();
  EXPECT_EQ(read_file(file()), before);
  EXPECT_THROW(tab.save_current(), ValueError);
  EXPECT_EQ(read_file(file()), before);

  QTest::keyClicks(tab.section_name_edit(), " 2");
  settle();
  EXPECT_NE(read_file(file()).find("\"New Section 2\""), std::string::npos);
}

TEST_F(KeybindsTabTest, FlagsTheEditorDoesNotShowSurviveEdits) {
  const std::filesystem::path other = project_.root / "imported.json";
  write_file(other, R"([
  {"section_name": "Act", "keys": [
    {"name": "Fire", "type": "keyboard", "code": {"vk": 102, "label": "f", "platform": "linux"},
     "tap_event": true, "tap_cooldown_ms": 120},
    {"name": "Menu", "type": "mouse", "button": "middle", "ui_toggle": true}]},
  {"section_name": "Look", "keys": [
    {"name": "Aim", "type": "stick_delta", "stick": "left", "deadzone": 0.2, "axis_x": 3, "axis_y": 4}]}
])");
  KeybindsTab tab(project_);
  tab.load_json_from(other);
  EXPECT_TRUE(tab.status_label()->text().startsWith(QString::fromUtf8("Loaded  \u2014  ")));
  EXPECT_EQ(read_file(file()), "[]\n") << "loading alone does not write the project file";
  tab.key_table()->item(0, 0)->setText("Shoot");
  tab.section_list()->item(1)->setCheckState(Qt::Unchecked);
  settle();
  const recorder::KeybindList saved = recorder::load_keybinds_json(file());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].keys[0].name, "Shoot");
  EXPECT_TRUE(saved[0].keys[0].tap_event);
  EXPECT_EQ(saved[0].keys[0].tap_cooldown_ms, 120);
  EXPECT_TRUE(saved[0].keys[1].ui_toggle);
  EXPECT_EQ(saved[1].keys[0].deadzone, 0.2);
  EXPECT_EQ(saved[1].keys[0].axis_x, 3);
  EXPECT_EQ(saved[1].keys[0].axis_y, 4);
  EXPECT_FALSE(saved[1].enabled);
}

TEST_F(KeybindsTabTest, NextKeyNameSkipsNamesInUse) {
  write_file(file(), R"([{"section_name": "S", "keys": [
    {"name": "Key 1", "type": "mouse", "button": "left"},
    {"name": "Key 3", "type": "mouse", "button": "right"}]}])");
  KeybindsTab tab(project_);
  QString proposed;
  {
    DialogScript script;
    script.then("Add Mouse Button", [&](QDialog* dialog) {
      proposed = dialog->findChild<QLineEdit*>()->placeholderText();
      dialog->findChild<QComboBox*>()->setCurrentText("middle");
      dialog->accept();
    });
    tab.add_mouse_key();
  }
  EXPECT_EQ(proposed, "Key 4");
  ASSERT_EQ(tab.edited_keybinds()[0].keys.size(), 3u);
  EXPECT_EQ(tab.edited_keybinds()[0].keys[2].name, "Key 4");
  EXPECT_EQ(tab.edited_keybinds()[0].keys[2].button, "middle");
}

TEST_F(KeybindsTabTest, SectionsRefuseKeysThatDoNotFit) {
  write_file(file(), R"([
  {"section_name": "Mouse", "keys": [{"name": "Look", "type": "mouse_delta"}]},
  {"section_name": "Stick", "keys": [{"name": "Move", "type": "stick_delta", "stick": "left"}]},
  {"section_name": "Buttons", "keys": [{"name": "Fire", "type": "mouse", "button": "left"}]}
])");
  KeybindsTab tab(project_);
  struct Case {
    int section;
    void (KeybindsTab::*add)();
    const char* text;
  };
  const Case cases[] = {
      {0, &KeybindsTab::add_keyboard_key, "A mouse_delta section cannot contain keyboard or mouse keys."},
      {0, &KeybindsTab::add_gamepad_button, "A mouse_delta section cannot contain keyboard or mouse keys."},
      {1, &KeybindsTab::add_mouse_key, "A stick_delta section cannot contain keyboard, mouse, or gamepad keys."},
      {2, &KeybindsTab::add_mouse_delta, "Mouse delta must be the only tracked key in its section."},
      {2, &KeybindsTab::add_stick_delta, "Stick delta must be the only tracked key in its section."},
  };
  for (const Case& c : cases) {
    messages_.messages.clear();
    tab.section_list()->setCurrentRow(c.section);
    (tab.*c.add)();
    ASSERT_EQ(messages_.messages.size(), 1u) << c.text;
    EXPECT_EQ(messages_.messages[0].title, "Invalid Section");
    EXPECT_EQ(messages_.messages[0].text, c.text);
  }
  EXPECT_EQ(tab.edited_keybinds()[2].keys.size(), 1u);

  messages_.messages.clear();
  tab.key_table()->selectRow(0);  // a mouse row cannot be re-captured
  tab.recapture_selected();
  ASSERT_EQ(messages_.messages.size(), 1u);
  EXPECT_EQ(messages_.messages[0].title, "Cannot Re-capture");
  EXPECT_EQ(messages_.messages[0].text, "Select a keyboard or gamepad button row first.");
}

TEST_F(KeybindsTabTest, CancelledDialogsAddNothingAndDeltasNeedAnEmptySection) {
  KeybindsTab tab(project_);
  tab.add_section();
  {
    DialogScript script;
    script.then("Capture Key", reject());
    tab.add_keyboard_key();
    script.then("Capture Key", press_key(Qt::Key_Q, "q")).then("Name Keyboard Key", reject());
    tab.add_keyboard_key();
    script.then("Stick Side", [](QDialog* dialog) {
      static_cast<QInputDialog*>(dialog)->setTextValue("left");
      dialog->accept();
    });
    script.then("Name Stick Delta", name_as("Move"));
    tab.add_stick_delta();
  }
  const auto& keys = tab.edited_keybinds()[0].keys;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, recorder::KeyType::stick_delta);
  EXPECT_EQ(keys[0].stick, "left");
  EXPECT_EQ(tab.key_table()->item(0, 2)->text(), "Stick (left)");
}

TEST_F(KeybindsTabTest, RecaptureReplacesTheCodeAndKeepsTheRowSelected) {
  write_file(file(), R"([{"section_name": "S", "keys": [
    {"name": "A", "type": "mouse", "button": "left"},
    {"name": "Jump", "type": "keyboard", "code": {"vk": 32, "label": "Key.space", "platform": "linux"}}]}])");
  KeybindsTab tab(project_);
  tab.key_table()->selectRow(1);
  {
    DialogScript script;
    script.then("Capture Key", press_key(Qt::Key_J, "j"));
    tab.recapture_selected();
  }
  EXPECT_EQ(tab.edited_keybinds()[0].keys[1].code->label(), "j");
  EXPECT_EQ(tab.key_table()->currentRow(), 1);
  EXPECT_EQ(tab.status_label()->text(), "Modified (unsaved): re-captured key in S.");
}

TEST_F(KeybindsTabTest, KeysOfAnotherPlatformThatDoNotTranslateAreFlagged) {
  write_file(file(), R"([{"section_name": "S", "keys": [
    {"name": "Odd", "type": "keyboard", "code": {"vk": 153, "platform": "win32"}}]}])");
  KeybindsTab tab(project_);
  EXPECT_FALSE(tab.warning_label()->isHidden());
  EXPECT_TRUE(tab.warning_label()->text().contains("1 keybind(s) could not be mapped to this platform: S / Odd."));
}

TEST(KeyCaptureDialog, AutoRepeatIsSwallowedAndTheFirstPressCaptured) {
  keybinds::KeyCaptureDialog dialog;
  dialog.show();
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w", /*autorep=*/true);
  QApplication::sendEvent(&dialog, &repeat);
  EXPECT_FALSE(dialog.captured().has_value());
  EXPECT_TRUE(dialog.isVisible());
  QKeyEvent tab_key(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
  QApplication::sendEvent(&dialog, &tab_key);  // Tab is a key to capture, not focus movement
  ASSERT_TRUE(dialog.captured().has_value());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.preview()->text().startsWith("Captured:  "));
  EXPECT_EQ(dialog.cancel_button()->focusPolicy(), Qt::NoFocus);
}

TEST(KeyNameDialog, EmptyAnswerIsTheDefaultName) {
  keybinds::KeyNameDialog dialog(nullptr, "Name Keyboard Key", "Key 2", "w  (vk 119)");
  EXPECT_EQ(dialog.name_edit()->placeholderText(), "Key 2");
  dialog.name_edit()->setText("   ");
  EXPECT_EQ(dialog.chosen_name(), "Key 2");
  dialog.name_edit()->setText(" Jump ");
  EXPECT_EQ(dialog.chosen_name(), "Jump");
}

TEST(GamepadButtonWatcher, ButtonsHeldAtOpeningAreBaselineNotCaptures) {
  keybinds::GamepadButtonWatcher watcher;
  EXPECT_FALSE(watcher.feed(0.0, {false, true}));
  EXPECT_FALSE(watcher.feed(0.2, {true, true})) << "changes inside the baseline window are not captured";
  EXPECT_FALSE(watcher.feed(0.5, {true, true})) << "still held since opening";
  EXPECT_FALSE(watcher.feed(0.6, {false, true}));
  EXPECT_EQ(watcher.feed(0.7, {true, true, true}), 0) << "pressed again after release";
  keybinds::GamepadButtonWatcher later;
  EXPECT_FALSE(later.feed(1.0, {false, false})) << "the first reading is always the baseline";
  EXPECT_EQ(later.feed(1.1, {false, true}), 1);
}

// The pad is SDL's in-process virtual joystick: the dialog reads it exactly as a physical one.
TEST(GamepadButtonCaptureDialog, AButtonHeldAtOpeningIsIgnoredUntilPressedAgain) {
  input::SdlGamepadBackend pad;
  pad.press_button(2);
  pad.flush();
  std::optional<int> seen_before_release;
  QTimer::singleShot(600, [&] {
    auto* dialog = qobject_cast<keybinds::GamepadButtonCaptureDialog*>(QApplication::activeModalWidget());
    if (dialog) seen_before_release = dialog->captured();
    std::lock_guard lock(input::sdl::joystick_mutex());
    pad.release_button(2);
    pad.flush();
  });
  QTimer::singleShot(800, [&] {
    std::lock_guard lock(input::sdl::joystick_mutex());
    pad.press_button(2);
    pad.flush();
  });
  QTimer::singleShot(5000, [] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  });
  EXPECT_EQ(keybinds::GamepadButtonCaptureDialog::capture(nullptr, pad.device_index()), 2);
  EXPECT_FALSE(seen_before_release.has_value());
}

TEST(GamepadButtonCaptureDialog, NoPadAtTheIndexIsReportedAndTheDialogCloses) {
  test::MessageRecorder messages;
  QTimer::singleShot(5000, [] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  });
  EXPECT_FALSE(keybinds::GamepadButtonCaptureDialog::capture(nullptr, 9).has_value());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Gamepad unavailable");
  EXPECT_TRUE(messages.messages[0].text.startsWith("No gamepad at index 9. Found "));
  EXPECT_TRUE(messages.messages[0].text.endsWith("controller(s). Connect a controller and try again."));
  EXPECT_EQ(input::sdl::user_count(), 0) << "the joystick layer is shut down again";
}

}  // namespace
}  // namespace ldv
