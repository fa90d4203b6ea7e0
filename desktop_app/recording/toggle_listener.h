#pragma once
// The global toggle hotkey of the recording screen: watches one key system-wide and calls back
// once per physical press, however long the key is held (operating-system key repeat delivers
// a stream of presses). macOS uses the native input monitor, other systems the hook layer's
// keyboard listener. The callback runs on the listener's thread, outside the lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "game_input/key_codes.h"

namespace ldv::input {
class HookListener;
class InputMonitor;
}  // namespace ldv::input

namespace ldv::recording {

inline constexpr const char* NATIVE_MONITOR_UNAVAILABLE_MESSAGE = "Native macOS input monitor is unavailable.";

// "The toggle key listener needs the global keyboard hook: {reason}" (reason without its final
// period).
std::string toggle_hook_unavailable_message(const std::string& reason);

class ToggleKeyListener {
 public:
  using Callback = std::function<void()>;

  explicit ToggleKeyListener(Callback on_pressed, std::optional<input::KeyCode> target = std::nullopt);
  ~ToggleKeyListener();
  ToggleKeyListener(const ToggleKeyListener&) = delete;
  ToggleKeyListener& operator=(const ToggleKeyListener&) = delete;

  // The key to watch, or none; forgets a press in progress.
  void set_target(const std::optional<input::KeyCode>& target);
  std::optional<std::int64_t> target_vk() const;

  // Starts watching; nothing when already running. Throws RuntimeError when the platform's
  // listener is missing or refuses to start.
  void start();
  // Stops and waits for the listener's thread (from any thread but the listener's own). Errors
  // of the platform listener are ignored.
  void stop();
  // While suspended, presses are ignored (the key capture dialog is open).
  void suspend();
  void resume();
  bool is_suspended() const;
  bool is_running() const;

  // What the listener threads deliver, by the platform's key number.
  void handle_press(std::int64_t vk);
  void handle_release(std::int64_t vk);

 private:
  Callback on_pressed_;
  mutable std::recursive_mutex mutex_;
  std::optional<std::int64_t> vk_;
  bool pressed_ = false;
  bool suspended_ = false;
  std::unique_ptr<input::InputMonitor> monitor_;    // macOS
  std::unique_ptr<input::HookListener> listener_;  // other systems
};

#if defined(__APPLE__)
// toggle_listener_macos.cpp: the native key monitor feeding `listener`, started. RuntimeError
// NATIVE_MONITOR_UNAVAILABLE_MESSAGE when the platform offers none.
std::unique_ptr<input::InputMonitor> start_native_toggle_monitor(ToggleKeyListener& listener);
#endif

}  // namespace ldv::recording
