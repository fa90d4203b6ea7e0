#pragma once
// The capture and naming dialogs of the keybinds editor, also used by the recording and
// inference screens. All are modal.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "game_input/key_codes.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
struct _SDL_Joystick;

namespace ldv::keybinds {

// "Capture Key": the next key press (auto-repeats swallowed) becomes the result.
class KeyCaptureDialog : public QDialog {
  Q_OBJECT
 public:
  explicit KeyCaptureDialog(QWidget* parent = nullptr);
  ~KeyCaptureDialog() override;

  const std::optional<input::KeyCode>& captured() const { return captured_; }
  QLabel* preview() const { return preview_; }
  QPushButton* cancel_button() const { return cancel_; }

  // Runs the dialog; the key, or nothing when cancelled.
  static std::optional<input::KeyCode> capture(QWidget* parent);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void done(int result) override;

 private:
  std::optional<input::KeyCode> captured_;
  QLabel* preview_;
  QPushButton* cancel_;
  bool keyboard_grabbed_ = false;
};

// The first button that goes down after a short baseline, compared by index. Pure, so the
// rule can be tested without a pad.
class GamepadButtonWatcher {
 public:
  static constexpr double BASELINE_SECONDS = 0.35;
  // `now` is seconds since the pad became ready; `states` one entry per button.
  std::optional<int> feed(double now, const std::vector<bool>& states);

 private:
  std::optional<std::vector<bool>> baseline_;
};

// "Capture Gamepad Button": reads the physical pad at `joystick_index` through the joystick layer.
class GamepadButtonCaptureDialog : public QDialog {
  Q_OBJECT
 public:
  explicit GamepadButtonCaptureDialog(int joystick_index = 0, QWidget* parent = nullptr);
  ~GamepadButtonCaptureDialog() override;

  const std::optional<int>& captured() const { return captured_; }
  QLabel* preview() const { return preview_; }

  static std::optional<int> capture(QWidget* parent, int joystick_index = 0);

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void open_joystick();
  void poll();
  void close_joystick();

  int joystick_index_;
  std::optional<int> captured_;
  QLabel* preview_;
  QPushButton* cancel_;
  QTimer* timer_;
  _SDL_Joystick* joystick_ = nullptr;
  bool session_held_ = false;
  double ready_at_ = 0.0;
  GamepadButtonWatcher watcher_;
};

// Asks for a key's name; the default name is the placeholder and the answer for an empty field.
class KeyNameDialog : public QDialog {
  Q_OBJECT
 public:
  KeyNameDialog(QWidget* parent, const QString& title, const QString& default_name,
                const QString& preview_text = QString(), const QString& action_label = QStringLiteral("Add Key"));

  QLineEdit* name_edit() const { return name_edit_; }
  QString default_name() const { return default_name_; }
  // The trimmed text, or the default name when it is empty.
  QString chosen_name() const;

  // Nothing when cancelled.
  static std::optional<QString> get_name(QWidget* parent, const QString& title, const QString& default_name,
                                         const QString& preview_text = QString(),
                                         const QString& action_label = QStringLiteral("Add Key"));

 private:
  QString default_name_;
  QLineEdit* name_edit_;
};

}  // namespace ldv::keybinds
