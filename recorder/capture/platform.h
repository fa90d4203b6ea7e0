#pragma once
// What each platform provides to the capture module. Exactly one set of implementations is
// built: *_linux.cpp / *_x11.cpp, *_macos.cpp / *_macos.mm or *_windows.cpp.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/capture/screen_grabber.h"
#include "recorder/cursor_overlay.h"
#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder::platform {

// The system's name as the platform reports it ("Linux", "Darwin", "Windows").
std::string system_name();
bool is_macos();

std::vector<WindowInfo> list_windows(bool include_hidden);
void ensure_capture_permissions(bool request_access);

// A grabber for screen regions; RuntimeError when the platform's grabber cannot be opened.
std::unique_ptr<ScreenGrabber> create_screen_grabber();

// The macOS-only back ends. Elsewhere they fail with "The native backend is only available on
// macOS." and "The Quartz backend is only available on macOS.".
image::Image capture_native(const WindowInfo& window);
image::Image capture_quartz(const WindowInfo& window);

// The global pointer position, or nothing when it cannot be read.
std::optional<ScreenPoint> cursor_position();

}  // namespace ldv::recorder::platform
