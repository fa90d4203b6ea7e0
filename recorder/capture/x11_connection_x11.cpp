#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/errors.h"
#include "recorder/capture/x11_display.h"
// Xlib last.
#include "recorder/capture/x11_connection.h"

namespace ldv::recorder::x11 {

namespace {

thread_local ErrorTrap* active_trap = nullptr;
std::atomic<XErrorHandler> previous_handler{nullptr};
std::mutex install_mutex;

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = active_trap; trap != nullptr; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (!trap->failed_) trap->error_code_ = event->error_code;
      trap->failed_ = true;
      return 0;
    }
  }
  if (XErrorHandler previous = previous_handler.load()) return previous(display, event);
  return 0;
}

namespace {

void install_handler() {
  std::lock_guard lock(install_mutex);
  XErrorHandler current = XSetErrorHandler(handle_x_error);
  // Another component may have installed its own handler since: chain to it from now on.
  if (current != handle_x_error && current != nullptr) previous_handler.store(current);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(active_trap) {
  install_handler();
  XSync(display_, False);  // errors of earlier requests are not ours
  failed_ = false;
  error_code_ = 0;
  active_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  active_trap = previous_;
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  const bool result = failed_;
  failed_ = false;
  return result;
}

std::string describe_display_name() {
  const std::string configured = x11_display_name();
  if (!configured.empty()) return configured;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("$DISPLAY is not set");
}

DisplayPtr open_display() {
  const std::string configured = x11_display_name();
  Display* display = XOpenDisplay(configured.empty() ? nullptr : configured.c_str());
  if (display == nullptr) throw RuntimeError("Cannot open the X display (" + describe_display_name() + ").");
  return DisplayPtr(display);
}

}  // namespace ldv::recorder::x11
