#include "runtime/window_focus.h"

#include <cstdlib>

#include "common/errors.h"
// Xlib last.
#include "recorder/capture/x11_connection.h"

namespace ldv::runtime {
namespace {

namespace x11 = recorder::x11;

class X11FocusProbe final : public FocusProbe {
 public:
  explicit X11FocusProbe(const std::string& window_id) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(window_id.c_str(), &end, 0);
    if (end == window_id.c_str() || *end != '\0' || id == 0) return;
    try {
      display_ = x11::open_display();
    } catch (const Error&) {
      return;
    }
    window_ = id;
  }

  FocusState check() override {
    if (!display_) return FocusState::Unknown;
    Display* display = display_.get();
    x11::ErrorTrap trap(display);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None) return FocusState::NotFocused;  // key events are discarded
    ::Window target = focus;
    if (focus == PointerRoot) {
      // Focus follows the pointer: keys go to the top-level window under it.
      ::Window root = 0, child = 0;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask) ||
          child == 0) {
        return trap.failed() ? FocusState::Unknown : FocusState::NotFocused;
      }
      target = child;
    }
    const FocusState state = relation(display, target);
    if (trap.failed()) return FocusState::Unknown;  // the game window went away meanwhile
    return state;
  }

 private:
  // Focused when `target` is the game window, inside it, or an ancestor below the root (the
  // window manager's frame, which hands keys to its client).
  FocusState relation(Display* display, ::Window target) const {
    const ::Window root = DefaultRootWindow(display);
    for (::Window w = target; w != 0 && w != root;) {
      if (w == window_) return FocusState::Focused;
      w = parent_of(display, w);
    }
    for (::Window w = window_; w != 0 && w != root;) {
      w = parent_of(display, w);
      if (w == target && w != root) return FocusState::Focused;
    }
    return FocusState::NotFocused;
  }

  static ::Window parent_of(Display* display, ::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }

  x11::DisplayPtr display_;
  ::Window window_ = 0;
};

}  // namespace

std::unique_ptr<FocusProbe> make_window_focus_probe(const std::string& window_id) {
  return std::make_unique<X11FocusProbe>(window_id);
}

}  // namespace ldv::runtime
