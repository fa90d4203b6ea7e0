// Windows: no capture permission to ask for, no macOS-only back ends, and the pointer position.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "common/errors.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder::platform {

std::string system_name() { return "Windows"; }

bool is_macos() { return false; }

void ensure_capture_permissions(bool) {}

image::Image capture_native(const WindowInfo&) {
  throw RuntimeError("The native backend is only available on macOS.");
}

image::Image capture_quartz(const WindowInfo&) {
  throw RuntimeError("The Quartz backend is only available on macOS.");
}

// Physical pixels, like the window list, once the process is DPI-aware (the list declares it).
std::optional<ScreenPoint> cursor_position() {
  POINT point{};
  if (!GetCursorPos(&point)) return std::nullopt;
  return ScreenPoint{static_cast<int>(point.x), static_cast<int>(point.y)};
}

}  // namespace ldv::recorder::platform
