#pragma once
// System-wide watch over the player's keyboard, mouse and (optionally) one gamepad: a live
// state (held keys and buttons, accumulated motion, press counts) and a time-stamped buffer of
// raw events from which the recorder takes, per captured frame, exactly the events up to the
// frame's grab time.
//
// The monitor does not talk to devices itself: it wires its callbacks into the platform
// monitors (native/input_monitors.h) or, where a platform has no native monitor, into the hook
// layer's global listeners, and runs the gamepad poll thread. Everything is guarded by one
// re-entrant lock; callbacks hold it for one update and one append.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "game_input/hook/hook_layer.h"
#include "game_input/key_codes.h"
#include "game_input/native/input_monitors.h"
#include "game_input/raw_input_event.h"

namespace ldv::input {

class InputStateMonitor {
 public:
  // The buffer holds at most MAX_RAW_EVENTS_SOFT events; past that the oldest are dropped so
  // that RAW_EVENTS_KEPT (two thirds, rounded down) remain.
  static constexpr std::size_t MAX_RAW_EVENTS_SOFT = 200000;
  static constexpr std::size_t RAW_EVENTS_KEPT = MAX_RAW_EVENTS_SOFT * 2 / 3;

  using EventSink = std::function<void(const RawInputEvent&)>;

  // Where the monitor's inputs come from; platform_defaults() gives the platform's builders,
  // the hook layer in use and the SDL gamepad poll thread. In a given set, an empty raw_mouse
  // or native means "none", an empty hook_layer or gamepad means the default.
  struct Sources {
    std::function<std::unique_ptr<InputMonitor>(MouseDeltaCallback)> raw_mouse;
    std::function<std::unique_ptr<InputMonitor>(KeyEventCallback, KeyEventCallback, MouseButtonCallback,
                                                MouseDeltaCallback)>
        native;
    std::function<std::shared_ptr<HookLayer>()> hook_layer;
    std::function<std::unique_ptr<InputMonitor>(EventSink sink, int joystick_index)> gamepad;

    static Sources platform_defaults();
  };

  InputStateMonitor();
  explicit InputStateMonitor(Sources sources);
  ~InputStateMonitor();
  InputStateMonitor(const InputStateMonitor&) = delete;
  InputStateMonitor& operator=(const InputStateMonitor&) = delete;

  // ---- life cycle ----
  // Starts the listeners; with a joystick index also polls that gamepad. Does nothing when
  // already started (also no gamepad). A listener or raw monitor that fails to start leaves
  // nothing running and the error propagates; a gamepad that fails to start propagates with
  // keyboard and mouse monitoring left running.
  void start(std::optional<int> gamepad_joystick_index = std::nullopt);
  void ensure_started();
  // Stops everything; the live state and the buffer are kept. Safe when not started.
  void stop();
  bool is_running() const;

  // start() on construction, stop() on destruction (also when leaving by an error).
  class [[nodiscard]] Running {
   public:
    explicit Running(InputStateMonitor& monitor) : monitor_(&monitor) { monitor_->start(); }
    ~Running() { monitor_->stop(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    InputStateMonitor* monitor_;
  };
  Running running() { return Running(*this); }

  // ---- keyboard (every query starts an idle monitor first) ----
  std::set<std::string> pressed_keys();
  std::unordered_set<KeyCode> pressed_keycodes();
  // Resolved with try_get_keycode (malformed numbers fail before anything starts): by vk when
  // it resolves, else by state name.
  bool is_key_pressed(const KeyboardKey& key);

  // ---- mouse ----
  std::set<std::string> pressed_mouse_buttons();
  bool is_mouse_button_pressed(std::string_view button = "left");
  bool are_any_mouse_buttons_pressed();
  // Without a button: the total (consume zeroes every count). With one: its count (consume
  // zeroes it and lowers the total by it, not below 0).
  int get_mouse_button_press_count(std::optional<std::string_view> button = std::nullopt, bool consume = false);
  bool was_mouse_button_pressed(std::optional<std::string_view> button = std::nullopt, bool consume = false);
  // Accumulated motion; reset zeroes the accumulators (the last delta stays).
  std::pair<int, int> get_mouse_delta(bool reset = false);
  std::pair<int, int> mouse_delta() { return get_mouse_delta(false); }
  std::pair<int, int> consume_mouse_delta() { return get_mouse_delta(true); }
  // Zeroes the accumulators and the last delta.
  void reset_mouse_delta();
  std::pair<int, int> last_mouse_delta();
  std::optional<std::pair<int, int>> mouse_position();

  // ---- raw events ----
  // Copies, oldest first. With until_ts: the events before the first one whose ts is later
  // (an absent or NaN ts counts as older than any time); the buffer is cut at that one point
  // and never reordered. consume removes exactly the returned events.
  std::vector<RawInputEvent> get_raw_events(std::optional<double> until_ts = std::nullopt, bool consume = false);
  std::vector<RawInputEvent> consume_raw_events(std::optional<double> until_ts = std::nullopt) {
    return get_raw_events(until_ts, true);
  }
  void reset_raw_events();
  // Thread-safe append of a copy, started or not (the gamepad poll thread's sink).
  void append_raw_event(const RawInputEvent& event);
  // Does not start the monitor.
  std::size_t raw_event_count() const;

  // ---- callbacks of the platform monitors and the hook listeners ----
  // ts absent: the performance clock is read here.
  void on_key_press(const KeyboardKey& key, std::optional<double> ts = std::nullopt);
  void on_key_release(const KeyboardKey& key, std::optional<double> ts = std::nullopt);
  void on_mouse_button(std::string_view button, bool pressed, int x, int y, std::optional<double> ts = std::nullopt);
  void on_mouse_delta(int dx, int dy, std::optional<double> ts = std::nullopt);
  // Position form (hook pointer motion where no raw monitor exists): the first call only
  // stores the position.
  void on_pointer_position(int x, int y);

 private:
  struct Listeners {
    std::unique_ptr<InputMonitor> native;
    // The layer the hook listener came from lives as long as the listener: a listener may refer
    // back to its layer when it stops. Declared first, so it goes after the listener.
    std::shared_ptr<HookLayer> hook_layer;
    std::unique_ptr<HookListener> hook;  // keys and buttons (and pointer motion without raw monitor)
    std::unique_ptr<InputMonitor> raw_mouse;
    std::unique_ptr<InputMonitor> gamepad;
  };
  Listeners build_listeners();
  static void stop_listeners(Listeners& listeners);
  void append_locked(RawInputEvent event);
  void trim_locked();
  void on_key_event(const KeyboardKey& key, std::optional<double> ts, bool pressed);

  Sources sources_;
  mutable std::recursive_mutex mutex_;
  bool started_ = false;
  Listeners listeners_;

  std::set<std::string> pressed_keys_;
  std::unordered_set<std::int64_t> pressed_vks_;
  std::set<std::string> pressed_buttons_;
  int mouse_dx_ = 0;
  int mouse_dy_ = 0;
  int last_dx_ = 0;
  int last_dy_ = 0;
  std::optional<std::pair<int, int>> last_position_;
  int press_count_ = 0;
  std::map<std::string, int, std::less<>> press_counts_;
  std::deque<RawInputEvent> events_;
};

}  // namespace ldv::input
