// The "quartz" back end: CoreGraphics' own bitmap of one window, at its composited size (the
// listed bounds of some wide, short windows are taller than what is drawn, which the "screen"
// back end shows as a white band). Each grab runs in its own autorelease pool so a long frame
// loop does not accumulate CoreGraphics objects.
#import <Foundation/Foundation.h>
#include <ApplicationServices/ApplicationServices.h>

#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/window_bitmap.h"

namespace ldv::recorder::platform {

image::Image capture_quartz(const WindowInfo& window) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(window.id.c_str(), &end, 10);
  if (window.id.empty() || *end != '\0') throw RuntimeError("Invalid macOS window id: " + window.id);

  // Errors are carried out of the pool and thrown after it has been drained.
  image::Image result;
  std::string error;
  @autoreleasepool {
    CGImageRef captured = CGWindowListCreateImage(
        CGRectNull, kCGWindowListOptionIncludingWindow, static_cast<CGWindowID>(id),
        kCGWindowImageBoundsIgnoreFraming | kCGWindowImageNominalResolution);
    if (captured == nullptr) {
      error = "Quartz could not capture window id=" + window.id + ".";
    } else {
      const auto width = static_cast<int>(CGImageGetWidth(captured));
      const auto height = static_cast<int>(CGImageGetHeight(captured));
      CGDataProviderRef provider = CGImageGetDataProvider(captured);
      if (width <= 0 || height <= 0) {
        error = "Captured CGImage has empty dimensions.";
      } else if (provider == nullptr) {
        error = "Captured CGImage has no data provider.";
      } else if (CFDataRef data = CGDataProviderCopyData(provider); data == nullptr) {
        error = "Failed to read CGImage pixel buffer.";
      } else {
        try {
          result = rgb_from_window_bitmap(CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)),
                                          width, height, CGImageGetBytesPerRow(captured),
                                          static_cast<int>(CGImageGetBitsPerPixel(captured)));
        } catch (const std::exception& e) {
          error = e.what();
        }
        CFRelease(data);  // the raw copy goes as soon as the RGB image exists
      }
      CGImageRelease(captured);
    }
  }
  if (!error.empty()) throw RuntimeError(error);
  return result;
}

}  // namespace ldv::recorder::platform
