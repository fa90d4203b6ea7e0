#pragma once
// The one surface through which recording, live play and the screens reach input devices: a
// mouse and a keyboard controller, an input state monitor (created on first use) and a virtual
// gamepad (created on first use; gamepad actions are skipped when none can be made).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "game_input/cursor_visibility.h"
#include "game_input/gamepad/gamepad_controller.h"
#include "game_input/input_state_monitor.h"
#include "game_input/key_codes.h"
#include "game_input/keyboard_controller.h"
#include "game_input/mouse_controller.h"

namespace ldv::input {

// One input action to perform: a JSON object with "kind" and the kind's members (other members,
// such as the codec's "section_name", are ignored):
//   key_down / key_up            key: a key designation (KeyCode object, integer or text)
//   mouse_down / mouse_up        button: button name
//   mouse_move                   dx, dy: integers; duration_s: optional seconds
//   gamepad_stick                stick_role: "left" / "right"; x, y: numbers in [-1, 1]
//   gamepad_button_down / _up    button: integer button index
using PlannedInputAction = Json;

struct ControllerBundle {
  std::shared_ptr<MouseController> mouse;
  std::shared_ptr<KeyboardController> keyboard;
  std::shared_ptr<GamepadController> gamepad;  // null when no virtual gamepad is available
};

// Releases what a hold_* call pressed when it goes out of scope (also when leaving by an error).
class [[nodiscard]] InputHold {
 public:
  explicit InputHold(std::function<void()> release) : release_(std::move(release)) {}
  InputHold(InputHold&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  InputHold& operator=(InputHold&&) = delete;
  InputHold(const InputHold&) = delete;
  ~InputHold();

 private:
  std::function<void()> release_;
};

class InputLibrary {
 public:
  struct Options {
    std::shared_ptr<MouseController> mouse;
    std::shared_ptr<KeyboardController> keyboard;
    std::shared_ptr<InputStateMonitor> monitor;
    std::shared_ptr<GamepadController> gamepad;
    bool lazy_gamepad = true;
    // How a gamepad is made on first use; default: GamepadController's own back-end selection.
    std::function<std::shared_ptr<GamepadController>()> gamepad_factory;
  };

  InputLibrary();
  explicit InputLibrary(Options options);
  ~InputLibrary();
  InputLibrary(const InputLibrary&) = delete;
  InputLibrary& operator=(const InputLibrary&) = delete;

  ControllerBundle controllers();
  MouseController& mouse() { return *mouse_; }
  KeyboardController& keyboard() { return *keyboard_; }
  InputStateMonitor& monitor();
  CursorVisibility is_system_cursor_visible() const;

  // ---- mouse ----
  std::pair<int, int> mouse_position();  // the live pointer, not the monitor's last position
  std::pair<int, int> mouse_delta();
  std::pair<int, int> last_mouse_delta();
  std::unordered_set<KeyCode> pressed_keycodes();
  void set_mouse_mode(std::string_view mode);
  std::string mouse_mode() const;
  void move_mouse(int dx, int dy, std::optional<double> duration_s = std::nullopt);
  void move_mouse_to(int x, int y);
  void press_mouse_button(std::string_view button = "left");
  void release_mouse_button(std::string_view button = "left");
  void mouse_down(std::string_view button = "left") { press_mouse_button(button); }
  void mouse_up(std::string_view button = "left") { release_mouse_button(button); }
  void click_mouse(std::string_view button = "left", int count = 1);
  void scroll_mouse(int dx = 0, int dy = 0);

  // ---- keyboard ----
  void press_key(const KeyboardKey& key);
  void release_key(const KeyboardKey& key);
  void tap_key(const KeyboardKey& key);
  void key_down(const KeyboardKey& key) { press_key(key); }
  void key_up(const KeyboardKey& key) { release_key(key); }
  void type_text(std::string_view text);
  KeyCode get_keycode(const std::optional<KeyboardKey>& key = std::nullopt,
                      std::optional<double> timeout_s = std::nullopt, bool suppress = false);

  // ---- gamepad ----
  // The gamepad if one exists; else, with lazy_gamepad, a new one or null when none can be made
  // (a failed attempt is tried again next time).
  std::shared_ptr<GamepadController> gamepad_if_available();
  // Created on first use; creation errors propagate.
  GamepadController& gamepad();
  void set_gamepad_stick(std::string_view stick_role, double x, double y);
  void gamepad_down(int button);
  void gamepad_up(int button);

  // ---- scopes ----
  InputHold hold_key(const KeyboardKey& key);
  InputHold hold_mouse_button(std::string_view button = "left");
  InputHold hold_gamepad_button(int button);

  // ---- monitoring ----
  void start_monitoring(std::optional<int> gamepad_joystick_index = std::nullopt);
  void stop_monitoring();  // only if a monitor was ever created
  InputStateMonitor::Running monitoring();
  bool is_key_pressed(const KeyboardKey& key);
  bool is_mouse_button_pressed(std::string_view button = "left");
  bool are_any_mouse_buttons_pressed();
  bool was_mouse_button_pressed(std::optional<std::string_view> button = std::nullopt, bool consume = false);
  int get_mouse_button_press_count(std::optional<std::string_view> button = std::nullopt, bool consume = false);
  std::pair<int, int> get_mouse_delta(bool reset = false);
  std::pair<int, int> consume_mouse_delta();
  void reset_mouse_delta();
  std::vector<RawInputEvent> get_raw_events(std::optional<double> until_ts = std::nullopt, bool consume = false);
  std::vector<RawInputEvent> consume_raw_events(std::optional<double> until_ts = std::nullopt);
  void reset_raw_events();

  // ---- life ----
  void release_control();  // leave camera control, keep monitoring
  void close();            // stop monitoring, then release the mouse

  void apply_actions(const std::vector<PlannedInputAction>& actions);

 private:
  std::shared_ptr<MouseController> mouse_;
  std::shared_ptr<KeyboardController> keyboard_;
  std::shared_ptr<InputStateMonitor> monitor_;
  std::shared_ptr<GamepadController> gamepad_;
  bool lazy_gamepad_;
  std::function<std::shared_ptr<GamepadController>()> gamepad_factory_;
};

// Executes the actions in order. An unknown kind gives ValueError "Unsupported action kind:
// '{kind}'" with the earlier actions already performed (nothing is undone).
void apply_actions(InputLibrary& library, const std::vector<PlannedInputAction>& actions);

}  // namespace ldv::input
