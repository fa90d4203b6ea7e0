#include "tests/support/x_input.h"

// Xlib last.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

namespace ldv::test {
namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

}  // namespace

XInput::XInput(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return;
  }
  display_ = display;
}

XInput::~XInput() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

void XInput::focus(unsigned long window) {
  Display* d = as_display(display_);
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
}

void XInput::key(const std::string& keysym_name, bool down) {
  Display* d = as_display(display_);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym_name.c_str()));
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XSync(d, False);
}

void XInput::button(unsigned int button, bool down) {
  Display* d = as_display(display_);
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XSync(d, False);
}

void XInput::move_pointer(int x, int y) {
  Display* d = as_display(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

std::set<std::string> XInput::keys_down() {
  Display* d = as_display(display_);
  char keymap[32] = {};
  XQueryKeymap(d, keymap);
  std::set<std::string> names;
  for (int code = 8; code < 256; ++code) {
    if (((keymap[code / 8] >> (code % 8)) & 1) == 0) continue;
    const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
    const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
    names.insert(name != nullptr ? name : "keycode " + std::to_string(code));
  }
  return names;
}

}  // namespace ldv::test
