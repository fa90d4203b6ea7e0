#include "game_input/input_state_monitor.h"

#include <algorithm>
#include <cmath>

#include "common/time.h"
#include "game_input/gamepad/gamepad_poll.h"
#include "game_input/input_names.h"

namespace ldv::input {
namespace {

// The SDL poll thread behind the monitor interface.
class GamepadPollMonitor final : public InputMonitor {
 public:
  GamepadPollMonitor(InputStateMonitor::EventSink sink, int joystick_index)
      : thread_(std::move(sink), joystick_index) {}
  void start() override { thread_.start(); }
  void stop() override { thread_.stop(); }

 private:
  GamepadPollThread thread_;
};

double now_or(std::optional<double> ts) { return ts ? *ts : perf_counter(); }

bool later_than(const RawInputEvent& event, double until_ts) {
  return event.ts && !std::isnan(*event.ts) && *event.ts > until_ts;
}

}  // namespace

InputStateMonitor::Sources InputStateMonitor::Sources::platform_defaults() {
  Sources sources;
  sources.raw_mouse = [](MouseDeltaCallback on_delta) { return build_raw_mouse_monitor(std::move(on_delta)); };
  sources.native = [](KeyEventCallback on_press, KeyEventCallback on_release, MouseButtonCallback on_button,
                      MouseDeltaCallback on_delta) {
    return build_native_input_monitor(std::move(on_press), std::move(on_release), std::move(on_button),
                                      std::move(on_delta));
  };
  sources.hook_layer = [] { return require_hook_layer(HookUse::monitoring); };
  sources.gamepad = [](EventSink sink, int joystick_index) -> std::unique_ptr<InputMonitor> {
    return std::make_unique<GamepadPollMonitor>(std::move(sink), joystick_index);
  };
  return sources;
}

InputStateMonitor::InputStateMonitor() : InputStateMonitor(Sources::platform_defaults()) {}

InputStateMonitor::InputStateMonitor(Sources sources) : sources_(std::move(sources)) {
  const Sources defaults = Sources::platform_defaults();
  if (!sources_.hook_layer) sources_.hook_layer = defaults.hook_layer;
  if (!sources_.gamepad) sources_.gamepad = defaults.gamepad;
}

InputStateMonitor::~InputStateMonitor() { stop(); }

// ---- life cycle ---------------------------------------------------------------------------

InputStateMonitor::Listeners InputStateMonitor::build_listeners() {
  Listeners built;
  MouseDeltaCallback on_delta = [this](int dx, int dy, std::optional<double> ts) { on_mouse_delta(dx, dy, ts); };
  if (sources_.raw_mouse) built.raw_mouse = sources_.raw_mouse(on_delta);
  if (sources_.native) {
    built.native = sources_.native(
        [this](std::int64_t code, std::optional<double> ts) { on_key_press(KeyCode(code), ts); },
        [this](std::int64_t code, std::optional<double> ts) { on_key_release(KeyCode(code), ts); },
        [this](const std::string& button, bool pressed, int x, int y, std::optional<double> ts) {
          on_mouse_button(button, pressed, x, y, ts);
        },
        built.raw_mouse ? MouseDeltaCallback{} : on_delta);
  }
  if (built.native) return built;

  std::shared_ptr<HookLayer> layer = sources_.hook_layer();
  KeyboardHandlers keys;
  keys.on_press = [this](const HookKey& key) {
    on_key_press(key);
    return true;
  };
  keys.on_release = [this](const HookKey& key) {
    on_key_release(key);
    return true;
  };
  MouseHandlers mouse;
  mouse.on_click = [this](int x, int y, const std::string& button, bool pressed) {
    on_mouse_button(button, pressed, x, y);
  };
  if (!built.raw_mouse) mouse.on_move = [this](int x, int y) { on_pointer_position(x, y); };
  built.hook = layer->input_listener(std::move(keys), std::move(mouse));
  built.hook_layer = std::move(layer);
  return built;
}

void InputStateMonitor::stop_listeners(Listeners& listeners) {
  if (listeners.gamepad) listeners.gamepad->stop();
  if (listeners.native) listeners.native->stop();
  if (listeners.hook) {
    listeners.hook->stop();
    listeners.hook->join();
  }
  if (listeners.raw_mouse) listeners.raw_mouse->stop();
  listeners = Listeners{};
}

void InputStateMonitor::start(std::optional<int> gamepad_joystick_index) {
  Listeners failed;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    Listeners built = build_listeners();
    try {
      if (built.native) {
        built.native->start();
      } else {
        built.hook->start();
      }
      if (built.raw_mouse) built.raw_mouse->start();
      listeners_ = std::move(built);
      started_ = true;
    } catch (...) {
      failure = std::current_exception();
      failed = std::move(built);
    }
  }
  if (failure) {
    // Stopped outside the lock: a listener thread may be waiting for it in a callback.
    stop_listeners(failed);
    std::rethrow_exception(failure);
  }
  if (!gamepad_joystick_index) return;

