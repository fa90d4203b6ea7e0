#include "desktop_app/recording/toggle_listener.h"

#include <utility>

#include "common/errors.h"
#include "game_input/hook/hook_layer.h"
#include "game_input/native/input_monitors.h"

namespace ldv::recording {
namespace {

// A hook key as a key number of this platform; keys that do not resolve are ignored.
std::optional<std::int64_t> hook_key_vk(const input::HookKey& key) {
  try {
    if (auto code = input::try_get_keycode(input::KeyboardKey(key))) return code->vk();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string toggle_hook_unavailable_message(const std::string& reason) {
  std::string why = reason;
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  if (why.empty()) why = "unknown reason";
  return "The toggle key listener needs the global keyboard hook: " + why;
}

ToggleKeyListener::ToggleKeyListener(Callback on_pressed, std::optional<input::KeyCode> target)
    : on_pressed_(std::move(on_pressed)) {
  if (target) vk_ = target->vk();
}

ToggleKeyListener::~ToggleKeyListener() { stop(); }

void ToggleKeyListener::set_target(const std::optional<input::KeyCode>& target) {
  std::lock_guard lock(mutex_);
  vk_ = target ? std::optional<std::int64_t>(target->vk()) : std::nullopt;
  pressed_ = false;
}

std::optional<std::int64_t> ToggleKeyListener::target_vk() const {
  std::lock_guard lock(mutex_);
  return vk_;
}

void ToggleKeyListener::start() {
  std::lock_guard lock(mutex_);
  if (monitor_ || listener_) return;
#if defined(__APPLE__)
  // The hook layer's keyboard listener beside the Qt event loop can bring the process down on
  // recent macOS versions; the native monitor is the path recording itself uses.
  monitor_ = start_native_toggle_monitor(*this);
#else
  std::string reason;
  auto layer = input::try_hook_layer(&reason);
  if (!layer) throw RuntimeError(toggle_hook_unavailable_message(reason));
  input::KeyboardHandlers handlers;
  handlers.on_press = [this](const input::HookKey& key) {
    if (auto vk = hook_key_vk(key)) handle_press(*vk);
    return true;
  };
  handlers.on_release = [this](const input::HookKey& key) {
    if (auto vk = hook_key_vk(key)) handle_release(*vk);
    return true;
  };
  auto listener = layer->keyboard_listener(std::move(handlers), /*suppress=*/false);
  // The handlers take the same (re-entrant) lock, on another thread: they wait until start()
  // has returned, which does not wait for them.
  listener->start();
  listener_ = std::move(listener);
#endif
}

void ToggleKeyListener::stop() {
  std::unique_ptr<input::InputMonitor> monitor;
  std::unique_ptr<input::HookListener> listener;
  {
    std::lock_guard lock(mutex_);
    monitor = std::move(monitor_);
    listener = std::move(listener_);
    pressed_ = false;
  }
  // Outside the lock: a handler blocked on it must be able to finish before the join.
  if (monitor) {
    try {
      monitor->stop();
    } catch (...) {
    }
  }
  if (listener) {
    try {
      listener->stop();
      listener->join();
    } catch (...) {
    }
  }
}

void ToggleKeyListener::suspend() {
  std::lock_guard lock(mutex_);
  suspended_ = true;
  pressed_ = false;
}

void ToggleKeyListener::resume() {
  std::lock_guard lock(mutex_);
  suspended_ = false;
  pressed_ = false;
}

bool ToggleKeyListener::is_suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

bool ToggleKeyListener::is_running() const {
  std::lock_guard lock(mutex_);
  return monitor_ != nullptr || listener_ != nullptr;
}

void ToggleKeyListener::handle_press(std::int64_t vk) {
  {
    std::lock_guard lock(mutex_);
    if (suspended_ || !vk_ || *vk_ != vk || pressed_) return;
    pressed_ = true;
  }
  // Errors stay here: the listener's thread must survive whatever the callback does.
  try {
    if (on_pressed_) on_pressed_();
  } catch (...) {
  }
}

void ToggleKeyListener::handle_release(std::int64_t vk) {
  std::lock_guard lock(mutex_);
  if (vk_ && *vk_ == vk) pressed_ = false;
}

}  // namespace ldv::recording
