#include "recorder/capture/capture_backend.h"

#include "common/errors.h"
#include "common/json.h"

namespace ldv::recorder {

std::string capture_backend_name(CaptureBackend backend) {
  switch (backend) {
    case CaptureBackend::Auto: return "auto";
    case CaptureBackend::Screen: return "screen";
    case CaptureBackend::Native: return "native";
    case CaptureBackend::Quartz: return "quartz";
  }
  return "auto";
}

CaptureBackend parse_capture_backend(std::string_view text) {
  for (CaptureBackend backend :
       {CaptureBackend::Auto, CaptureBackend::Screen, CaptureBackend::Native, CaptureBackend::Quartz}) {
    if (capture_backend_name(backend) == text) return backend;
  }
  throw ValueError("Unknown capture backend: " + quoted_literal(text) + ".");
}

void check_window_capturable(const WindowInfo& window) {
  if (window.bounds.is_empty()) throw RuntimeError("The selected window has empty bounds and cannot be captured.");
  if (window.is_minimized) throw RuntimeError("The selected window is minimized. Restore it and try again.");
  if (!window.is_visible) throw RuntimeError("The selected window is hidden. Make it visible and try again.");
}

image::Image grab_window_region(ScreenGrabber& grabber, const WindowInfo& window) {
  check_window_capturable(window);
  return grabber.grab(window.bounds.as_screen_region());
}

}  // namespace ldv::recorder
