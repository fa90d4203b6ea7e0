#pragma once
// Internal to the X11 back ends (*_x11.cpp only): one Xlib display connection that survives
// the X server going away. Xlib's default handlers end the process on a lost connection or a
// protocol error; here a lost connection only marks the connection dead, and protocol errors
// are collected by an ErrorTrap. X11 headers come last: they #define Success, None, Status, ...
#include <atomic>
#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace ldv::input::x11 {

// Xlib set-up that every connection needs once per process (thread support, quiet handlers).
void init_xlib();

// The text naming a display in messages: the given name, else $DISPLAY, in single quotes.
std::string display_label(const std::string& name);

class Connection {
 public:
  // name "" means $DISPLAY. nullptr when the display cannot be opened.
  static std::unique_ptr<Connection> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  // True once the connection to the server was lost; every later call is a no-op.
  bool dead() const { return dead_->load(); }

 private:
  Connection(Display* display, std::shared_ptr<std::atomic<bool>> dead);
  Display* display_;
  std::shared_ptr<std::atomic<bool>> dead_;
};

// Catches X protocol errors raised on this thread while it lives; failed() syncs first so that
// errors of requests already sent are counted.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed(Display* display);
  int error_code() const;

 private:
  int saved_code_;
};

}  // namespace ldv::input::x11
