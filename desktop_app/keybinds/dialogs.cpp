#include "desktop_app/keybinds/dialogs.h"

#include <SDL.h>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <exception>
#include <mutex>

#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/utils/keys.h"
#include "game_input/gamepad/sdl_runtime.h"

namespace ldv::keybinds {
namespace {

double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

QLabel* make_label(const QString& text, const char* object_name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(object_name);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// ---- KeyCaptureDialog ---------------------------------------------------------------------

KeyCaptureDialog::KeyCaptureDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("KeyCaptureDialog");
  setWindowTitle("Capture Key");
  setAccessibleName("Capture Key");
  setModal(true);
  resize(360, 180);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(make_label("Press a key to capture it", "DialogTitle", this));
  layout->addWidget(make_label("Keep this dialog focused and press the key once.", "StatusLabel", this));
  preview_ = make_label("Waiting for key input...", "CapturePreview", this);
  preview_->setAccessibleDescription("Captured key");
  layout->addWidget(preview_);
  layout->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel_ = ui::make_button("Cancel", "SecondaryButton", this);
  // Space or Return must reach the capture, not press the button.
  cancel_->setFocusPolicy(Qt::NoFocus);
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(cancel_);
  layout->addLayout(row);
}

KeyCaptureDialog::~KeyCaptureDialog() {
  if (keyboard_grabbed_) releaseKeyboard();
}

void KeyCaptureDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  activateWindow();
  raise();
  setFocus(Qt::OtherFocusReason);
  grabKeyboard();
  keyboard_grabbed_ = true;
}

bool KeyCaptureDialog::event(QEvent* event) {
  // Tab and shortcuts are consumed before keyPressEvent otherwise; every key is a candidate.
  if (event->type() == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  if (event->type() == QEvent::KeyPress) {
    keyPressEvent(static_cast<QKeyEvent*>(event));
    return true;
  }
  return QDialog::event(event);
}

void KeyCaptureDialog::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (event->isAutoRepeat() || captured_) return;
  captured_ = keys::keycode_from_qt_event(*event);
  preview_->setText(QString::fromStdString("Captured:  " + keys::key_label(*captured_)));
  accept();
}

void KeyCaptureDialog::done(int result) {
  if (keyboard_grabbed_) {
    releaseKeyboard();
    keyboard_grabbed_ = false;
  }
  QDialog::done(result);
}

std::optional<input::KeyCode> KeyCaptureDialog::capture(QWidget* parent) {
  KeyCaptureDialog dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.captured();
}

// ---- GamepadButtonWatcher -----------------------------------------------------------------

std::optional<int> GamepadButtonWatcher::feed(double now, const std::vector<bool>& states) {
  if (now < BASELINE_SECONDS || !baseline_) {
    baseline_ = states;
    return std::nullopt;
  }
  const std::size_t common = std::min(states.size(), baseline_->size());
  for (std::size_t i = 0; i < common; ++i) {
    if (states[i] && !(*baseline_)[i]) return static_cast<int>(i);
  }
  baseline_ = states;
  return std::nullopt;
}

// ---- GamepadButtonCaptureDialog -----------------------------------------------------------

GamepadButtonCaptureDialog::GamepadButtonCaptureDialog(int joystick_index, QWidget* parent)
    : QDialog(parent), joystick_index_(joystick_index < 0 ? 0 : joystick_index) {
  setObjectName("GamepadButtonCaptureDialog");
  setWindowTitle("Capture Gamepad Button");
  setAccessibleName("Capture Gamepad Button");
  setModal(true);
  resize(400, 200);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(make_label("Press a controller button to capture it", "DialogTitle", this));
  layout->addWidget(make_label("Hold the controller still for a moment while this dialog opens (it reads the "
                               "resting state then), then press the button once. Needs a connected gamepad "
                               "and the joystick library.",
                               "StatusLabel", this));
  preview_ = make_label("Initializing controller...", "CapturePreview", this);
  preview_->setAccessibleDescription("Captured button");
  layout->addWidget(preview_);
  layout->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel_ = ui::make_button("Cancel", "SecondaryButton", this);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(cancel_);
  layout->addLayout(row);
  timer_ = new QTimer(this);
  timer_->setInterval(16);
  connect(timer_, &QTimer::timeout, this, &GamepadButtonCaptureDialog::poll);
}

GamepadButtonCaptureDialog::~GamepadButtonCaptureDialog() { close_joystick(); }

void GamepadButtonCaptureDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Opened one turn later: a failure rejects the dialog, which must happen inside its event loop.
  QTimer::singleShot(0, this, &GamepadButtonCaptureDialog::open_joystick);
}