  auto poll = sources_.gamepad([this](const RawInputEvent& event) { append_raw_event(event); },
                               *gamepad_joystick_index);
  try {
    poll->start();
  } catch (...) {
    poll->stop();
    throw;
  }
  std::lock_guard lock(mutex_);
  if (started_ && !listeners_.gamepad) {
    listeners_.gamepad = std::move(poll);
  } else {
    poll->stop();  // stopped (or given a gamepad) meanwhile
  }
}

void InputStateMonitor::ensure_started() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
  }
  start();
}

void InputStateMonitor::stop() {
  Listeners taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(listeners_);
    listeners_ = Listeners{};
    started_ = false;
  }
  stop_listeners(taken);
}

bool InputStateMonitor::is_running() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// ---- keyboard -----------------------------------------------------------------------------

std::set<std::string> InputStateMonitor::pressed_keys() {
  ensure_started();
  std::lock_guard lock(mutex_);
  return pressed_keys_;
}

std::unordered_set<KeyCode> InputStateMonitor::pressed_keycodes() {
  ensure_started();
  std::lock_guard lock(mutex_);
  std::unordered_set<KeyCode> out;
  for (std::int64_t vk : pressed_vks_) out.insert(KeyCode(vk));
  return out;
}

bool InputStateMonitor::is_key_pressed(const KeyboardKey& key) {
  const auto code = try_get_keycode(key);
  ensure_started();
  std::lock_guard lock(mutex_);
  if (code) return pressed_vks_.count(code->vk()) > 0;
  return pressed_keys_.count(state_key_name(key)) > 0;
}

// ---- mouse --------------------------------------------------------------------------------

std::set<std::string> InputStateMonitor::pressed_mouse_buttons() {
  ensure_started();
  std::lock_guard lock(mutex_);
  return pressed_buttons_;
}

bool InputStateMonitor::is_mouse_button_pressed(std::string_view button) {
  ensure_started();
  std::lock_guard lock(mutex_);
  return pressed_buttons_.count(normalize_mouse_button_name(button)) > 0;
}

bool InputStateMonitor::are_any_mouse_buttons_pressed() {
  ensure_started();
  std::lock_guard lock(mutex_);
  return !pressed_buttons_.empty();
}

int InputStateMonitor::get_mouse_button_press_count(std::optional<std::string_view> button, bool consume) {
  ensure_started();
  std::lock_guard lock(mutex_);
  if (!button) {
    const int total = press_count_;
    if (consume) {
      press_count_ = 0;
      for (auto& [name, count] : press_counts_) count = 0;
    }
    return total;
  }
  auto it = press_counts_.find(normalize_mouse_button_name(*button));
  const int count = it == press_counts_.end() ? 0 : it->second;
  if (consume && count > 0) {
    it->second = 0;
    press_count_ = std::max(0, press_count_ - count);
  }
  return count;
}

bool InputStateMonitor::was_mouse_button_pressed(std::optional<std::string_view> button, bool consume) {
  return get_mouse_button_press_count(button, consume) > 0;
}

std::pair<int, int> InputStateMonitor::get_mouse_delta(bool reset) {
  ensure_started();
  std::lock_guard lock(mutex_);
  const std::pair<int, int> delta{mouse_dx_, mouse_dy_};
  if (reset) mouse_dx_ = mouse_dy_ = 0;
  return delta;
}

void InputStateMonitor::reset_mouse_delta() {
  ensure_started();
  std::lock_guard lock(mutex_);
  mouse_dx_ = mouse_dy_ = 0;
  last_dx_ = last_dy_ = 0;
}

std::pair<int, int> InputStateMonitor::last_mouse_delta() {
  ensure_started();
  std::lock_guard lock(mutex_);
  return {last_dx_, last_dy_};
}

std::optional<std::pair<int, int>> InputStateMonitor::mouse_position() {
  ensure_started();
  std::lock_guard lock(mutex_);
  return last_position_;
}

