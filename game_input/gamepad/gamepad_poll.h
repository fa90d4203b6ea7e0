#pragma once
// Polling of one physical gamepad through SDL's joystick interface. Axes and button changes are
// handed to an event sink (normally InputStateMonitor::append_raw_event) from a background
// thread named "gamepad-poll".
#include <functional>
#include <memory>

#include "game_input/raw_input_event.h"

namespace ldv::input {

class GamepadPollThread {
 public:
  using EventSink = std::function<void(const RawInputEvent&)>;

  static constexpr double DEFAULT_POLL_INTERVAL_S = 0.004;
  static constexpr double MIN_POLL_INTERVAL_S = 0.001;

  // poll_interval_s is raised to MIN_POLL_INTERVAL_S when smaller (or not a number).
  explicit GamepadPollThread(EventSink sink, int joystick_index = 0,
                             double poll_interval_s = DEFAULT_POLL_INTERVAL_S);
  ~GamepadPollThread();  // stop()
  GamepadPollThread(const GamepadPollThread&) = delete;
  GamepadPollThread& operator=(const GamepadPollThread&) = delete;

  // Does nothing when already running. Throws RuntimeError "No gamepad at index {index}. ..."
  // when SDL sees no joystick at the index (SDL is released again), or when SDL cannot start.
  void start();
  // Signals the thread, waits at most 2 s for it, releases SDL. Safe when not started.
  void stop();
  bool is_running() const;

  int joystick_index() const { return joystick_index_; }
  double poll_interval_s() const { return poll_interval_s_; }

  struct Shared;  // state shared with the poll thread (outlives the object if the join times out)

 private:
  EventSink sink_;
  int joystick_index_;
  double poll_interval_s_;
  std::shared_ptr<Shared> shared_;
};

// True when SDL sees a joystick at the index; every error gives false. SDL is released again.
bool is_sdl_gamepad_available(int joystick_index = 0);

// SDL's signed 16-bit axis reading as a value in [-1, 1] (reading / 32767, clamped), so that a
// value written by the virtual pad back ends reads back unchanged.
double axis_reading_to_unit(int reading);

}  // namespace ldv::input
