#pragma once
// The ways a window's pixels can be obtained.
#include <string>
#include <string_view>

#include "recorder/capture/screen_grabber.h"
#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

enum class CaptureBackend {
  Auto,    // single images: Native on macOS, Screen elsewhere; live sessions and sequences: Screen
  Screen,  // the screen rectangle of the window's bounds (every platform)
  Native,  // macOS: the system command `screencapture` for the window id
  Quartz,  // macOS: CoreGraphics' own bitmap of the window, at its composited size
};

// "auto", "screen", "native", "quartz".
std::string capture_backend_name(CaptureBackend backend);
// The reverse; ValueError "Unknown capture backend: '{text}'." for anything else.
CaptureBackend parse_capture_backend(std::string_view text);

// The "screen" grab of one window, after checking in this order that its bounds are not empty,
// that it is not minimised and that it is visible (RuntimeError with the matching message).
image::Image grab_window_region(ScreenGrabber& grabber, const WindowInfo& window);
// The same checks alone.
void check_window_capturable(const WindowInfo& window);

}  // namespace ldv::recorder
