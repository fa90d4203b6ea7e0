#include "game_input/input_library.h"

#include "common/errors.h"
#include "game_input/input_log.h"

namespace ldv::input {

InputHold::~InputHold() {
  if (!release_) return;
  try {
    release_();
  } catch (const std::exception& error) {
    log_warning("game_input.controllers", std::string("Releasing a held input failed: ") + error.what());
  }
}

InputLibrary::InputLibrary() : InputLibrary(Options{}) {}

InputLibrary::InputLibrary(Options options)
    : mouse_(options.mouse ? std::move(options.mouse) : std::make_shared<MouseController>()),
      keyboard_(options.keyboard ? std::move(options.keyboard) : std::make_shared<KeyboardController>()),
      monitor_(std::move(options.monitor)),
      gamepad_(std::move(options.gamepad)),
      lazy_gamepad_(options.lazy_gamepad),
      gamepad_factory_(std::move(options.gamepad_factory)) {
  if (!gamepad_factory_) gamepad_factory_ = [] { return std::make_shared<GamepadController>(); };
}

InputLibrary::~InputLibrary() = default;

ControllerBundle InputLibrary::controllers() { return {mouse_, keyboard_, gamepad_if_available()}; }

InputStateMonitor& InputLibrary::monitor() {
  if (!monitor_) monitor_ = std::make_shared<InputStateMonitor>();
  return *monitor_;
}

CursorVisibility InputLibrary::is_system_cursor_visible() const { return ::ldv::input::is_system_cursor_visible(); }

// ---- mouse ----------------------------------------------------------------------------------

std::pair<int, int> InputLibrary::mouse_position() { return mouse_->position(); }
std::pair<int, int> InputLibrary::mouse_delta() { return monitor().mouse_delta(); }
std::pair<int, int> InputLibrary::last_mouse_delta() { return monitor().last_mouse_delta(); }
std::unordered_set<KeyCode> InputLibrary::pressed_keycodes() { return monitor().pressed_keycodes(); }
void InputLibrary::set_mouse_mode(std::string_view mode) { mouse_->set_mouse_mode(mode); }
std::string InputLibrary::mouse_mode() const { return mouse_->mouse_mode(); }

void InputLibrary::move_mouse(int dx, int dy, std::optional<double> duration_s) { mouse_->move(dx, dy, duration_s); }
void InputLibrary::move_mouse_to(int x, int y) { mouse_->move_absolute(x, y); }
void InputLibrary::press_mouse_button(std::string_view button) { mouse_->press(button); }
void InputLibrary::release_mouse_button(std::string_view button) { mouse_->release(button); }
void InputLibrary::click_mouse(std::string_view button, int count) { mouse_->click(button, count); }
void InputLibrary::scroll_mouse(int dx, int dy) { mouse_->scroll(dx, dy); }

// ---- keyboard -------------------------------------------------------------------------------

void InputLibrary::press_key(const KeyboardKey& key) { keyboard_->press(key); }
void InputLibrary::release_key(const KeyboardKey& key) { keyboard_->release(key); }
void InputLibrary::tap_key(const KeyboardKey& key) { keyboard_->tap(key); }
void InputLibrary::type_text(std::string_view text) { keyboard_->type_text(text); }

KeyCode InputLibrary::get_keycode(const std::optional<KeyboardKey>& key, std::optional<double> timeout_s,
                                  bool suppress) {
  return ::ldv::input::get_keycode(key, timeout_s, suppress);
}

// ---- gamepad --------------------------------------------------------------------------------

std::shared_ptr<GamepadController> InputLibrary::gamepad_if_available() {
  if (gamepad_ || !lazy_gamepad_) return gamepad_;
  try {
    gamepad_ = gamepad_factory_();
  } catch (const RuntimeError&) {
    return nullptr;  // not remembered: the next call tries again
  }
  return gamepad_;
}

GamepadController& InputLibrary::gamepad() {
  if (!gamepad_) gamepad_ = gamepad_factory_();
  return *gamepad_;
}

void InputLibrary::set_gamepad_stick(std::string_view stick_role, double x, double y) {
  if (auto pad = gamepad_if_available()) pad->apply_stick_action(stick_role, x, y);
}

void InputLibrary::gamepad_down(int button) {
  if (auto pad = gamepad_if_available()) {
    pad->press_button(button);
    pad->flush();
  }
}

void InputLibrary::gamepad_up(int button) {
  if (auto pad = gamepad_if_available()) {
    pad->release_button(button);
    pad->flush();
  }
}

// ---- scopes ---------------------------------------------------------------------------------

InputHold InputLibrary::hold_key(const KeyboardKey& key) {
  press_key(key);
  return InputHold([this, key] { release_key(key); });
}

InputHold InputLibrary::hold_mouse_button(std::string_view button) {
  press_mouse_button(button);
  return InputHold([this, name = std::string(button)] { release_mouse_button(name); });
}

InputHold InputLibrary::hold_gamepad_button(int button) {
  gamepad_down(button);
  return InputHold([this, button] { gamepad_up(button); });
}

// ---- monitoring -----------------------------------------------------------------------------

void InputLibrary::start_monitoring(std::optional<int> gamepad_joystick_index) {
  monitor().start(gamepad_joystick_index);
}

void InputLibrary::stop_monitoring() {
  if (monitor_) monitor_->stop();
}

InputStateMonitor::Running InputLibrary::monitoring() { return monitor().running(); }

bool InputLibrary::is_key_pressed(const KeyboardKey& key) { return monitor().is_key_pressed(key); }
bool InputLibrary::is_mouse_button_pressed(std::string_view button) { return monitor().is_mouse_button_pressed(button); }
bool InputLibrary::are_any_mouse_buttons_pressed() { return monitor().are_any_mouse_buttons_pressed(); }

bool InputLibrary::was_mouse_button_pressed(std::optional<std::string_view> button, bool consume) {
  return monitor().was_mouse_button_pressed(button, consume);
}

int InputLibrary::get_mouse_button_press_count(std::optional<std::string_view> button, bool consume) {
  return monitor().get_mouse_button_press_count(button, consume);
}

std::pair<int, int> InputLibrary::get_mouse_delta(bool reset) { return monitor().get_mouse_delta(reset); }
std::pair<int, int> InputLibrary::consume_mouse_delta() { return monitor().consume_mouse_delta(); }
void InputLibrary::reset_mouse_delta() { monitor().reset_mouse_delta(); }

std::vector<RawInputEvent> InputLibrary::get_raw_events(std::optional<double> until_ts, bool consume) {
  return monitor().get_raw_events(until_ts, consume);
}

std::vector<RawInputEvent> InputLibrary::consume_raw_events(std::optional<double> until_ts) {
  return monitor().consume_raw_events(until_ts);
}

void InputLibrary::reset_raw_events() { monitor().reset_raw_events(); }

// ---- life -----------------------------------------------------------------------------------

void InputLibrary::release_control() { mouse_->close(); }

void InputLibrary::close() {
  stop_monitoring();
  mouse_->close();
}

void InputLibrary::apply_actions(const std::vector<PlannedInputAction>& actions) {
  ::ldv::input::apply_actions(*this, actions);
}

}  // namespace ldv::input
