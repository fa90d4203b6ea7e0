// macOS screen-region grabber: CoreGraphics' composite of the on-screen windows inside a rectangle
// of global display coordinates, at one pixel per point (the coordinates the window list uses).
#include <ApplicationServices/ApplicationServices.h>

#include <string>

#include "common/errors.h"
#include "recorder/capture/macos_cf.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/window_bitmap.h"

namespace ldv::recorder {
namespace {

class QuartzScreenGrabber final : public ScreenGrabber {
 public:
  image::Image grab(const ScreenRegion& region) override {
    if (region.width <= 0 || region.height <= 0) throw RuntimeError("Cannot grab an empty screen region.");
    const CGRect rect = CGRectMake(region.left, region.top, region.width, region.height);
    macos::CfRef<CGImageRef> captured(CGWindowListCreateImage(rect, kCGWindowListOptionOnScreenOnly, kCGNullWindowID,
                                                              kCGWindowImageNominalResolution));
    if (!captured) throw RuntimeError("macOS screen grab failed (is Screen Recording allowed?).");
    CGDataProviderRef provider = CGImageGetDataProvider(captured.get());
    if (provider == nullptr) throw RuntimeError("Captured CGImage has no data provider.");
    macos::CfRef<CFDataRef> data(CGDataProviderCopyData(provider));
    if (!data) throw RuntimeError("Failed to read CGImage pixel buffer.");
    return rgb_from_window_bitmap(CFDataGetBytePtr(data.get()), static_cast<std::size_t>(CFDataGetLength(data.get())),
                                  static_cast<int>(CGImageGetWidth(captured.get())),
                                  static_cast<int>(CGImageGetHeight(captured.get())),
                                  CGImageGetBytesPerRow(captured.get()),
                                  static_cast<int>(CGImageGetBitsPerPixel(captured.get())));
  }
};

}  // namespace

std::unique_ptr<ScreenGrabber> platform::create_screen_grabber() { return std::make_unique<QuartzScreenGrabber>(); }

}  // namespace ldv::recorder