void GamepadButtonCaptureDialog::open_joystick() {
  if (session_held_ || !isVisible()) return;
  QString failure;
  try {
    input::sdl::apply_video_driver_default();
    input::sdl::acquire();
    session_held_ = true;
    std::lock_guard lock(input::sdl::joystick_mutex());
    const int count = SDL_NumJoysticks();
    if (count < joystick_index_ + 1) {
      failure = QString("No gamepad at index %1. Found %2 controller(s). Connect a controller and try again.")
                    .arg(joystick_index_)
                    .arg(count < 0 ? 0 : count);
    } else {
      joystick_ = SDL_JoystickOpen(joystick_index_);
      if (!joystick_) {
        failure = QString("Could not open the gamepad at index %1: %2").arg(joystick_index_).arg(SDL_GetError());
      } else {
        const char* name = SDL_JoystickName(joystick_);
        preview_->setText(QString("Ready \u2014 %1\nPress a button\u2026").arg(name ? name : "gamepad"));
      }
    }
  } catch (const std::exception& error) {
    failure = QString("The joystick library must be installed and working to capture gamepad buttons (%1).")
                  .arg(QString::fromUtf8(error.what()));
  }
  if (!failure.isEmpty()) {
    close_joystick();
    ui::show_warning(this, "Gamepad unavailable", failure);
    reject();
    return;
  }
  ready_at_ = now_seconds();
  timer_->start();
}

void GamepadButtonCaptureDialog::poll() {
  if (!joystick_) return;
  std::vector<bool> states;
  {
    std::lock_guard lock(input::sdl::joystick_mutex());
    SDL_PumpEvents();
    SDL_JoystickUpdate();
    const int buttons = SDL_JoystickNumButtons(joystick_);
    for (int i = 0; i < buttons; ++i) states.push_back(SDL_JoystickGetButton(joystick_, i) != 0);
  }
  if (const auto button = watcher_.feed(now_seconds() - ready_at_, states)) {
    captured_ = *button;
    preview_->setText(QString("Captured: button %1").arg(*button));
    accept();
  }
}

void GamepadButtonCaptureDialog::close_joystick() {
  timer_->stop();
  if (joystick_) {
    std::lock_guard lock(input::sdl::joystick_mutex());
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
  }
  if (session_held_) {
    input::sdl::release();
    session_held_ = false;
  }
}

void GamepadButtonCaptureDialog::done(int result) {
  close_joystick();
  QDialog::done(result);
}

std::optional<int> GamepadButtonCaptureDialog::capture(QWidget* parent, int joystick_index) {
  GamepadButtonCaptureDialog dialog(joystick_index, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.captured();
}

// ---- KeyNameDialog ------------------------------------------------------------------------

KeyNameDialog::KeyNameDialog(QWidget* parent, const QString& title, const QString& default_name,
                             const QString& preview_text, const QString& action_label)
    : QDialog(parent), default_name_(default_name) {
  setObjectName("KeyNameDialog");
  setWindowTitle(title);
  setAccessibleName(title);
  setModal(true);
  setMinimumSize(420, 280);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 20);
  layout->setSpacing(12);
  layout->addWidget(make_label(title, "DialogTitle", this));
  if (!preview_text.isEmpty()) {
    auto* preview = make_label(preview_text, "CapturePreview", this);
    preview->setAccessibleDescription("Key");
    layout->addWidget(preview);
  }
  layout->addWidget(make_label("Name", "FormLabel", this));
  name_edit_ = new QLineEdit(this);
  name_edit_->setPlaceholderText(default_name);
  name_edit_->setAccessibleName("Name");
  layout->addWidget(name_edit_);
  layout->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* cancel = ui::make_button("Cancel", "SecondaryButton", this);
  auto* action = ui::make_button(action_label, "PrimaryButton", this);
  action->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(action, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(cancel);
  row->addWidget(action);
  layout->addLayout(row);
  name_edit_->setFocus();
}

QString KeyNameDialog::chosen_name() const {
  const QString text = name_edit_->text().trimmed();
  return text.isEmpty() ? default_name_ : text;
}

std::optional<QString> KeyNameDialog::get_name(QWidget* parent, const QString& title, const QString& default_name,
                                               const QString& preview_text, const QString& action_label) {
  KeyNameDialog dialog(parent, title, default_name, preview_text, action_label);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.chosen_name();
}

}  // namespace ldv::keybinds