// ---- raw events ---------------------------------------------------------------------------

std::vector<RawInputEvent> InputStateMonitor::get_raw_events(std::optional<double> until_ts, bool consume) {
  ensure_started();
  std::lock_guard lock(mutex_);
  trim_locked();
  std::size_t cut = events_.size();
  if (until_ts) {
    cut = 0;
    while (cut < events_.size() && !later_than(events_[cut], *until_ts)) ++cut;
  }
  std::vector<RawInputEvent> out(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(cut));
  if (consume) events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(cut));
  return out;
}

void InputStateMonitor::reset_raw_events() {
  ensure_started();
  std::lock_guard lock(mutex_);
  events_.clear();
}

void InputStateMonitor::append_raw_event(const RawInputEvent& event) {
  std::lock_guard lock(mutex_);
  append_locked(event);
}

std::size_t InputStateMonitor::raw_event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();  // trimmed after every append
}

void InputStateMonitor::append_locked(RawInputEvent event) {
  events_.push_back(std::move(event));
  trim_locked();
}

void InputStateMonitor::trim_locked() {
  if (events_.size() <= MAX_RAW_EVENTS_SOFT) return;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - RAW_EVENTS_KEPT));
}

// ---- callbacks ----------------------------------------------------------------------------

void InputStateMonitor::on_key_press(const KeyboardKey& key, std::optional<double> ts) {
  on_key_event(key, ts, true);
}

void InputStateMonitor::on_key_release(const KeyboardKey& key, std::optional<double> ts) {
  on_key_event(key, ts, false);
}

void InputStateMonitor::on_key_event(const KeyboardKey& key, std::optional<double> ts, bool pressed) {
  const double when = now_or(ts);
  std::optional<KeyCode> code;
  try {
    code = try_get_keycode(key);
  } catch (const std::exception&) {
    // A key value that cannot be resolved is still recorded under its name.
  }
  RawInputEvent event;
  event.ts = when;
  event.kind = pressed ? RawEventKind::key_down : RawEventKind::key_up;
  event.key = state_key_name(key);
  if (code) event.vk = code->vk();
  std::lock_guard lock(mutex_);
  if (pressed) {
    pressed_keys_.insert(event.key);
    if (code) pressed_vks_.insert(code->vk());
  } else {
    pressed_keys_.erase(event.key);
    if (code) pressed_vks_.erase(code->vk());
  }
  append_locked(std::move(event));
}

void InputStateMonitor::on_mouse_button(std::string_view button, bool pressed, int x, int y,
                                        std::optional<double> ts) {
  RawInputEvent event;
  event.ts = now_or(ts);
  event.kind = pressed ? RawEventKind::mouse_down : RawEventKind::mouse_up;
  event.button = normalize_mouse_button_name(button);
  event.x = x;
  event.y = y;
  std::lock_guard lock(mutex_);
  last_position_ = std::make_pair(x, y);
  if (pressed) {
    pressed_buttons_.insert(event.button);
    ++press_count_;
    ++press_counts_[event.button];
  } else {
    pressed_buttons_.erase(event.button);
  }
  append_locked(std::move(event));
}

void InputStateMonitor::on_mouse_delta(int dx, int dy, std::optional<double> ts) {
  RawInputEvent event;
  event.ts = now_or(ts);
  event.kind = RawEventKind::mouse_move;
  event.dx = dx;
  event.dy = dy;
  std::lock_guard lock(mutex_);
  last_dx_ = dx;
  last_dy_ = dy;
  mouse_dx_ += dx;
  mouse_dy_ += dy;
  append_locked(std::move(event));
}

void InputStateMonitor::on_pointer_position(int x, int y) {
  const double when = perf_counter();
  std::lock_guard lock(mutex_);
  if (!last_position_) {
    last_position_ = std::make_pair(x, y);
    last_dx_ = last_dy_ = 0;
    return;
  }
  const int dx = x - last_position_->first;
  const int dy = y - last_position_->second;
  last_position_ = std::make_pair(x, y);
  last_dx_ = dx;
  last_dy_ = dy;
  mouse_dx_ += dx;
  mouse_dy_ += dy;
  RawInputEvent event;
  event.ts = when;
  event.kind = RawEventKind::mouse_move;
  event.x = x;
  event.y = y;
  event.dx = dx;
  event.dy = dy;
  append_locked(std::move(event));
}

}  // namespace ldv::input
