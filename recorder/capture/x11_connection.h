#pragma once
// Xlib plumbing shared by the X11 back ends. Include only from *_x11.cpp files, after every
// other header: Xlib defines macros (None, Status, Success, ...) that break other headers.
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace ldv::recorder::x11 {

struct DisplayCloser {
  void operator()(Display* display) const {
    if (display != nullptr) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the configured display (x11_display_name(), else DISPLAY). RuntimeError naming the
// display when it cannot be opened.
DisplayPtr open_display();
// The display name as shown in messages (":0", or "$DISPLAY is not set").
std::string describe_display_name();

// Catches X protocol errors raised on `display` by the calling thread while it lives, instead of
// letting Xlib's default handler end the process. Errors on other displays or threads go to the
// handler that was installed before. The destructor syncs so no error arrives after it.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Syncs with the server and tells whether any error arrived since construction (or the
  // previous call).
  bool failed();
  int error_code() const { return error_code_; }

 private:
  friend int handle_x_error(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* previous_;
  int error_code_ = 0;
  bool failed_ = false;
};

}  // namespace ldv::recorder::x11
