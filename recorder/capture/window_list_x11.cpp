// Linux window list: `wmctrl -lpG`, run directly (no shell), against the configured X display.
#include <cstdlib>

#include "common/errors.h"
#include "common/text.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/run_command.h"
#include "recorder/capture/wmctrl.h"
#include "recorder/capture/x11_display.h"
// Xlib last.
#include "recorder/capture/x11_connection.h"

namespace ldv::recorder::platform {
namespace {

// wmctrl prints a window's position as its client origin plus the client's offset inside the
// window manager's frame, so under a decorating window manager the printed rectangle is shifted
// by the border and title bar size. The grabber needs where the client pixels really are, so
// the position is taken from X itself; the size wmctrl prints is already the client's. Windows
// that vanished since wmctrl ran keep the printed numbers.
void use_client_origins(std::vector<WindowInfo>& windows) {
  if (windows.empty()) return;
  x11::DisplayPtr display;
  try {
    display = x11::open_display();
  } catch (const Error&) {
    return;
  }
  const ::Window root = DefaultRootWindow(display.get());
  x11::ErrorTrap trap(display.get());
  for (WindowInfo& window : windows) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(window.id.c_str(), &end, 0);
    if (end == window.id.c_str() || *end != '\0' || id == 0) continue;
    int x = 0, y = 0;
    ::Window child = 0;
    const bool translated = XTranslateCoordinates(display.get(), id, root, 0, 0, &x, &y, &child);
    if (trap.failed() || !translated) continue;
    window.bounds.left = x;
    window.bounds.top = y;
  }
}

}  // namespace

std::vector<WindowInfo> list_windows(bool include_hidden) {
  const std::string system = system_name();
  if (system != "Linux") throw NotImplementedError("Window enumeration is not implemented for " + system + ".");
  const auto wmctrl = find_executable("wmctrl");
  if (!wmctrl) {
    throw RuntimeError("Linux window enumeration requires `wmctrl`. Install it and rerun the capture script.");
  }
  std::optional<std::vector<std::string>> environment;
  if (const std::string display = x11_display_name(); !display.empty()) {
    environment = environment_with({"DISPLAY=" + display});
  }
  CommandResult result;
  try {
    result = run_command(*wmctrl, {"wmctrl", "-lpG"}, environment);
  } catch (const Error& error) {
    throw RuntimeError(std::string("`wmctrl` failed while listing windows: ") + error.what());
  }
  if (result.exit_code != 0) {
    std::string reason = trim(result.standard_error);
    if (reason.empty()) reason = "wmctrl exited with status " + std::to_string(result.exit_code) + ".";
    throw RuntimeError("`wmctrl` failed while listing windows: " + reason);
  }
  std::vector<WindowInfo> windows = parse_wmctrl_windows(result.standard_output, include_hidden);
  use_client_origins(windows);
  return windows;
}

}  // namespace ldv::recorder::platform
