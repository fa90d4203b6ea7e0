#include "game_input/native/quartz_relative_mouse.h"

#include <algorithm>

namespace ldv::input::quartz {
namespace {

bool holds(const std::vector<std::string>& buttons, const char* name) {
  return std::find(buttons.begin(), buttons.end(), name) != buttons.end();
}

}  // namespace

MouseEventPlan plan_motion(const std::vector<std::string>& active_buttons) {
  MouseEventPlan plan;
  if (holds(active_buttons, "left")) {
    plan.event_type = EVENT_LEFT_MOUSE_DRAGGED;
  } else if (holds(active_buttons, "right")) {
    plan.event_type = EVENT_RIGHT_MOUSE_DRAGGED;
  } else if (!active_buttons.empty()) {
    plan.event_type = EVENT_OTHER_MOUSE_DRAGGED;
  } else {
    plan.event_type = EVENT_MOUSE_MOVED;
  }
  if (holds(active_buttons, "left")) {
    plan.button = MOUSE_BUTTON_LEFT;
  } else if (holds(active_buttons, "right")) {
    plan.button = MOUSE_BUTTON_RIGHT;
  } else {
    plan.button = MOUSE_BUTTON_CENTER;
  }
  return plan;
}

MouseEventPlan plan_button(const std::string& button, bool pressed) {
  if (button == "left") {
    return {pressed ? EVENT_LEFT_MOUSE_DOWN : EVENT_LEFT_MOUSE_UP, MOUSE_BUTTON_LEFT};
  }
  if (button == "right") {
    return {pressed ? EVENT_RIGHT_MOUSE_DOWN : EVENT_RIGHT_MOUSE_UP, MOUSE_BUTTON_RIGHT};
  }
  return {pressed ? EVENT_OTHER_MOUSE_DOWN : EVENT_OTHER_MOUSE_UP, MOUSE_BUTTON_CENTER};
}

QuartzRelativeMouse::QuartzRelativeMouse(std::unique_ptr<QuartzMouseApi> api)
    : api_(std::move(api)), center_(api_->display_center()) {}

bool QuartzRelativeMouse::is_prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

void QuartzRelativeMouse::prepare() {
  std::lock_guard lock(mutex_);
  if (prepared_) return;
  api_->associate_mouse_and_cursor(false);
  api_->hide_cursor();
  api_->warp_cursor(center_);
  prepared_ = true;
}

void QuartzRelativeMouse::move(int dx, int dy, const std::vector<std::string>& active_buttons) {
  if (dx == 0 && dy == 0) return;
  prepare();
  api_->post_mouse_event(plan_motion(active_buttons), center_, std::make_pair(dx, dy));
  api_->warp_cursor(center_);
}

void QuartzRelativeMouse::post_button(const std::string& button, bool pressed) {
  const Point where = api_->current_location().value_or(center_);
  api_->post_mouse_event(plan_button(button, pressed), where, std::nullopt);
}

void QuartzRelativeMouse::press(const std::string& button) { post_button(button, true); }
void QuartzRelativeMouse::release(const std::string& button) { post_button(button, false); }

void QuartzRelativeMouse::click(const std::string& button, int count) {
  for (int i = 0; i < count; ++i) {
    press(button);
    release(button);
  }
}

void QuartzRelativeMouse::scroll(int dx, int dy) {
  if (dx == 0 && dy == 0) return;
  api_->post_scroll_event(dy, dx);
}

void QuartzRelativeMouse::cleanup() {
  std::lock_guard lock(mutex_);
  if (!prepared_) return;
  api_->associate_mouse_and_cursor(true);
  api_->show_cursor();
  prepared_ = false;
}

}  // namespace ldv::input::quartz
