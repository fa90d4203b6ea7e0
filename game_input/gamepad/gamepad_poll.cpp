#include "game_input/gamepad/gamepad_poll.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/time.h"
#include "game_input/gamepad/sdl_runtime.h"

namespace ldv::input {

struct GamepadPollThread::Shared {
  EventSink sink;
  int joystick_index = 0;
  double poll_interval_s = DEFAULT_POLL_INTERVAL_S;
  SDL_Joystick* joystick = nullptr;  // owned by the thread once it runs
  SDL_Thread* thread = nullptr;

  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false;
};

namespace {

constexpr double JOIN_TIMEOUT_S = 2.0;

std::string no_gamepad_message(int index) {
  return "No gamepad at index " + std::to_string(index) +
         ". Connect a controller and try again; if one is connected, the SDL2 joystick library "
         "may be missing or unable to see it.";
}

struct Snapshot {
  double ts = 0.0;
  std::vector<double> axes;
  std::vector<bool> buttons;
};

void emit(const GamepadPollThread::Shared& shared, RawInputEvent event) {
  if (shared.stop_requested.load()) return;
  shared.sink(event);
}

void emit_pass(const GamepadPollThread::Shared& shared, const Snapshot& now,
               std::vector<double>& last_axes, std::vector<bool>& last_buttons, bool first_pass) {
  if (first_pass || now.axes != last_axes) {
    RawInputEvent event;
    event.ts = now.ts;
    event.kind = "gamepad_axes";
    event.device_index = shared.joystick_index;
    event.values = now.axes;
    emit(shared, std::move(event));
  }
  last_axes = now.axes;
  // Buttons held when polling starts are only remembered: their press happened before us.
  if (!first_pass) {
    for (std::size_t i = 0; i < now.buttons.size(); ++i) {
      const bool before = i < last_buttons.size() && last_buttons[i];
      if (now.buttons[i] == before) continue;
      RawInputEvent event;
      event.ts = now.ts;
      event.kind = now.buttons[i] ? "gamepad_button_down" : "gamepad_button_up";
      event.device_index = shared.joystick_index;
      event.gamepad_button = static_cast<int>(i);
      emit(shared, std::move(event));
    }
  }
  last_buttons = now.buttons;
}

void poll_loop(GamepadPollThread::Shared& shared) {
  int axis_count = 0;
  int button_count = 0;
  {
    std::lock_guard lock(sdl::joystick_mutex());
    axis_count = std::max(0, SDL_JoystickNumAxes(shared.joystick));
    button_count = std::max(0, SDL_JoystickNumButtons(shared.joystick));
  }
  std::vector<double> last_axes;
  std::vector<bool> last_buttons;
  bool first_pass = true;
  const auto interval = std::chrono::duration<double>(shared.poll_interval_s);

  while (!shared.stop_requested.load()) {
    Snapshot now;
    {
      std::lock_guard lock(sdl::joystick_mutex());
      SDL_PumpEvents();
      now.ts = perf_counter();
      now.axes.reserve(axis_count);
      for (int i = 0; i < axis_count; ++i) {
        now.axes.push_back(axis_reading_to_unit(SDL_JoystickGetAxis(shared.joystick, i)));
      }
      now.buttons.reserve(button_count);
      for (int i = 0; i < button_count; ++i) {
        now.buttons.push_back(SDL_JoystickGetButton(shared.joystick, i) != 0);
      }
    }
    // Events go out without the SDL lock: the sink takes the monitor's lock.
    emit_pass(shared, now, last_axes, last_buttons, first_pass);
    first_pass = false;

    std::unique_lock lock(shared.mutex);
    shared.wake.wait_for(lock, interval, [&] { return shared.stop_requested.load(); });
  }
}

int poll_thread_main(void* data) {
  auto* holder = static_cast<std::shared_ptr<GamepadPollThread::Shared>*>(data);
  std::shared_ptr<GamepadPollThread::Shared> shared = std::move(*holder);
  delete holder;
  try {
    poll_loop(*shared);
  } catch (...) {
    // A failing sink ends polling; the joystick and SDL are still released below.
  }
  {
    std::lock_guard lock(sdl::joystick_mutex());
    SDL_JoystickClose(shared->joystick);
    shared->joystick = nullptr;
  }
  sdl::release();
  {
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
  }
  shared->wake.notify_all();
  return 0;
}

}  // namespace

double axis_reading_to_unit(int reading) {
  return std::clamp(static_cast<double>(reading) / 32767.0, -1.0, 1.0);
}

GamepadPollThread::GamepadPollThread(EventSink sink, int joystick_index, double poll_interval_s)
    : sink_(std::move(sink)),
      joystick_index_(joystick_index),
      poll_interval_s_(std::isnan(poll_interval_s) ? MIN_POLL_INTERVAL_S
                                                   : std::max(poll_interval_s, MIN_POLL_INTERVAL_S)) {}

GamepadPollThread::~GamepadPollThread() { stop(); }

bool GamepadPollThread::is_running() const { return shared_ != nullptr; }

void GamepadPollThread::start() {
  if (shared_) return;
  sdl::acquire();
  auto shared = std::make_shared<Shared>();
  shared->sink = sink_;
  shared->joystick_index = joystick_index_;
  shared->poll_interval_s = poll_interval_s_;
  {
    std::lock_guard lock(sdl::joystick_mutex());
    if (SDL_NumJoysticks() <= joystick_index_) {
      sdl::release();
      throw RuntimeError(no_gamepad_message(joystick_index_));
    }
    shared->joystick = SDL_JoystickOpen(joystick_index_);
    if (!shared->joystick) {
      const std::string reason = SDL_GetError();
      sdl::release();
      throw RuntimeError("Could not open the gamepad at index " + std::to_string(joystick_index_) +
                         ": " + reason);
    }
  }
  auto* holder = new std::shared_ptr<Shared>(shared);
  shared->thread = SDL_CreateThread(poll_thread_main, "gamepad-poll", holder);
  if (!shared->thread) {
    delete holder;
    const std::string reason = SDL_GetError();
    {
      std::lock_guard lock(sdl::joystick_mutex());
      SDL_JoystickClose(shared->joystick);
    }
    sdl::release();
    throw RuntimeError("Could not start the gamepad poll thread: " + reason);
  }
  shared_ = std::move(shared);
}

void GamepadPollThread::stop() {
  std::shared_ptr<Shared> shared = std::move(shared_);
  shared_.reset();
  if (!shared) return;
  shared->stop_requested.store(true);
  bool finished = false;
  {
    std::unique_lock lock(shared->mutex);
    shared->wake.notify_all();
    finished = shared->wake.wait_for(lock, std::chrono::duration<double>(JOIN_TIMEOUT_S),
                                     [&] { return shared->finished; });
  }
  // A thread that did not finish in time is left to end on its own; it still closes the
  // joystick and releases SDL when it does.
  if (finished) {
    SDL_WaitThread(shared->thread, nullptr);
  } else {
    SDL_DetachThread(shared->thread);
  }
}

bool is_sdl_gamepad_available(int joystick_index) {
  try {
    sdl::Session session;
    std::lock_guard lock(sdl::joystick_mutex());
    return SDL_NumJoysticks() > joystick_index;
  } catch (...) {
    return false;
  }
}

}  // namespace ldv::input
