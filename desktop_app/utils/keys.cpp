#include "desktop_app/utils/keys.h"

#include <QKeyEvent>
#include <QString>
#include <QSysInfo>
#include <exception>
#include <utility>

#include "common/errors.h"
#include "recorder/keybinds_io.h"

namespace ldv::keys {
namespace {

struct QtKeyName {
  int qt_key;
  const char* name;
};

// Keys that carry no useful text of their own: they are stored by a platform-neutral label so
// that a keybind file moves between machines.
constexpr QtKeyName SPECIAL_KEYS[] = {
    {Qt::Key_Space, "Key.space"},         {Qt::Key_Return, "Key.enter"},       {Qt::Key_Enter, "Key.enter"},
    {Qt::Key_Escape, "Key.esc"},          {Qt::Key_Tab, "Key.tab"},            {Qt::Key_Backspace, "Key.backspace"},
    {Qt::Key_Delete, "Key.delete"},       {Qt::Key_Insert, "Key.insert"},      {Qt::Key_Home, "Key.home"},
    {Qt::Key_End, "Key.end"},             {Qt::Key_PageUp, "Key.page_up"},     {Qt::Key_PageDown, "Key.page_down"},
    {Qt::Key_Left, "Key.left"},           {Qt::Key_Right, "Key.right"},        {Qt::Key_Up, "Key.up"},
    {Qt::Key_Down, "Key.down"},           {Qt::Key_Shift, "Key.shift"},        {Qt::Key_Control, "Key.ctrl"},
    {Qt::Key_Alt, "Key.alt"},             {Qt::Key_Meta, "Key.cmd"},           {Qt::Key_CapsLock, "Key.caps_lock"},
    {Qt::Key_F1, "Key.f1"},   {Qt::Key_F2, "Key.f2"},   {Qt::Key_F3, "Key.f3"},   {Qt::Key_F4, "Key.f4"},
    {Qt::Key_F5, "Key.f5"},   {Qt::Key_F6, "Key.f6"},   {Qt::Key_F7, "Key.f7"},   {Qt::Key_F8, "Key.f8"},
    {Qt::Key_F9, "Key.f9"},   {Qt::Key_F10, "Key.f10"}, {Qt::Key_F11, "Key.f11"}, {Qt::Key_F12, "Key.f12"},
    {Qt::Key_F13, "Key.f13"}, {Qt::Key_F14, "Key.f14"}, {Qt::Key_F15, "Key.f15"}, {Qt::Key_F16, "Key.f16"},
    {Qt::Key_F17, "Key.f17"}, {Qt::Key_F18, "Key.f18"}, {Qt::Key_F19, "Key.f19"}, {Qt::Key_F20, "Key.f20"},
    {Qt::Key_F21, "Key.f21"}, {Qt::Key_F22, "Key.f22"}, {Qt::Key_F23, "Key.f23"}, {Qt::Key_F24, "Key.f24"},
};

struct QtKeyCode {
  int qt_key;
  std::int64_t code;
};

// Carbon key codes, for the keys Qt reports without a native key on macOS.
constexpr QtKeyCode DARWIN_FALLBACK[] = {
    {Qt::Key_Space, 49},     {Qt::Key_Return, 36},    {Qt::Key_Enter, 76},  {Qt::Key_Escape, 53},
    {Qt::Key_Tab, 48},       {Qt::Key_Backspace, 51}, {Qt::Key_Delete, 117}, {Qt::Key_Home, 115},
    {Qt::Key_End, 119},      {Qt::Key_PageUp, 116},   {Qt::Key_PageDown, 121}, {Qt::Key_Left, 123},
    {Qt::Key_Right, 124},    {Qt::Key_Down, 125},     {Qt::Key_Up, 126},    {Qt::Key_Shift, 56},
    {Qt::Key_Control, 59},   {Qt::Key_Alt, 58},       {Qt::Key_Meta, 55},   {Qt::Key_CapsLock, 57},
    {Qt::Key_F1, 122},  {Qt::Key_F2, 120},  {Qt::Key_F3, 99},   {Qt::Key_F4, 118},  {Qt::Key_F5, 96},
    {Qt::Key_F6, 97},   {Qt::Key_F7, 98},   {Qt::Key_F8, 100},  {Qt::Key_F9, 101},  {Qt::Key_F10, 109},
    {Qt::Key_F11, 103}, {Qt::Key_F12, 111}, {Qt::Key_F13, 105}, {Qt::Key_F14, 107}, {Qt::Key_F15, 113},
    {Qt::Key_F16, 106}, {Qt::Key_F17, 64},  {Qt::Key_F18, 79},  {Qt::Key_F19, 80},  {Qt::Key_F20, 90},
};

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::optional<input::KeyCode> resolve_quietly(const std::string& label) {
  try {
    return input::get_keycode(input::KeyboardKey(label));
  } catch (const std::exception&) {
    return std::nullopt;  // the next rule gets its turn
  }
}

// The text when it is exactly one printable character other than a space.
std::optional<QString> single_printable(const std::string& text) {
  const QString qtext = QString::fromStdString(text);
  const QList<uint> points = qtext.toUcs4();
  if (points.size() != 1) return std::nullopt;
  const char32_t point = points.front();
  if (!QChar::isPrint(point) || QChar::isSpace(point)) return std::nullopt;
  return qtext;
}

}  // namespace

std::string key_label(const input::KeyCode& code) {
  const std::string vk = std::to_string(code.vk());
  if (code.label() && !code.label()->empty()) return *code.label() + "  (vk " + vk + ")";
  return "vk " + vk;
}

std::string keybind_key_label(const recorder::KeyBinding& key) {
  using recorder::KeyType;
  switch (key.type) {
    case KeyType::keyboard: {
      if (!key.code) return std::string();
      if (const auto here = input::translate_keycode_to_current_platform(*key.code)) return key_label(*here);
      return key_label(*key.code);
    }
    case KeyType::mouse: return key.button.empty() ? std::string("left") : key.button;
    case KeyType::mouse_delta: return "Mouse movement delta";
    case KeyType::stick_delta: return "Stick (" + (key.stick.empty() ? std::string("right") : key.stick) + ")";
    case KeyType::gamepad_button:
      return "Gamepad button " + (key.gamepad_button ? std::to_string(*key.gamepad_button) : std::string("?"));
  }
  return "Unknown";
}

std::string default_keybind_key_name(int index) { return "Key " + std::to_string(index + 1); }

std::string keybind_key_name(const recorder::KeyBinding& key, int index) {
  const std::string name = trimmed(key.name);
  return name.empty() ? default_keybind_key_name(index) : name;
}

recorder::KeybindList require_ready_keybinds(const recorder::KeybindList& keybinds, std::string_view purpose) {
  try {
    return recorder::clone_keybinds(keybinds, /*allow_empty=*/false);
  } catch (const std::exception&) {
    std::throw_with_nested(ValueError("Configure at least one keybind section with at least one action before " +
                                      std::string(purpose) + "."));
  }
}

std::optional<std::string> qt_special_key_name(int qt_key) {
  for (const QtKeyName& entry : SPECIAL_KEYS) {
    if (entry.qt_key == qt_key) return std::string(entry.name);
  }
  return std::nullopt;
}

std::optional<std::int64_t> darwin_fallback_keycode(int qt_key) {
  for (const QtKeyCode& entry : DARWIN_FALLBACK) {
    if (entry.qt_key == qt_key) return entry.code;
  }
  return std::nullopt;
}

input::KeyCode keycode_from_qt_fields(const QtKeyEventFields& fields) {
  const auto special = qt_special_key_name(fields.qt_key);
  if (special) {
    if (auto code = resolve_quietly(*special)) return *code;
  }
  if (const auto character = single_printable(fields.text)) {
    // Shift+W types "W" but is the same key as "w".
    const QString label = character->size() == 1 && character->at(0).isLetter() ? character->toLower() : *character;
    if (auto code = resolve_quietly(label.toStdString())) return *code;
  }
  std::int64_t vk = fields.native_virtual_key;
  if (fields.macos && vk == 0) {
    if (const auto fallback = darwin_fallback_keycode(fields.qt_key)) vk = *fallback;
  }
  std::string label;
  if (!fields.text.empty()) {
    label = fields.text;
  } else if (special) {
    label = special->substr(4);  // without "Key."
  } else {
    label = "qt:" + std::to_string(fields.qt_key);
  }
  return input::KeyCode(vk, label, std::nullopt);
}

input::KeyCode keycode_from_qt_event(const QKeyEvent& event) {
  QtKeyEventFields fields;
  fields.qt_key = event.key();
  fields.text = event.text().toStdString();
  fields.native_virtual_key = event.nativeVirtualKey();
  fields.macos = QSysInfo::kernelType() == QLatin1String("darwin");
  return keycode_from_qt_fields(fields);
}

}  // namespace ldv::keys
