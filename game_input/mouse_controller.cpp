#include "game_input/mouse_controller.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "game_input/input_log.h"
#include "game_input/input_names.h"
#include "game_input/mouse_smoothing.h"

namespace ldv::input {

MouseController::MouseController() : MouseController(BackendFactory(build_relative_mouse_backend)) {}

MouseController::MouseController(BackendFactory relative_backend_factory)
    : factory_(std::move(relative_backend_factory)) {}

MouseController::~MouseController() {
  try {
    close();
  } catch (const std::exception& error) {
    log_warning("game_input.controllers", std::string("Releasing the mouse failed: ") + error.what());
  }
}

std::string MouseController::mouse_mode() const { return mode_; }

void MouseController::set_mouse_mode(std::string_view mode) {
  const std::string normalized = to_lower(trim(mode));
  if (normalized != MOUSE_MODE_CAMERA && normalized != MOUSE_MODE_CURSOR) {
    throw ValueError("Unsupported mouse mode: " + quoted_literal(mode) + ". Expected 'camera' or 'cursor'.");
  }
  if (normalized == mode_) return;
  if (normalized == MOUSE_MODE_CURSOR) close();
  mode_ = normalized;
}

void MouseController::move(int dx, int dy, std::optional<double> duration_s) {
  if (dx == 0 && dy == 0) return;
  if (!duration_s || !std::isfinite(*duration_s) || *duration_s <= 0.0) {
    apply_now(dx, dy);
    return;
  }
  const auto plan = plan_smooth_mouse_move(dx, dy, *duration_s);
  const double start = perf_counter();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const double wait = start + plan[i].at_s - perf_counter();
    if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    if (plan[i].dx != 0 || plan[i].dy != 0) apply_now(plan[i].dx, plan[i].dy);
  }
}

void MouseController::apply_now(int dx, int dy) {
  if (mode_ == MOUSE_MODE_CURSOR) {
    const auto [x, y] = hook().pointer_position();
    hook().set_pointer_position(x + dx, y + dy);
    return;
  }
  if (MouseBackend* backend = relative_backend()) {
    backend->move(dx, dy, held_buttons());
    return;
  }
  hook().move_pointer_by(dx, dy);
}

void MouseController::move_absolute(int x, int y) {
  close();
  hook().set_pointer_position(x, y);
}

void MouseController::press(std::string_view button) {
  const std::string name = normalize_mouse_button_name(button);
  MouseBackend* backend = mode_ == MOUSE_MODE_CAMERA ? relative_backend() : nullptr;
  if (backend) {
    backend->press(name);
  } else {
    hook().press_button(name);
  }
  std::lock_guard lock(held_mutex_);
  held_.insert(name);
}

void MouseController::release(std::string_view button) {
  const std::string name = normalize_mouse_button_name(button);
  MouseBackend* backend = mode_ == MOUSE_MODE_CAMERA ? relative_backend() : nullptr;
  if (backend) {
    backend->release(name);
  } else {
    hook().release_button(name);
  }
  std::lock_guard lock(held_mutex_);
  held_.erase(name);
}

void MouseController::click(std::string_view button, int count) {
  const std::string name = normalize_mouse_button_name(button);
  MouseBackend* backend = mode_ == MOUSE_MODE_CAMERA ? relative_backend() : nullptr;
  if (backend) {
    backend->click(name, count);
  } else {
    hook().click_button(name, count);
  }
}

void MouseController::scroll(int dx, int dy) {
  if (MouseBackend* backend = relative_backend()) {
    backend->scroll(dx, dy);
  } else {
    hook().scroll(dx, dy);
  }
}

std::pair<int, int> MouseController::position() { return hook().pointer_position(); }

void MouseController::close() {
  if (!relative_) return;
  auto backend = std::move(relative_);
  relative_tried_ = false;
  backend->cleanup();
}

std::vector<std::string> MouseController::held_buttons() const {
  std::lock_guard lock(held_mutex_);
  return {held_.begin(), held_.end()};
}

HookLayer& MouseController::hook() {
  if (!hook_) hook_ = require_hook_layer(HookUse::mouse);
  return *hook_;
}

MouseBackend* MouseController::relative_backend() {
  if (!relative_tried_) {
    relative_tried_ = true;
    if (factory_) relative_ = factory_();
  }
  return relative_.get();
}

}  // namespace ldv::input
