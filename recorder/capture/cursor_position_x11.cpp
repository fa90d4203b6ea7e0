// The pointer position on X11. Recording asks once per frame, so each thread keeps its own
// connection open (reopened when the configured display changes).
#include <string>

#include "recorder/capture/platform.h"
#include "recorder/capture/x11_display.h"
// Xlib last.
#include "recorder/capture/x11_connection.h"

namespace ldv::recorder::platform {
namespace {

struct PointerConnection {
  x11::DisplayPtr display;
  std::string name;
};

}  // namespace

std::optional<ScreenPoint> cursor_position() {
  thread_local PointerConnection connection;
  const std::string name = x11_display_name();
  if (!connection.display || connection.name != name) {
    connection.display.reset();
    connection.name = name;
    connection.display = x11::open_display();
  }
  Display* d = connection.display.get();
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;  // the pointer is on another screen
  }
  return ScreenPoint{root_x, root_y};
}

}  // namespace ldv::recorder::platform
