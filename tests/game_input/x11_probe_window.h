#pragma once
// A real X client for tests: a window covering the whole screen, mapped and focused, that
// collects the key, button and motion events other code sends. Include last (X11 headers).
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ldv::testing {

class ProbeWindow {
 public:
  explicit ProbeWindow(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) throw std::runtime_error("cannot open " + display_name);
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                                  DisplayHeight(display_, screen), 0, 0, 0);
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  ~ProbeWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Reads events until `count` of the wanted ones arrived or `limit` passed; gives the wanted
  // ones in arrival order.
  std::vector<XEvent> collect(const std::function<bool(const XEvent&)>& wanted, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    std::vector<XEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (wanted(event)) out.push_back(event);
    }
    return out;
  }

  // Everything delivered so far: a round trip first, so that events the server already
  // processed are in the queue.
  std::vector<XEvent> drain() {
    XSync(display_, False);
    std::vector<XEvent> out;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      out.push_back(event);
    }
    return out;
  }

  KeySym keysym_of(const XEvent& event) {
    XKeyEvent key = event.xkey;
    return XLookupKeysym(&key, 0);
  }

  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

inline bool is_key_event(const XEvent& event) { return event.type == KeyPress || event.type == KeyRelease; }
inline bool is_button_event(const XEvent& event) {
  return event.type == ButtonPress || event.type == ButtonRelease;
}

}  // namespace ldv::testing
